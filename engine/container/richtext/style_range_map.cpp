/*
 * Stores style sets against entity positions as runs in a B-tree measured by run length, so
 * finding a position is a length query. Edits turn positions into cursors, then change a run's
 * length or set in place, or insert or drain runs. Until annotate sets has_any_style_, insert and
 * delete_range skip the tree and rely on the first run's surplus length to cover the text. insert
 * and get_styles_for_insert share one boundary rule, the first growing the map and the second only
 * reading it.
 */
#include "engine/container/richtext/style_range_map.h"

namespace quib {

StyleRangeMap::StyleRangeMap() { tree_.push(StyleRangeElem{Styles(), kInitialLen}); }

Cursor StyleRangeMap::find(std::uint64_t pos) const {
  std::optional<QueryResult> q = tree_.query_len(pos);
  QUIB_ASSERT_MSG(q && q->found, "style range map: no run holds position {}", pos);
  return q->cursor;
}

void StyleRangeMap::annotate(std::uint64_t start, std::uint64_t end, StyleOpRef style,
                             const std::function<void(const Styles&, std::uint64_t)>& callback) {
  QUIB_ASSERT(start <= end);
  // Set even for an empty range, so later inserts and deletes are tracked from here on.
  has_any_style_ = true;
  if (start == end) return;
  Cursor from = find(start);
  // The exclusive end must also land in a run; the style-less tail past the text provides one.
  Cursor to = find(end);
  tree_.update_range(from, to, [&](StyleRangeElem& e) -> std::optional<std::uint64_t> {
    e.styles.insert(style);
    if (callback) callback(e.styles, e.len);
    return std::nullopt;
  });
}

const Styles& StyleRangeMap::insert(std::uint64_t pos, std::uint64_t len) {
  if (!has_any_style_ || len == 0) return Styles::shared_empty();
  if (pos == 0) {
    tree_.prepend(StyleRangeElem{Styles(), len});
    return Styles::shared_empty();
  }
  if (pos == tree_.total_cache()) {
    tree_.push(StyleRangeElem{Styles(), len});
    return Styles::shared_empty();
  }
  // Looking up pos - 1 tells inside from boundary. With runs of 3 and 4, pos 2 finds offset 1, and
  // 2 < 3 means inside the first run; pos 3 finds offset 2, and 3 < 3 fails, so pos is a boundary.
  // The early return for 0 keeps the subtraction from wrapping.
  Cursor left = find(pos - 1);
  const StyleRangeElem& left_elem = *tree_.get_elem(left.leaf);
  if (left.offset + 1 < left_elem.len) {
    tree_.update_leaf(left.leaf, [&](StyleRangeElem& e) {
      e.len += len;
      return LeafUpdate<StyleRangeElem>{true, std::nullopt, std::nullopt};
    });
    return styles_at(left);
  }
  Cursor right = find(pos);
  // Between {a, b} and {b} the new positions get {b}, which needs a run of its own; between {b}
  // and {a, b} they also get {b}, but the left run can simply grow.
  Styles shared = left_elem.styles.intersect(styles_at(right));
  if (shared == left_elem.styles) {
    tree_.update_leaf(left.leaf, [&](StyleRangeElem& e) {
      e.len += len;
      return LeafUpdate<StyleRangeElem>{true, std::nullopt, std::nullopt};
    });
    return styles_at(left);
  }
  // try_insert lets the length join a run with an equal set, so the result is read at the returned
  // cursor.
  InsertResult r = tree_.insert_at_cursor(right, StyleRangeElem{std::move(shared), len});
  return styles_at(r.cursor);
}

void StyleRangeMap::delete_range(std::uint64_t start, std::uint64_t end) {
  if (!has_any_style_ || start >= end) return;
  std::optional<QueryResult> from = tree_.query_len(start);
  std::optional<QueryResult> to = tree_.query_len(end);
  QUIB_ASSERT_MSG(from && to && from->found && to->found, "style range map: [{}, {}) lies past the map", start, end);
  // A run is never shrunk to zero here: deleting it whole puts end at the start of the next run, a
  // different leaf, and takes the drain below.
  if (from->cursor.leaf == to->cursor.leaf) {
    tree_.update_leaf(from->cursor.leaf, [&](StyleRangeElem& e) {
      e.len -= end - start;
      return LeafUpdate<StyleRangeElem>{true, std::nullopt, std::nullopt};
    });
    return;
  }
  auto drain = tree_.drain(from, to);
  QUIB_ASSERT_MSG(drain.has_value(), "style range map: a drain of [{}, {}) was refused", start, end);
}

// With {x} on 2..4 and {x, y} on 5..6, removing x at 6 takes it off lengths 2 and 3, so the result
// is 6 + 1 - 5 = 2.
std::uint64_t StyleRangeMap::remove_style(const StyleOp& style, std::uint64_t pos) {
  Cursor at = find(pos);
  std::uint64_t total = 0;
  std::optional<NodeIndex> node = NodeIndex::leaf(at.leaf);
  while (node) {
    LeafIndex leaf = node->unwrap_leaf_index();
    const StyleRangeElem& e = *tree_.get_elem(leaf);
    if (!e.styles.has_key(style.key.as_str())) break;
    bool removed = false;
    std::uint64_t len = e.len;
    tree_.update_leaf(leaf, [&](StyleRangeElem& elem) {
      removed = elem.styles.remove(style);
      return LeafUpdate<StyleRangeElem>{false, std::nullopt, std::nullopt};
    });
    // The key was present but under other ops, so the walk ends here just as it does at a run
    // without the key.
    if (!removed) break;
    total += len;
    node = tree_.prev_sibling(*node);
  }
  // The End anchor's position is the last of its run, so this is the start
  // of the first run that lost the op: a run that never held it is not
  // reported as restyled.
  return pos + 1 - total;
}

StyleMeta StyleRangeMap::get_styles_for_insert(std::uint64_t pos) const {
  if (pos == 0 || !has_any_style_) return {};
  Cursor left = find(pos - 1);
  const StyleRangeElem& left_elem = *tree_.get_elem(left.leaf);
  if (left.offset + 1 < left_elem.len) return left_elem.styles.to_text_meta();
  std::optional<Cursor> right = tree_.next_leaf(left.leaf);
  QUIB_ASSERT_MSG(right.has_value(), "style range map: no run after position {}", pos - 1);
  return left_elem.styles.intersect(styles_at(*right)).to_text_meta();
}

const Styles* StyleRangeMap::get_styles_of_range(std::uint64_t start, std::uint64_t end) const {
  if (!has_any_style_) return nullptr;
  QUIB_ASSERT(start < end);
  // Looking up end - 1 keeps a range that stops exactly at a run's end within that run. A
  // style-less run gives an empty set, not null.
  Cursor last = find(end - 1);
  Cursor first = find(start);
  if (first.leaf != last.leaf) return nullptr;
  return &styles_at(first);
}

bool StyleRangeMap::range_has_style_key(std::uint64_t start, std::uint64_t end, std::string_view key) const {
  if (start >= end || !has_any_style_) return false;
  bool has = false;
  // The walk has no early exit, so a hit is carried across the remaining runs.
  iter_range(start, end, [&](const RangePiece& piece) { has = has || piece.styles->has_key(key); });
  return has;
}

void StyleRangeMap::iter_range(std::uint64_t start, std::uint64_t end,
                               const std::function<void(const RangePiece&)>& visit) const {
  if (start >= end) return;
  Cursor from = find(start);
  auto walk = tree_.iter_range_from(from);
  // With runs of 3 and 4, the range [2, 5) starts at offset 2, so pos is 0 and the clipped pieces
  // have lengths 1 and 2.
  std::uint64_t pos = start - from.offset;  // start of the current run
  while (pos < end) {
    auto item = walk.next();
    QUIB_ASSERT_MSG(item.has_value(), "style range map: the runs end before position {}", end);
    std::uint64_t run_start = pos;
    std::uint64_t run_end = pos + item->elem->len;
    std::uint64_t a = std::max(run_start, start);
    std::uint64_t b = std::min(run_end, end);
    if (a < b) visit(RangePiece{&item->elem->styles, b - a});
    pos = run_end;
  }
}

std::optional<StyleRangeMap::StyledRangeIter::Item> StyleRangeMap::StyledRangeIter::next() {
  while (const StyleRangeElem* e = it_.next()) {
    std::uint64_t start = pos_;
    // Style-less runs advance the position too, or later ranges would be reported too early.
    pos_ += e->len;
    if (!e->styles.empty()) return Item{start, pos_, &e->styles};
  }
  return std::nullopt;
}

}  // namespace quib
