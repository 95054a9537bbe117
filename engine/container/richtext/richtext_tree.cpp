/*
 * Keeps rich text as a B-tree of text chunks and style anchors, next to an optional map of style
 * ranges addressed by the same entity positions. Callers turn a position in some measure into an
 * entity position first, then insert, mark or drain there, and the edit carries the change into
 * both the tree and the map. Descents run through `locate`, which adds up the entity and event
 * lengths it passes. A cursor cache remembers one leaf and its known starts so that repeated edits
 * in one place skip the descent; an edit must clear or refill it, because a stale start would
 * misplace the next edit.
 */
#include "engine/container/richtext/richtext_tree.h"

#include <algorithm>
#include <tuple>

namespace quib {

namespace {

using ChildT = Child<RichtextChunkKind>;

// Goes through uint32 so that a sum that wrapped negative reads as its unsigned value: a stored
// -2147483648 becomes 2147483648. Widening the signed value directly would sign-extend it into a
// huge length.
std::uint64_t field_len(std::int32_t v) { return static_cast<std::uint32_t>(v); }

// Descends by one measure, summing the entity and event lengths of the
// subtrees it passes. At the leaf, `left` is the offset inside the element
// in that measure.
struct MeasureFinder {
  MeasureFinder(PosType m, std::uint64_t target) : measure(m), left(target) {}

  // The strict comparison sends a position on a border to the right and past children of zero
  // length. With lengths 3, 0 and 4, target 3 ends in the third child with `left` 0. The last
  // child takes whatever remains, so the end of the text still gets a leaf, flagged as not found.
  ChildChoice find_child(std::span<const ChildT> children) {
    QUIB_ASSERT_MSG(!children.empty(), "internal error: a query reached an internal node without children");
    for (std::size_t i = 0; i < children.size(); ++i) {
      std::uint64_t l = field_len(children[i].cache.get(measure));
      if (left < l) return ChildChoice{i, true};
      if (i + 1 == children.size()) return ChildChoice{i, false};
      left -= l;
      entity += field_len(children[i].cache.entity_len);
      event += field_len(children[i].cache.unicode_len);
    }
    return ChildChoice{children.size() - 1, false};
  }

  ElementChoice find_in_element(const RichtextStateChunk& e) { return ElementChoice{left, left < e.len(measure)}; }

  PosType measure;
  std::uint64_t left;
  std::uint64_t entity = 0;
  std::uint64_t event = 0;
};

struct Located {
  Cursor cursor;          // offset in rle units
  std::uint64_t entity;   // entity position of the cursor
  std::uint64_t event;    // event position of the cursor
  bool exact;             // the position fell on a character boundary
  std::uint64_t raw;      // the offset inside the element in the measure asked
};

// The element and offset holding `pos` of `measure`. Inside a text chunk a
// byte or UTF-16 offset is turned into the character it falls on (exact) or
// inside (not exact); an anchor reached by a measure in which it has no
// length is passed (offset 1).
Located locate(const RichtextBTree& tree, std::uint64_t pos, PosType measure) {
  MeasureFinder f(measure, pos);
  std::optional<QueryResult> q = tree.query(f);
  QUIB_ASSERT_MSG(q.has_value(), "internal error: a position query on an empty rich-text tree");
  const RichtextStateChunk& e = *tree.get_elem(q->cursor.leaf);
  // The finder's remainder is used rather than the query's own offset, since it is still in the
  // measure asked. Whether the query reported a hit is ignored: the end of the text is a valid
  // place too.
  std::uint64_t offset = f.left;
  bool exact = true;
  if (const TextChunk* t = e.as_text()) {
    switch (measure) {
      case PosType::Bytes: {
        UnicodeIndex i = utf8_to_unicode_index(t->as_str(), offset);
        offset = i.index;
        exact = i.exact;
        break;
      }
      case PosType::Utf16: {
        UnicodeIndex i = utf16_to_unicode_index(t->as_str(), offset);
        offset = i.index;
        exact = i.exact;
        break;
      }
      default:
        offset = std::min<std::uint64_t>(offset, t->unicode_len());
        break;
    }
    return Located{Cursor{q->cursor.leaf, offset}, f.entity + offset, f.event + offset, exact, f.left};
  }
  // Measures other than Entity give an anchor no length, so the descent stops on one only when it
  // is the last child left to choose. The cursor then goes behind it, and the entity position
  // counts it while the event position does not.
  if (measure != PosType::Entity) offset = 1;
  offset = std::min<std::uint64_t>(offset, 1);
  return Located{Cursor{q->cursor.leaf, offset}, f.entity + offset, f.event, true, f.left};
}

// Only Bytes and Utf16 positions can fall inside a character, so anything that is not Bytes is
// reported as UTF-16.
QuibError inside_char(PosType measure, std::uint64_t pos) {
  if (measure == PosType::Bytes) return QuibError::UTF8InUnicodeCodePoint{pos};
  return QuibError::UTF16InUnicodeCodePoint{pos};
}

// The reference points into the tree, so it must not be used after an edit that may move or remove
// the leaf.
const RichtextStateChunk& elem_of(const RichtextBTree& tree, LeafIndex leaf) {
  const RichtextStateChunk* e = tree.get_elem(leaf);
  QUIB_ASSERT_MSG(e, "internal error: a rich-text cursor names a removed leaf");
  return *e;
}

std::optional<LeafIndex> prev_leaf(const RichtextBTree& tree, LeafIndex leaf) {
  std::optional<NodeIndex> n = tree.prev_sibling(NodeIndex::leaf(leaf));
  if (!n) return std::nullopt;
  return n->unwrap_leaf_index();
}

}  // namespace

RichtextTree::RichtextTree(std::vector<RichtextStateChunk> elems) : tree_(RichtextBTree::from_elems(std::move(elems))) {}

// The map comes into being with the first annotation. Until then edits skip it and readers treat
// the whole text as unstyled.
StyleRangeMap& RichtextTree::ensure_style_ranges() {
  if (!style_ranges_) style_ranges_.emplace();
  return *style_ranges_;
}

// Starts known for another leaf are dropped, but those of the same leaf are kept. Refilling the
// same leaf is therefore right only while its start has not moved in any measure; otherwise clear
// the cache first.
void RichtextTree::fill_cache(LeafIndex leaf, std::uint64_t entity_start) {
  if (cache_.leaf != leaf) {
    cache_.known = 0;
    cache_.leaf = leaf;
  }
  cache_.set_start(PosType::Entity, entity_start);
}

// Adds up the caches of everything in front of the leaf, which yields its start in all measures at
// once.
PosCache RichtextTree::leaf_start(LeafIndex leaf) const {
  PosCache start;
  tree_.leaf_position(leaf, start, [](PosCache& acc, const PosCache& c) { acc += c; });
  return start;
}

// Anchors passed on the way add nothing. In "ab", anchor, "c", entity position 3 is the "c" and
// gives event position 2. The early return also keeps an empty tree away from `locate`, which
// asserts on one.
std::uint64_t RichtextTree::event_index_of_entity(std::uint64_t pos) const {
  if (tree_.is_empty() || pos == 0) return 0;
  return locate(tree_, pos, PosType::Entity).event;
}

// Requires a tree that is not empty. It neither reads nor fills the cursor cache.
std::pair<Cursor, std::uint64_t> RichtextTree::entity_cursor(std::uint64_t pos) const {
  Located at = locate(tree_, pos, PosType::Entity);
  return {at.cursor, at.event};
}

// ---- Edits ------------------------------------------------------------------------

Cursor RichtextTree::insert_text_at_entity_index(std::uint64_t pos, BytesSlice bytes, IdFull id) {
  return insert_text_at_entity_index(pos, TextChunk(std::move(bytes), id));
}

// Tries three routes in order of cost: merging onto the cached leaf, inserting at a cursor from
// the cache, and a full descent. The style map grows by the same number of characters before any
// of them, so each route must insert the whole chunk exactly once.
Cursor RichtextTree::insert_text_at_entity_index(std::uint64_t pos, TextChunk chunk) {
  QUIB_ASSERT_MSG(pos <= len_entity(), "text inserted at entity position {} of a text of {}", pos, len_entity());
  std::uint64_t n = chunk.unicode_len();
  if (style_ranges_) style_ranges_->insert(pos, n);

  if (tree_.is_empty()) {
    clear_cache();
    Cursor c = tree_.push(RichtextStateChunk(std::move(chunk)));
    fill_cache(c.leaf, pos - c.offset);
    return c;
  }
  RichtextStateChunk elem(std::move(chunk));
  // Typing on at the end of the cached chunk merges into it in place, as
  // the insert below would; the leaf keeps its starts, so the cache holds.
  if (cache_.leaf) {
    const RichtextStateChunk* e = tree_.get_elem(*cache_.leaf);
    const std::uint64_t* start = cache_.start(PosType::Entity);
    if (e && start && e->as_text() && e->rle_len() > 0 && pos == *start + e->rle_len()) {
      // Read before the merge lengthens the chunk, because the returned cursor marks where the new
      // text begins. For a chunk of 3 characters starting at entity 5, an insert at 8 returns
      // offset 3. If the merge is refused, `elem` goes on to the general insert below.
      const std::uint64_t end = e->rle_len();
      if (std::optional<std::size_t> slot = tree_.merge_onto_leaf(*cache_.leaf, elem, cache_.slot)) {
        cache_.slot = static_cast<std::uint8_t>(*slot);
        return Cursor{*cache_.leaf, end};
      }
    }
  }
  std::optional<Cursor> at = cached_cursor(pos, PosType::Entity);
  // The event position of the insert, when the cache knows it, so that the
  // leaf the text lands in keeps a known event start for the next edit.
  std::optional<std::uint64_t> event;
  if (at) {
    if (const std::uint64_t* s = cache_.start(PosType::Event)) {
      // An offset of 1 behind an anchor is one entity unit but no event width, so only offsets in
      // text are added.
      event = *s + (elem_of(tree_, at->leaf).as_text() ? at->offset : 0);
    }
  } else {
    at = locate(tree_, pos, PosType::Entity).cursor;
  }
  // A position on a border resolves to the start of the right-hand element. Moving to the end of
  // the element before it names the same place and lets the text join a chunk that ends there. The
  // event position computed above stays valid, as no element is crossed.
  if (at->offset == 0) {
    if (std::optional<LeafIndex> prev = prev_leaf(tree_, at->leaf)) {
      at = Cursor{*prev, elem_of(tree_, *prev).rle_len()};
    }
  }
  InsertResult r = tree_.insert_at_cursor(*at, std::move(elem));
  fill_cache(r.cursor.leaf, pos - r.cursor.offset);
  if (event) {
    // The leaf's start is the insert position less the offset at which the text landed: event 7 at
    // offset 2 means a start of 5. Event and Unicode both count characters, so they share the
    // value.
    cache_.set_start(PosType::Event, *event - r.cursor.offset);
    cache_.set_start(PosType::Unicode, *event - r.cursor.offset);
  }
  return r.cursor;
}

// Returns the event position of the insert and the styles the map gives the new element, or the
// shared empty styles when there is no map. The styles are borrowed, so read them before the next
// edit. Unlike the text insert, this one uses the cursor as `locate` gives it, without moving to
// the previous element.
std::pair<std::uint64_t, const Styles*> RichtextTree::insert_elem_at_entity_index(std::uint64_t pos,
                                                                                  RichtextStateChunk elem) {
  QUIB_ASSERT_MSG(pos <= len_entity(), "an element inserted at entity position {} of a text of {}", pos,
                  len_entity());
  clear_cache();
  const Styles* styles = &Styles::shared_empty();
  if (tree_.is_empty()) {
    if (style_ranges_) styles = &style_ranges_->insert(pos, elem.rle_len());
    tree_.push(std::move(elem));
    return {0, styles};
  }
  Located at = locate(tree_, pos, PosType::Entity);
  if (style_ranges_) styles = &style_ranges_->insert(pos, elem.rle_len());
  tree_.insert_at_cursor(at.cursor, std::move(elem));
  return {at.event, styles};
}

void RichtextTree::mark(std::uint64_t start, std::uint64_t end, StyleOpRef style) {
  clear_cache();
  QUIB_ASSERT_MSG(!tree_.is_empty(), "Cannot mark an empty tree");
  QUIB_ASSERT(start <= end);
  // The End anchor goes in first because inserting at `start` would shift `end` by one. Marking
  // [2, 5) puts End at 5 and Start at 2, which pushes End to 6; the annotated range is then [2,
  // 7), hence `end + 2`, and covers both anchors.
  insert_elem_at_entity_index(end, RichtextStateChunk::style(style, AnchorType::End));
  insert_elem_at_entity_index(start, RichtextStateChunk::style(style, AnchorType::Start));
  clear_cache();
  ensure_style_ranges().annotate(start, end + 2, std::move(style));
}

// Changes the map alone and inserts no anchors, so the bounds must already count any anchors in
// the tree.
void RichtextTree::annotate_style_range(std::uint64_t start, std::uint64_t end, StyleOpRef style) {
  clear_cache();
  ensure_style_ranges().annotate(start, end, std::move(style));
}

std::vector<RichtextTree::AnnotatedPiece> RichtextTree::annotate_and_collect(std::uint64_t start, std::uint64_t end,
                                                                               StyleOpRef style) {
  clear_cache();
  std::vector<AnnotatedPiece> pieces;
  std::uint64_t p = start;
  // The callback gives lengths only, so `p` rebuilds the positions from the order of the calls.
  // From start 4, lengths 3 and 2 become [4, 7) and [7, 9). The check after it makes sure that the
  // pieces cover the range without a remainder.
  ensure_style_ranges().annotate(start, end, std::move(style), [&](const Styles& styles, std::uint64_t len) {
    pieces.push_back(AnnotatedPiece{styles.to_text_meta(), p, p + len});
    p += len;
  });
  QUIB_ASSERT_MSG(p == end, "the annotated pieces end at {}, not at {}", p, end);
  return pieces;
}

// Removes the range from the tree first and from the style map second, while End anchors found on
// the way take their styles out of the map. The callback receives the removed pieces in text
// order; it must not touch this tree, since it runs in the middle of the edit.
DrainResult RichtextTree::drain_by_entity_index(std::uint64_t pos, std::uint64_t len,
                                                const std::function<void(RichtextStateChunk)>& on_removed) {
  QUIB_ASSERT_MSG(pos + len <= len_entity(), "pos: {}, len: {}, self.len(): {}", pos, len, len_entity());
  // A delete where the last edit was (a backspace after typing) finds its
  // start in the cached leaf, where the descent would land too: elements
  // of the entity measure are never empty.
  std::optional<Located> cached;
  if (len > 0) {
    if (std::optional<Cursor> c = cached_cursor(pos, PosType::Entity)) {
      const std::uint64_t* event = cache_.start(PosType::Event);
      const RichtextStateChunk& e = elem_of(tree_, c->leaf);
      // An offset at the chunk's end is turned down because the first removed unit then belongs to
      // the next element. The event start must be known already, as the result reports it.
      if (event && e.as_text() && c->offset < e.rle_len()) {
        cached = Located{*c, pos, *event + c->offset, true, c->offset};
      }
    }
  }
  // The cached start was copied out above, so the cache can go before any leaf changes.
  clear_cache();
  DrainResult result;
  if (len == 0) {
    result.event_start = result.event_end = event_index_of_entity(pos);
    return result;
  }

  Located start = cached ? *cached : locate(tree_, pos, PosType::Entity);
  result.event_start = start.event;

  std::optional<std::uint64_t> smallest_start;
  std::optional<std::uint64_t> largest_end;
  // Acts on End anchors only, so a style whose two anchors are both removed is handled once. `w`
  // is the anchor's position before the delete, which is what the map still uses until
  // delete_range runs below.
  auto note_anchor = [&](const RichtextStateChunk::Style& anchor, std::uint64_t w) {
    if (anchor.anchor_type != AnchorType::End || !style_ranges_) return;
    std::uint64_t k = style_ranges_->remove_style(*anchor.style, w);
    smallest_start = smallest_start ? std::min(*smallest_start, k) : k;
    largest_end = largest_end ? std::max(*largest_end, w) : w;
  };

  const RichtextStateChunk& first = elem_of(tree_, start.cursor.leaf);
  // The whole range lies in one element, so no second descent or drain is needed. For an anchor
  // this means offset 0 and length 1.
  if (start.cursor.offset + len <= first.rle_len()) {
    if (first.as_text()) {
      auto from = static_cast<std::uint32_t>(start.cursor.offset);
      auto n = static_cast<std::uint32_t>(len);
      // The removed text is copied out before the chunk is cut, since the cut discards it.
      if (on_removed) on_removed(first.slice(from, from + n));
      tree_.update_leaf(start.cursor.leaf, [&](RichtextStateChunk& e) {
        std::optional<TextChunk> right = e.as_text_mut()->delete_range(from, n);
        LeafUpdate<RichtextStateChunk> u{true, std::nullopt, std::nullopt};
        // A cut in the middle leaves text on both sides: the chunk keeps the left part and the
        // right part is handed back to the tree as a new element.
        if (right) u.first.emplace(std::move(*right));
        return u;
      });
      result.event_end = result.event_start + len;
      // A delete from offset 0 may leave nothing of the chunk, so its leaf is not remembered.
      if (from > 0) {
        // The chunk keeps its leaf and its start, so the next edit there
        // (typing goes on where it was deleted) needs no descent.
        fill_cache(start.cursor.leaf, pos - from);
        cache_.set_start(PosType::Event, result.event_start - from);
        cache_.set_start(PosType::Unicode, result.event_start - from);
      }
    } else {
      RichtextStateChunk anchor = *tree_.remove_leaf(start.cursor.leaf);
      note_anchor(*anchor.as_style(), pos);
      if (on_removed) on_removed(std::move(anchor));
      result.event_end = result.event_start;
    }
  } else {
    // Both cursors are taken while the tree is still whole, so `end.event` is also a position from
    // before the delete.
    Located end = locate(tree_, pos + len, PosType::Entity);
    result.event_end = end.event;
    auto drain = tree_.drain(QueryResult{start.cursor, true}, QueryResult{end.cursor, true});
    QUIB_ASSERT_MSG(drain.has_value(), "internal error: the rich-text tree refused to drain [{}, {})", pos, pos + len);
    // Follows the entity position each piece had before the delete, so that note_anchor gets the
    // place the map knows it by.
    std::uint64_t w = pos;
    while (std::optional<RichtextStateChunk> e = drain->next()) {
      if (const RichtextStateChunk::Style* anchor = e->as_style()) {
        note_anchor(*anchor, w);
        w += 1;
      } else {
        w += e->rle_len();
      }
      if (on_removed) on_removed(std::move(*e));
    }
  }

  // Has to come after the remove_style calls, because it shifts the positions they refer to.
  if (style_ranges_) style_ranges_->delete_range(pos, pos + len);

  // Text in front of the delete that lost a style is reported to the caller. If a style began at 2
  // and its End anchor at 9 falls to a delete of [6, 10), the survivors are [2, 6). Positions up
  // to `pos` did not move, so the event lookups may use the edited tree. Nothing is reported when
  // the style began at or after `pos`.
  if (smallest_start) {
    std::uint64_t s = std::min(*smallest_start, pos);
    std::uint64_t e = std::min(*largest_end, pos);
    if (s < e) {
      result.style_range =
          DrainResult::StyleRange{s, e, event_index_of_entity(s), event_index_of_entity(e)};
    }
  }
  return result;
}

// ---- Reading ----------------------------------------------------------------------

RichtextTree::Iter::Iter(const RichtextTree& tree) : elems_(tree.tree_.iter()) {
  if (tree.style_ranges_) ranges_.emplace(tree.style_ranges_->styled_ranges());
  fetch_range();
}

void RichtextTree::Iter::fetch_range() {
  range_ = ranges_ ? ranges_->next() : std::nullopt;
  // Converted once per range and then copied for each chunk inside it.
  range_meta_ = range_ ? range_->styles->to_text_meta() : StyleMeta();
}

std::optional<RichtextTree::Iter::Item> RichtextTree::Iter::next() {
  while (const RichtextStateChunk* e = elems_.next()) {
    const TextChunk* text = e->as_text();
    if (!text) {
      // Anchors are not returned, but they still advance the position because ranges are kept in
      // entity units.
      pos_ += 1;
      continue;
    }
    std::uint64_t p = pos_;
    pos_ += text->unicode_len();
    while (range_ && p >= range_->end) fetch_range();
    // The style at the chunk's first character stands for the whole chunk. That fits ranges made
    // by `mark`, where an anchor at either end keeps text from straddling the border. A gap
    // between ranges yields empty attributes.
    StyleMeta attributes = range_ && p >= range_->start ? range_meta_ : StyleMeta();
    return Item{StringSlice::from_bytes(text->bytes()), std::move(attributes)};
  }
  return std::nullopt;
}

// Cuts the range wherever an element or a style run ends, so each visited piece has one element
// and one set of styles. An element of 5 units over runs of 2 and 3 is visited twice, at offsets 0
// and 2. Anchors are visited as well, as pieces of length 1.
void RichtextTree::iter_range(std::uint64_t start, std::uint64_t end,
                              const std::function<void(const RichtextRangePiece&)>& visit) const {
  QUIB_ASSERT_MSG(end > start, "assertion failed: end > start");
  QUIB_ASSERT_MSG(end <= len_entity(), "assertion failed: end <= self.len_entity()");
  std::vector<StyleRangeMap::RangePiece> runs;
  if (style_ranges_) {
    style_ranges_->iter_range(start, end, [&](const StyleRangeMap::RangePiece& p) { runs.push_back(p); });
  } else {
    runs.push_back({&Styles::shared_empty(), end - start});
  }
  Cursor from = locate(tree_, start, PosType::Entity).cursor;
  Cursor to = locate(tree_, end, PosType::Entity).cursor;
  auto walk = tree_.iter_range(CursorBound::included(from), CursorBound::excluded(to));
  std::size_t run = 0;
  std::uint64_t run_left = runs.empty() ? 0 : runs[0].len;
  while (auto item = walk.next()) {
    // A missing bound means that the element is covered from its start or up to its end; only the
    // outer elements can be cut short.
    std::uint64_t a = item->start.value_or(0);
    std::uint64_t b = item->end.value_or(item->elem->rle_len());
    while (a < b) {
      while (run_left == 0 && run + 1 < runs.size()) run_left = runs[++run].len;
      // The runs must add up to at least the range's length. Without this check a shortfall would
      // make `n` zero and the loop endless.
      QUIB_ASSERT_MSG(run_left > 0, "internal error: the style runs end before the range [{}, {})", start, end);
      std::uint64_t n = std::min(b - a, run_left);
      visit(RichtextRangePiece{item->elem, a, n, runs[run].styles});
      a += n;
      run_left -= n;
    }
  }
}

// ---- Positions --------------------------------------------------------------------

std::uint64_t RichtextTree::cached_start(PosType m) {
  if (const std::uint64_t* s = cache_.start(m)) return *s;
  std::uint64_t s = field_len(leaf_start(*cache_.leaf).get(m));
  cache_.set_start(m, s);
  return s;
}

// Returns a cursor only if `pos` touches the cached leaf, ends included. For a chunk covering [10,
// 14), position 10 gives offset 0, 12 gives 2 and 14 gives 4, while 15 misses. A miss clears the
// cache, so starts read beforehand are gone, and a caller with no hit must descend.
std::optional<Cursor> RichtextTree::cached_cursor(std::uint64_t pos, PosType measure) {
  if (!cache_.leaf) return std::nullopt;
  const RichtextStateChunk* e = tree_.get_elem(*cache_.leaf);
  std::optional<Cursor> hit;
  if (e) {
    std::uint64_t s = cached_start(measure);
    std::uint64_t end = s + e->len(measure);
    if (pos == s) {
      hit = Cursor{*cache_.leaf, 0};
    } else if (pos == end && pos > s) {
      // The ends are settled without offset_to_unicode, which does not accept the end of a chunk
      // in every measure. Testing the start first gives an element of zero length offset 0.
      hit = Cursor{*cache_.leaf, e->rle_len()};
    } else if (pos > s && pos < end) {
      auto [exact, offset] = e->offset_to_unicode(measure, static_cast<std::uint32_t>(pos - s));
      // A position inside a character counts as a miss, which leaves the error to the caller's
      // descent.
      if (exact) hit = Cursor{*cache_.leaf, offset};
    }
  }
  if (!hit) clear_cache();
  return hit;
}

// Finds the entity position at which an edit at `pos` belongs, choosing a side among the anchors
// that share that place. Requires pos <= len(measure). The cursor found is also stored in the
// cache, ready for the insert that follows.
QuibResult<std::pair<std::uint64_t, std::optional<Cursor>>> RichtextTree::index_to_entity_index(std::uint64_t pos,
                                                                                                 PosType measure) {
  if (tree_.is_empty()) return std::pair<std::uint64_t, std::optional<Cursor>>{0, std::nullopt};

  Cursor cursor;
  std::uint64_t entity = 0;
  bool walk = false;  // an anchor walk starts at `cursor`
  bool found = false;
  // Strictly inside a text chunk the cache answers alone. At a chunk's end
  // the anchors after it decide the side, as they do after the walk below;
  // typing at the end of a run is the common case, so it skips the walk.
  if (std::optional<Cursor> c = cached_cursor(pos, measure)) {
    const RichtextStateChunk& e = elem_of(tree_, c->leaf);
    // At offset 0 the anchors in front of this leaf matter as well, so that case takes the general
    // route.
    if (e.as_text() && c->offset > 0) {
      std::uint64_t start = cached_start(PosType::Entity);
      if (c->offset < e.rle_len()) {
        return std::pair<std::uint64_t, std::optional<Cursor>>{start + c->offset, c};
      }
      entity = start + e.rle_len();
      std::tie(cursor, walk) = after_element(c->leaf, e);
      found = true;
    }
  }

  if (found) {
  } else if (pos > 0) {
    // Looks up the unit before `pos`, because a lookup of `pos` itself would skip the anchors in
    // between. In "ab", End anchor, "c", character position 2 finds "b" at entity 1, so the walk
    // starts at entity 2, on the anchor. It ends at 3 if the style does not grow and stays at 2 if
    // it does.
    Located at = locate(tree_, pos - 1, measure);
    const RichtextStateChunk& e = elem_of(tree_, at.cursor.leaf);
    std::uint64_t k = at.cursor.offset;  // the element unit holding pos - 1
    if (measure == PosType::Bytes || measure == PosType::Utf16) {
      // pos itself must fall on a boundary: the unit after pos - 1 starts
      // a character (or ends the chunk).
      const TextChunk* t = e.as_text();
      QUIB_ASSERT_MSG(t, "internal error: a text position landed on a style anchor");
      // The lookup at `pos - 1` may well be inexact, so `at.exact` is not consulted. For "é" in
      // bytes, position 2 looks up byte 1, inside the character, yet raw + 1 = 2 is a boundary and
      // passes; position 1 tests offset 1 and is refused.
      UnicodeIndex after = measure == PosType::Bytes ? utf8_to_unicode_index(t->as_str(), at.raw + 1)
                                                     : utf16_to_unicode_index(t->as_str(), at.raw + 1);
      if (!after.exact) return std::unexpected(inside_char(measure, pos));
    }
    entity = at.entity + 1;
    if (k + 1 < e.rle_len()) {
      cursor = Cursor{at.cursor.leaf, k + 1};
    } else {
      std::tie(cursor, walk) = after_element(at.cursor.leaf, e);
    }
  } else {
    // There is no unit before position 0, so the first leaf itself is where anchors may have to be
    // passed.
    LeafIndex first = *tree_.first_leaf();
    cursor = Cursor{first, 0};
    walk = measure != PosType::Entity && elem_of(tree_, first).as_style() != nullptr;
  }

  // Past End anchors of styles that do not grow after their end; stop
  // before a Start anchor or an End anchor of a style that does.
  while (walk) {
    const RichtextStateChunk::Style* anchor = elem_of(tree_, cursor.leaf).as_style();
    if (!anchor) break;
    if (anchor->anchor_type == AnchorType::Start || anchor->style->info.expand_after()) break;
    entity += 1;
    std::optional<Cursor> next = tree_.next_leaf(cursor.leaf);
    if (!next) {
      // No leaf follows, so the place behind this last anchor is written as offset 1 in it,
      // matching the entity count just raised.
      cursor.offset = 1;
      break;
    }
    cursor = *next;
  }

  fill_cache(cursor.leaf, entity - cursor.offset);
  if (measure == PosType::Event || measure == PosType::Unicode) {
    // The cursor sits at event position `pos`; an anchor has no width there.
    std::uint64_t before = elem_of(tree_, cursor.leaf).as_text() ? cursor.offset : 0;
    cache_.set_start(PosType::Event, pos - before);
    cache_.set_start(PosType::Unicode, pos - before);
  }
  return std::pair<std::uint64_t, std::optional<Cursor>>{entity, cursor};
}

// Gives the cursor for the place right behind `e`, and whether an anchor follows so that the
// caller has to walk on from it.
std::pair<Cursor, bool> RichtextTree::after_element(LeafIndex leaf, const RichtextStateChunk& e) const {
  std::optional<Cursor> next = tree_.next_leaf(leaf);
  if (next && elem_of(tree_, next->leaf).as_style()) return {*next, true};
  // The end of this element and the start of a text chunk after it are the
  // same place; staying in this leaf keeps the cursor cache on it.
  return {Cursor{leaf, e.rle_len()}, false};
}

QuibResult<std::uint64_t> RichtextTree::index_to_event_index(std::uint64_t pos, PosType measure) const {
  if (tree_.is_empty()) return 0;
  if (measure == PosType::Event) return pos;
  // Positions at or past the end clamp to the event length, so only positions inside the text
  // reach the boundary check.
  if (pos >= len(measure)) return len(PosType::Event);
  Located at = locate(tree_, pos, measure);
  if (!at.exact) return std::unexpected(inside_char(measure, pos));
  return at.event;
}

// Lists the characters in the range as pieces carrying their ids and entity positions, leaving out
// the anchors between them. A range that runs past the end gives an empty list, not an error; a
// bound inside a character gives the error.
QuibResult<std::vector<TextEntityPiece>> RichtextTree::get_text_entity_ranges(std::uint64_t pos, std::uint64_t len,
                                                                              PosType measure) {
  std::vector<TextEntityPiece> pieces;
  if (tree_.is_empty() || len == 0) return pieces;
  std::uint64_t end = pos + len;
  if (end > this->len(measure)) return pieces;
  // `len` is added to a character offset in the shortcuts, which would be wrong for bytes or
  // UTF-16 units.
  if (measure != PosType::Bytes && measure != PosType::Utf16) {
    // A delete where the last edit was starts in the cached leaf, where
    // the descent would land too.
    if (std::optional<Cursor> c = cached_cursor(pos, measure)) {
      const TextChunk* t = elem_of(tree_, c->leaf).as_text();
      if (t && c->offset + len <= t->unicode_len()) {
        std::uint64_t entity = cached_start(PosType::Entity) + c->offset;
        // A chunk's id belongs to its first character, so the offset is added: counter 10 at
        // offset 3 is 13. The sum is formed in 64 bits and clamped to the 32-bit range instead of
        // overflowing.
        Counter counter = static_cast<Counter>(std::clamp<std::int64_t>(
            std::int64_t{t->id().counter} + static_cast<std::int64_t>(c->offset), INT32_MIN, INT32_MAX));
        pieces.push_back(TextEntityPiece{t->id().peer, counter, entity, entity + len, len});
        return pieces;
      }
    }
  }
  Located from = locate(tree_, pos, measure);
  if (!from.exact) return std::unexpected(inside_char(measure, pos));
  if (measure != PosType::Bytes && measure != PosType::Utf16) {
    // A range inside one text chunk, as most deletes are, is one piece;
    // its end needs no second descent.
    const TextChunk* t = elem_of(tree_, from.cursor.leaf).as_text();
    if (t) {
      // The delete that follows starts in this leaf: remembering it spares
      // that delete the descent.
      fill_cache(from.cursor.leaf, from.entity - from.cursor.offset);
      cache_.set_start(PosType::Event, from.event - from.cursor.offset);
      cache_.set_start(PosType::Unicode, from.event - from.cursor.offset);
    }
    if (t && from.cursor.offset + len <= t->unicode_len()) {
      Counter counter = static_cast<Counter>(std::clamp<std::int64_t>(
          std::int64_t{t->id().counter} + static_cast<std::int64_t>(from.cursor.offset), INT32_MIN, INT32_MAX));
      pieces.push_back(TextEntityPiece{t->id().peer, counter, from.entity, from.entity + len, len});
      return pieces;
    }
  }
  Located to = locate(tree_, end, measure);
  if (!to.exact) return std::unexpected(inside_char(measure, end));

  // Tracks the entity position through the walk, anchors included.
  std::uint64_t p = from.entity;
  auto walk = tree_.iter_range(CursorBound::included(from.cursor), CursorBound::included(to.cursor));
  while (auto item = walk.next()) {
    std::uint64_t w = item->start.value_or(0);
    std::uint64_t d = item->end.value_or(item->elem->rle_len());
    // An end cursor at offset 0 can bring in the next element with nothing of it selected.
    if (d <= w) continue;
    const TextChunk* t = item->elem->as_text();
    if (!t) {
      p += d - w;
      continue;
    }
    std::uint64_t n = d - w;
    Counter counter = static_cast<Counter>(
        std::clamp<std::int64_t>(std::int64_t{t->id().counter} + static_cast<std::int64_t>(w), INT32_MIN, INT32_MAX));
    if (!pieces.empty()) {
      TextEntityPiece& last = pieces.back();
      std::int64_t next_counter =
          std::clamp<std::int64_t>(std::int64_t{last.counter} + static_cast<std::int64_t>(last.len), INT32_MIN,
                                   INT32_MAX);
      // Neighbouring chunks become one piece only if peer, counters and entity positions all run
      // on. Counters 5 to 7 followed by a chunk of 2 starting at 8 make one piece of 5. An anchor
      // in between moves `p` past `entity_end` and so forces a new piece, which keeps the anchor
      // out of the range.
      if (last.peer == t->id().peer && last.entity_end == p && next_counter == counter) {
        last.entity_end += n;
        last.len += n;
        p += n;
        continue;
      }
    }
    pieces.push_back(TextEntityPiece{t->id().peer, counter, p, p + n, n});
    p += n;
  }
  return pieces;
}

// Both ends go through index_to_entity_index, so each settles beside anchors by the same rule as
// an insert, and the cache is left at `end`. `styles` stays null when there are no styles or the
// entity range is empty, so callers must test it.
QuibResult<RichtextTree::EntityRangeAndStyles> RichtextTree::get_entity_range_and_styles(std::uint64_t start,
                                                                                         std::uint64_t end,
                                                                                         PosType measure) {
  if (tree_.is_empty()) return EntityRangeAndStyles{};
  auto s = index_to_entity_index(start, measure);
  if (!s) return std::unexpected(s.error());
  auto t = index_to_entity_index(end, measure);
  if (!t) return std::unexpected(t.error());
  EntityRangeAndStyles r{s->first, t->first, nullptr};
  if (style_ranges_ && style_ranges_->has_any_style() && r.start < r.end) {
    r.styles = style_ranges_->get_styles_of_range(r.start, r.end);
  }
  return r;
}

}  // namespace quib
