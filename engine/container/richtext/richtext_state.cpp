/*
 * Keeps a rich text current as raw diffs and local ops arrive, and turns it into text events,
 * plain strings and snapshot bytes, and back. Two coordinates run through it: entity positions
 * count characters and style anchors, event positions count characters alone. A raw diff first
 * goes through a dry run that changes no content; the apply walks then visit the same items and
 * rely on its result without testing again. A snapshot decodes into plain lists of chunks and
 * ranges, which become a tree when something first needs one. Encoding and decoding mirror each
 * other row by row, so a change to one needs the same change in the other.
 */
#include "engine/container/richtext/richtext_state.h"

#include <algorithm>
#include <unordered_set>

#include "engine/encoding/richtext_record.h"
#include "engine/container/richtext/entity_range.h"
#include "engine/common/column_cursor.h"
#include "engine/common/leb128.h"
#include "engine/encoding/index_register.h"

namespace quib {

namespace {

// The pointer test is a shortcut. The ops themselves are compared next, because the same op can
// live in two objects, for example one built by decode_snapshot and one carried by a diff. A null
// ref equals only another null ref.
bool same_style(const StyleOpRef& a, const StyleOpRef& b) { return a == b || (a && b && *a == *b); }

// Null values are copied like the others, so a removed style stays visible as a null until
// without_removed_styles_on_inserts drops it from inserted text.
TextMeta text_meta_of(const StyleMeta& meta) {
  TextMeta out;
  out.map.reserve(meta.size());
  for (const auto& [key, item] : meta) out.map.emplace(std::string(key.as_str()), item.value);
  return out;
}

QuibError corrupt_diff() { return QuibError::DecodeDataCorruptionError{}; }

// Inserted text carries the styles it has: a removal (a null value) that a
// restyle put over it means nothing there.
TextDelta without_removed_styles_on_inserts(TextDelta delta) {
  // Only inserts are stripped. On a retain a null is the message itself, since it tells the
  // receiver to take the key away: an insert of "ab" with bold null becomes a plain "ab", while a
  // retain of 2 with bold null stays.
  auto has_null = [](const TextMeta& m) {
    return std::any_of(m.map.begin(), m.map.end(), [](const auto& e) { return e.second.is_null(); });
  };
  bool any = false;
  for (const TextDeltaItem& item : delta.iter()) {
    if (const auto* r = item.as_replace(); r && has_null(r->attr)) any = true;
  }
  // The items are copied and rebuilt only when some insert really holds a null.
  if (!any) return delta;
  std::vector<TextDeltaItem> items = delta.items();
  for (TextDeltaItem& item : items) {
    if (auto* r = item.as_replace()) std::erase_if(r->attr.map, [](const auto& e) { return e.second.is_null(); });
  }
  return TextDelta::from_items(std::move(items));
}

// The first Start anchor of an op equal to `style`: its entity position and
// its event position.
std::optional<std::pair<std::uint64_t, std::uint64_t>> find_start(const RichtextTree& tree, const StyleOpRef& style) {
  // An anchor moves only the entity position, text moves both. With a Start of A, then "ab", then
  // a Start of B, the search for B gives entity 3 and event 2.
  std::uint64_t entity = 0, event = 0;
  auto it = tree.elements();
  while (const RichtextStateChunk* e = it.next()) {
    if (const RichtextStateChunk::Style* a = e->as_style()) {
      if (a->anchor_type == AnchorType::Start && same_style(a->style, style)) return std::pair{entity, event};
      entity += 1;
    } else {
      entity += e->rle_len();
      event += e->rle_len();
    }
  }
  return std::nullopt;
}

}  // namespace

// ---- Source form -------------------------------------------------------------------

RichtextTree RichtextStateLoader::into_state() && {
  // The ranges were counted over the full chunk list, anchors included, so the tree must hold all
  // the chunks before the first range is annotated. A Start without an End has no range here: its
  // anchor is in the tree but styles nothing.
  RichtextTree tree(std::move(chunks));
  for (Range& r : ranges) tree.annotate_style_range(r.start, r.end, std::move(r.style));
  return tree;
}

RichtextState::RichtextState(ContainerIdx idx, std::shared_ptr<const SharedStyleConfig> config)
    : state_(RichtextStateLoader()), config_(std::move(config)), idx_(idx) {}

// Reached from const reads too, so even a reader can replace the content of state_. Pointers into
// the loader do not outlive this call.
RichtextTree& RichtextState::loaded() const {
  if (auto* loader = std::get_if<RichtextStateLoader>(&state_)) {
    RichtextStateLoader taken = std::move(*loader);
    state_ = std::move(taken).into_state();
  }
  auto* tree = std::get_if<RichtextTree>(&state_);
  QUIB_ASSERT_MSG(tree, "internal error: a rich-text state is still in its source form after loading");
  return *tree;
}

bool RichtextState::is_empty() const {
  if (const auto* loader = std::get_if<RichtextStateLoader>(&state_)) return loader->chunks.empty();
  return std::get<RichtextTree>(state_).len_entity() == 0;
}

std::uint64_t RichtextState::len_entity() const {
  // Positions start at 0, so the position just after the last element is also the length. A fresh
  // loader keeps its 0.
  if (const auto* loader = std::get_if<RichtextStateLoader>(&state_)) return loader->end_entity;
  return std::get<RichtextTree>(state_).len_entity();
}

// ---- Diffs -------------------------------------------------------------------------

QuibResult<void> RichtextState::check_diff(const RichtextRawDelta& diff) {
  // A diff of retains alone changes nothing, so it passes without building the tree. Retains are
  // not tested by themselves; the position they lead to is tested when the next delete or insert
  // uses it.
  bool edits = false;
  for (const RichtextRawDeltaItem& item : diff.iter()) {
    if (item.as_replace()) edits = true;
  }
  if (!edits) return {};

  // The diff is played on numbers only. With length 5, retain 2, delete 2 and insert "xyz": the
  // delete fits since 2 <= 5 - 2, records the old range 2 to 4 and leaves len 3, o 4, e still 2;
  // the insert fits since 2 <= 3 and leaves len 6, e 5.
  RichtextTree& t = tree();
  std::uint64_t len = t.len_entity();  // the tree's length as the diff goes
  std::uint64_t e = 0;                 // position in the new tree
  std::uint64_t o = 0;                 // position in the old tree
  std::vector<std::pair<std::uint64_t, std::uint64_t>> deleted;  // old ranges, ascending
  std::vector<StyleOpRef> started;
  // The old Start anchors by op, made on the first End anchor that needs it.
  std::optional<std::vector<std::pair<StyleOpRef, std::uint64_t>>> old_starts;

  for (const RichtextRawDeltaItem& item : diff.iter()) {
    if (const auto* r = item.as_retain()) {
      e += r->len;
      o += r->len;
      continue;
    }
    const auto& rep = *item.as_replace();
    if (rep.del > 0) {
      // The first test must come first: the lengths are unsigned, so len - e would wrap to a huge
      // number if e were past the end.
      if (e > len || rep.del > len - e) return std::unexpected(corrupt_diff());
      deleted.emplace_back(o, o + rep.del);
      len -= rep.del;
      o += rep.del;
    }
    const RichtextStateChunk& v = rep.value;
    // A pure delete carries an empty text chunk as its value, so there is nothing to place.
    if (v.as_text() && v.as_text()->empty()) continue;
    if (e > len) return std::unexpected(corrupt_diff());
    if (const RichtextStateChunk::Style* a = v.as_style()) {
      if (!a->style) return std::unexpected(corrupt_diff());
      if (a->anchor_type == AnchorType::Start) {
        // The walk goes left to right, so a Start noted here lies before any End met later and
        // needs no position test.
        started.push_back(a->style);
      } else if (std::none_of(started.begin(), started.end(),
                              [&](const StyleOpRef& s) { return same_style(s, a->style); })) {
        // The tree is not edited during the check, so these are old positions, comparable with the
        // deleted ranges and with o.
        if (!old_starts) {
          old_starts.emplace();
          std::uint64_t p = 0;
          auto it = t.elements();
          while (const RichtextStateChunk* el = it.next()) {
            if (const RichtextStateChunk::Style* s = el->as_style()) {
              if (s->anchor_type == AnchorType::Start) old_starts->emplace_back(s->style, p);
            }
            p += el->rle_len();
          }
        }
        // The walk at apply time takes the first surviving Start anchor of
        // an equal op; it must come before this End anchor.
        bool found = false;
        for (const auto& [style, q] : *old_starts) {
          if (!same_style(style, a->style)) continue;
          bool gone = std::any_of(deleted.begin(), deleted.end(),
                                  [&](const auto& d) { return q >= d.first && q < d.second; });
          if (gone) continue;
          // The Start is left of this End only if the walk has already passed it in the old tree.
          // A Start at 3 fits when o is 4, but not when o is 3, where the End would land in front
          // of it. The loop stops either way, because find_start will not look beyond the first
          // match.
          found = q < o;
          break;
        }
        if (!found) return std::unexpected(corrupt_diff());
      }
    }
    len += v.rle_len();
    e += v.rle_len();
  }
  return {};
}

// Nothing is touched before the check succeeds, and the walk below depends on it: it reads the
// result of find_start without testing it.
QuibResult<void> RichtextState::apply_diff(const RichtextRawDelta& diff) {
  if (auto ok = check_diff(diff); !ok) return ok;
  version_ += 1;
  std::uint64_t e = 0;
  std::vector<std::pair<StyleOpRef, std::uint64_t>> starts;  // Start anchors this diff inserted
  for (const RichtextRawDeltaItem& item : diff.iter()) {
    if (const auto* r = item.as_retain()) {
      e += r->len;
      continue;
    }
    const auto& rep = *item.as_replace();
    // The delete leaves e where it is, since the text behind it slides down to e. The insert of
    // the same item then lands in the gap.
    if (rep.del > 0) tree().drain_by_entity_index(e, rep.del);
    const RichtextStateChunk& v = rep.value;
    if (const TextChunk* text = v.as_text()) {
      if (text->empty()) continue;
      tree().insert_elem_at_entity_index(e, v);
      e += text->unicode_len();
      continue;
    }
    const RichtextStateChunk::Style& a = *v.as_style();
    tree().insert_elem_at_entity_index(e, v);
    if (a.anchor_type == AnchorType::Start) {
      // The position stays true for the rest of the walk, because later items edit only to the
      // right of this anchor.
      starts.emplace_back(a.style, e);
    } else {
      auto p = std::find_if(starts.begin(), starts.end(), [&](const auto& s) { return same_style(s.first, a.style); });
      std::uint64_t s = p != starts.end() ? p->second : find_start(tree(), a.style)->first;
      // The range takes in both anchors, hence e + 1. With a Start at 2, three characters at 3 to
      // 5 and the End at 6, it runs from 2 to 7.
      tree().annotate_style_range(s, e + 1, a.style);
    }
    e += 1;
  }
  return {};
}

// Makes the same edits as apply_diff while building two deltas: `main` for inserted and deleted
// text, `restyled` for attributes. For "hello" without anchors, retain 2, delete 1, insert "XY"
// writes retain 2, delete 1, insert "XY" to `main` and leaves b at 4.
QuibResult<TextDelta> RichtextState::apply_diff_and_convert(const RichtextRawDelta& diff) {
  if (auto ok = check_diff(diff); !ok) return std::unexpected(ok.error());
  version_ += 1;
  std::uint64_t e = 0;
  std::uint64_t b = 0;  // the event position up to which `main` is written
  TextDelta main;
  // The text whose styles changed, with its attributes as each change left
  // them: composed in the order of the changes, so that a later change of
  // the same text wins. Every change lies left of the diff's position when
  // it is made, where nothing of the diff moves the text any more.
  TextDelta restyled;
  // Collects the keys of the style anchors deleted so far, across all deletes of this diff, since
  // the text itself no longer shows which keys it has lost.
  std::unordered_set<InternalString> removed_keys;
  struct Start {
    StyleOpRef style;
    std::uint64_t entity;
    std::uint64_t event;
  };
  std::vector<Start> starts;

  for (const RichtextRawDeltaItem& item : diff.iter()) {
    if (const auto* r = item.as_retain()) {
      e += r->len;
      continue;
    }
    const auto& rep = *item.as_replace();
    if (rep.del > 0) {
      RichtextTree& t = tree();
      DrainResult r = t.drain_by_entity_index(e, rep.del, [&](RichtextStateChunk c) {
        if (const RichtextStateChunk::Style* a = c.as_style()) removed_keys.insert(a->style->key);
      });
      // b counts in the new text, so it moves over retained and inserted text but not over deleted
      // text.
      if (r.event_start > b) {
        main.push_retain(r.event_start - b);
        b = r.event_start;
      }
      if (r.style_range) {
        TextDelta m;
        m.push_retain(r.style_range->event_start);
        t.iter_range(r.style_range->entity_start, r.style_range->entity_end, [&](const RichtextRangePiece& piece) {
          if (!piece.elem->as_text()) return;
          TextMeta attrs = text_meta_of(piece.styles->to_text_meta());
          // Adds a null only where the key is absent: text that still gets the same key from
          // another style keeps that value.
          for (const InternalString& key : removed_keys) attrs.map.try_emplace(std::string(key.as_str()), QuibValue::null());
          m.push_retain(piece.len, std::move(attrs));
        });
        restyled.compose(m);
      }
      main.push_delete(r.event_end - r.event_start);
    }
    const RichtextStateChunk& v = rep.value;
    if (const TextChunk* text = v.as_text()) {
      if (text->empty()) continue;
      auto [p, styles] = tree().insert_elem_at_entity_index(e, v);
      if (p > b) main.push_retain(p - b);
      main.push_insert(StringSlice::from_bytes(text->bytes()), text_meta_of(styles->to_text_meta()));
      b = p + text->unicode_len();
      e += text->unicode_len();
      continue;
    }
    const RichtextStateChunk::Style& a = *v.as_style();
    std::uint64_t p = tree().insert_elem_at_entity_index(e, v).first;
    if (p > b) {
      main.push_retain(p - b);
      b = p;
    }
    if (a.anchor_type == AnchorType::Start) {
      // Both positions stay valid, since later edits fall to the right of this anchor. An End that
      // matches this entry need not search the tree.
      starts.push_back(Start{a.style, e, p});
    } else {
      version_ += 1;
      std::uint64_t s, q;
      auto found = std::find_if(starts.begin(), starts.end(), [&](const Start& st) { return same_style(st.style, a.style); });
      if (found != starts.end()) {
        s = found->entity;
        q = found->event;
        starts.erase(found);
      } else {
        // check_diff has made sure that a surviving Start lies before this End, so the result is
        // read without a test.
        auto start = find_start(tree(), a.style);
        s = start->first;
        q = start->second;
      }
      RichtextTree& t = tree();
      // The pieces come back in entity positions with the styles as they are after the annotation.
      // They are turned into event lengths below, because the returned event must not count
      // anchors.
      std::vector<RichtextTree::AnnotatedPiece> pieces = t.annotate_and_collect(s, e + 1, a.style);
      std::vector<EntityRun<TextMeta>> runs;
      runs.reserve(pieces.size());
      for (RichtextTree::AnnotatedPiece& piece : pieces) {
        runs.push_back(EntityRun<TextMeta>{text_meta_of(piece.meta), piece.start, piece.end});
      }
      TextDelta m;
      // q is the event position of the Start anchor. Anchors have no width in event positions, so
      // the retains that follow begin at the first character after it.
      m.push_retain(q);
      EntityIndexQueryCache cache(t);
      EntityRangeIter<TextMeta> it(runs, cache);
      while (auto run = it.next()) m.push_retain(run->second, *run->first);
      restyled.compose(m);
    }
    e += 1;
  }

  // `restyled` is in positions of the new text, so it has to be composed after `main`, not before.
  // This can put nulls on text inserted by this same diff, which the last step takes off again.
  main.compose(restyled);
  return without_removed_styles_on_inserts(std::move(main));
}

void RichtextState::apply_local_op(const ListOpContent& op, IdFull id) {
  version_ += 1;
  if (const auto* ins = op.get_if<ListOpContent::InsertText>()) {
    // The handler checked the text and counted it when it planned the op.
    tree().insert_text_at_entity_index(ins->pos, TextChunk(ins->slice, id, ins->unicode_len));
  } else if (const auto* del = op.get_if<ListOpContent::Delete>()) {
    const DeleteSpan& span = del->span.span;
    // A negative length means that the span runs leftwards from pos, which is then its last
    // position. With pos 5 and length -3 the start is 5 - 3 + 1 = 3, covering 3, 4 and 5; with
    // length 3 it is 5.
    std::int64_t start = span.signed_len > 0 ? span.pos : span.pos + span.signed_len + 1;
    QUIB_ASSERT_MSG(start >= 0, "a text delete starts at {}", start);
    tree().drain_by_entity_index(static_cast<std::uint64_t>(start), span.len());
  } else if (const auto* style = op.get_if<ListOpContent::StyleStart>()) {
    auto s = std::make_shared<const StyleOp>(StyleOp{id.lamport, id.peer, id.counter, style->key, style->value, style->info});
    tree().mark(style->start, style->end, std::move(s));
  } else if (op.is<ListOpContent::StyleEnd>() || op.is<ListOpContent::Set>()) {
    // The End anchor was placed by the mark of its StyleStart.
  } else {
    QUIB_PANIC("internal error: a list op of kind {} applied to a text", op.variant().index());
  }
}

// ---- Reading ------------------------------------------------------------------------

TextDelta RichtextState::to_diff() const {
  TextDelta delta;
  auto it = tree().iter();
  while (auto item = it.next()) delta.push_insert(std::move(item->text), text_meta_of(item->attributes));
  return delta;
}

QuibValue RichtextState::to_string() const {
  std::string text;
  // encode_snapshot writes this string as its value section, and decode_snapshot cuts it into
  // chunks again by the row lengths. It must therefore stay the exact text of the chunks in
  // document order.
  text.reserve(tree().len(PosType::Bytes));
  auto it = tree().elements();
  while (const RichtextStateChunk* e = it.next()) {
    if (const TextChunk* t = e->as_text()) text += t->as_str();
  }
  return QuibValue::from_string(std::move(text));
}

std::vector<std::pair<std::string, std::optional<TextMeta>>> RichtextState::get_delta() const {
  std::vector<std::pair<std::string, std::optional<TextMeta>>> out;
  auto it = tree().iter();
  while (auto item = it.next()) {
    std::optional<TextMeta> attrs;
    if (!item->attributes.empty()) attrs = text_meta_of(item->attributes);
    // Neighbours with equal attributes become one segment, and two unstyled pieces count as equal:
    // plain "ab", plain "cd" and bold "e" give "abcd" and "e". The comparison has to come before
    // attrs is moved.
    if (!out.empty() && out.back().second == attrs) {
      out.back().first += item->text.as_str();
    } else {
      out.emplace_back(std::string(item->text.as_str()), std::move(attrs));
    }
  }
  return out;
}

// ---- Snapshot ------------------------------------------------------------------------

void RichtextState::encode_snapshot(std::vector<std::uint8_t>& out) const {
  const RichtextTree& t = tree();
  QuibValue text = to_string();
  std::string_view s = text.as_string()->view();
  write_varint_u64(out, s.size());
  out.insert(out.end(), s.begin(), s.end());

  // Rows name peers and keys by index, and the indexes are given out during the walk. The tables
  // are complete only after it, so the rows are gathered first and written last.
  IndexRegister<std::uint64_t> peers;
  IndexRegister<InternalString> keys;
  RichtextRecord record;
  auto it = t.elements();
  while (const RichtextStateChunk* e = it.next()) {
    if (const TextChunk* chunk = e->as_text()) {
      // A length of 0 marks a Start anchor in the span rows, so an empty text chunk would be read
      // back as a style.
      QUIB_ASSERT_MSG(chunk->unicode_len() > 0, "assertion failed: t.unicode_len() > 0");
      const IdFull& id = chunk->id();
      // The third value is Lamport minus counter: Lamport 12 and counter 7 store 5, and decoding
      // adds 7 + 5. Both sides work in unsigned 32-bit numbers, so a difference that wraps is
      // undone exactly.
      record.spans.push_back(RichtextSpanRow{peers.register_value(id.peer), id.counter,
                                             static_cast<std::int32_t>(id.lamport - static_cast<std::uint32_t>(id.counter)),
                                             static_cast<std::int32_t>(chunk->unicode_len())});
      continue;
    }
    const RichtextStateChunk::Style& a = *e->as_style();
    const StyleOp& op = *a.style;
    auto lamport_sub = static_cast<std::int32_t>(op.lamport - static_cast<std::uint32_t>(op.cnt));
    if (a.anchor_type == AnchorType::Start) {
      record.spans.push_back(RichtextSpanRow{peers.register_value(op.peer), op.cnt, lamport_sub, 0});
      // Style rows have no link to their span. Decoding takes the next one at each Start, so both
      // rows must be pushed in the same step.
      record.styles.push_back(RichtextStyleRow{keys.register_value(op.key), op.value, op.info.data});
    } else {
      // The counter is one past that of the style op, and decoding subtracts 1 to find the op
      // again. lamport_sub still comes from the op's own counter.
      record.spans.push_back(RichtextSpanRow{peers.register_value(op.peer), wrapping_add(op.cnt, 1), lamport_sub, -1});
    }
  }
  record.keys = keys.items();

  write_varint_u64(out, peers.items().size());
  for (std::uint64_t peer : peers.items()) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(peer >> (8 * i)));
  }
  encode_richtext_record(record, out);
}

QuibResult<RichtextState> RichtextState::decode_snapshot(ContainerIdx idx, const QuibValue& value,
                                                         std::span<const std::uint8_t> state,
                                                         std::shared_ptr<const SharedStyleConfig> config,
                                                         std::size_t max_rows) {
  auto damaged = [](std::string what) {
    return std::unexpected(QuibError::DecodeError{"Decode rich text state failed: " + std::move(what)});
  };
  const QuibStringValue* text_value = value.as_string();
  if (!text_value) return damaged("the value is not a string");
  std::string_view text = text_value->view();
  auto text_bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  // The character walk below steps by the length each lead byte announces, which is sound only on
  // valid UTF-8.
  if (!is_valid_utf8(text_bytes)) return damaged("the text is not UTF-8");

  ColumnCursor cursor(state);
  auto peer_count = cursor.read_varint();
  if (!peer_count) return damaged("the peer table is cut short");
  std::vector<PeerID> peers;
  // The count is unproven input, so the reservation is capped by the bytes that are left, at 8 per
  // peer. A huge count with 80 bytes left reserves 10 entries, and the loop fails at the first
  // short read.
  peers.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*peer_count, cursor.remaining() / 8)));
  for (std::uint64_t i = 0; i < *peer_count; ++i) {
    auto bytes = cursor.take_bytes(8);
    if (!bytes) return damaged("the peer table is cut short");
    PeerID peer = 0;
    for (int b = 0; b < 8; ++b) peer |= static_cast<PeerID>((*bytes)[b]) << (8 * b);
    peers.push_back(peer);
  }
  // The body bounds its own rows, whoever calls: every run holds at least
  // one character of the live text (deleted text is not written), and each
  // mark gives two anchor rows and one style row of at least four bytes
  // after the span columns. A valid body therefore never holds more rows
  // than this; a forged one fails before its columns are built.
  max_rows = std::min<std::size_t>(max_rows, text.size() + cursor.remaining() / 2);
  auto record = decode_richtext_record(cursor, max_rows);
  if (!record) return std::unexpected(record.error().to_quib_error());

  BytesSlice buffer = BytesSlice::from_bytes(text_bytes);
  std::uint32_t read = 0;  // bytes of the text taken so far
  RichtextStateLoader loader;
  loader.chunks.reserve(record->spans.size());
  std::unordered_map<ID, StyleOpRef> ops;
  std::unordered_set<ID> ended;
  std::size_t next_style = 0;
  std::uint64_t n = 0;
  // n is the entity position of the next element. For the text "hi" with row lengths 0, 2, -1, the
  // Start is at 0, the text at 1 and 2, the End at 3; the range is 0 to 4 and n ends at 4.
  for (const RichtextSpanRow& span : record->spans) {
    if (span.peer_index >= peers.size()) return damaged("a peer index is past the peer table");
    PeerID peer = peers[span.peer_index];
    Counter counter = span.counter;
    auto lamport = static_cast<Lamport>(static_cast<std::uint32_t>(counter) + static_cast<std::uint32_t>(span.lamport_sub_counter));
    if (span.len > 0) {
      std::uint32_t end = read;
      // Row lengths count characters, while the buffer is cut in bytes. A length of 2 over "éa"
      // moves end by 2 + 1 = 3 bytes.
      for (std::int32_t c = 0; c < span.len; ++c) {
        if (end >= text.size()) return damaged("the text runs out");
        end += static_cast<std::uint32_t>(utf8_char_len(static_cast<std::uint8_t>(text[end])));
      }
      loader.chunks.emplace_back(TextChunk(buffer.slice(read, end), IdFull(peer, lamport, counter)));
      read = end;
      n += static_cast<std::uint64_t>(span.len);
    } else if (span.len == 0) {
      if (next_style >= record->styles.size()) return damaged("a style start has no style row");
      const RichtextStyleRow& row = record->styles[next_style++];
      if (row.key_index >= record->keys.size()) return damaged("a key index is past the key table");
      ID id(peer, counter);
      // End rows find their op by this id, so it must name one Start only.
      if (ops.contains(id)) return damaged("a style starts twice");
      auto op = std::make_shared<const StyleOp>(
          StyleOp{lamport, peer, counter, record->keys[row.key_index], row.value, TextStyleInfo{row.info}});
      ops.emplace(id, op);
      loader.start_positions[id] = n;
      loader.chunks.emplace_back(RichtextStateChunk::style(std::move(op), AnchorType::Start));
      n += 1;
    } else if (span.len == -1) {
      // Undoes the + 1 of the encoder. The lowest counter is left alone, because subtracting from
      // it would overflow a signed integer.
      ID id(peer, counter == INT32_MIN ? counter : counter - 1);
      auto op = ops.find(id);
      auto start = loader.start_positions.find(id);
      if (op == ops.end() || start == loader.start_positions.end()) return damaged("Style start not found");
      if (!ended.insert(id).second) return damaged("a style ends twice");
      // The Start chunk, the End chunk and this range share one StyleOp object. n + 1 is the
      // position just after the End anchor, as annotate_style_range is given in apply_diff.
      loader.ranges.push_back(RichtextStateLoader::Range{op->second, start->second, n + 1});
      loader.chunks.emplace_back(RichtextStateChunk::style(op->second, AnchorType::End));
      n += 1;
    } else {
      return damaged("a span length is below -1");
    }
  }
  // The rows must use up the text exactly. A Start whose End never came is no error: its anchor is
  // kept, without a range.
  if (read != text.size()) return damaged("text is left over after the last span");
  loader.end_entity = n;

  RichtextState out(idx, std::move(config));
  out.state_ = std::move(loader);
  out.version_ = 1;
  return out;
}

}  // namespace quib
