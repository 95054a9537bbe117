/*
 * Measures, merges, slices and prints the contents of ops. Calls on an Op go down through
 * OpContent to ListOpContent and, for deletions, to the delete spans; map, tree and unknown
 * contents count as one atom and can be neither merged nor cut. Merging takes two steps: can_merge
 * decides whether two neighbours continue each other, and merge then joins them, checking little
 * itself, so it must follow a successful can_merge. Slice offsets count atoms from the start of
 * the op, and each kind turns them into its own positions, buffer ranges and ids.
 */
#include "engine/change/op.h"

#include <limits>

#include "engine/common/assert.h"

namespace quib {

namespace {

// Joins several lambdas into one visitor for std::visit. A lambda naming the exact alternative
// wins over a `const auto&` one, which takes whatever is left.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

// Counter + n, saturating at the largest Counter.
Counter sat_add(Counter c, std::uint64_t n) {
  // Tested first because a larger n might not fit the signed type it is cast to below.
  if (n > static_cast<std::uint64_t>(kCounterMax)) return kCounterMax;
  return saturating_add(c, static_cast<std::int64_t>(n));
}

// Byte offset of code point `k` in UTF-8 `text`; the whole length when the
// text ends before it.
std::uint32_t utf8_offset(std::span<const std::uint8_t> text, std::uint64_t k) {
  std::size_t i = 0;
  for (std::uint64_t n = 0; n < k && i < text.size(); ++n) {
    std::uint8_t b = text[i];
    // The lead byte tells how many bytes the code point takes. For the bytes 61 C3 A9 62 and k =
    // 2, i goes 0, 1, 3, so the answer is 3.
    i += b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  }
  // A sequence cut off at the end of the text can push i past it, hence the min.
  return static_cast<std::uint32_t>(std::min(i, text.size()));
}

}  // namespace

// ---- DeleteSpan -----------------------------------------------------------------

void DeleteSpan::merge(const DeleteSpan& b) {
  // The sign of signed_len is the direction, but a span of length one fits both, so its own sign
  // is ignored and the neighbour decides. `pos` is never changed here: it stays where the first
  // deletion happened.
  bool a_one = len() == 1, b_one = b.len() == 1;
  if (a_one && b_one) {
    // Deleting twice at position 5 is a forward run, as the following element slides into place;
    // deleting at 5 and then at 4 is a backward run, stored as pos 5 and signed_len -2.
    if (pos == b.pos) signed_len = 2;
    else if (pos == b.pos + 1) signed_len = -2;
    else QUIB_UNREACHABLE();
    return;
  }
  if (a_one) {
    if (pos != b.prev_pos()) fatal("assertion failed: self.pos == other.prev_pos()");
    // The length grows by one away from zero: a backward span of -3 becomes -4.
    signed_len = b.is_forward() ? b.signed_len + 1 : b.signed_len - 1;
    return;
  }
  if (b_one) {
    if (next_pos() != b.pos) fatal("assertion failed: self.next_pos() == other.pos");
    signed_len += is_forward() ? 1 : -1;
    return;
  }
  if (next_pos() != b.pos || direction() != b.direction()) {
    fatal("assertion failed: self.next_pos() == other.pos && self.direction() == other.direction()");
  }
  signed_len += b.signed_len;
}

// Checks positions and ids together. id_start holds the lowest counter of the span, so in a
// forward run the ids of `b` follow those of `a`, while in a backward run they lie directly before
// them. The cases are split by length because a span of length one can join a run in either
// direction.
bool DeleteSpanWithId::can_merge(const DeleteSpanWithId& b) const {
  const DeleteSpanWithId& a = *this;
  if (a.id_start.peer != b.id_start.peer) return false;
  Counter ac = a.id_start.counter, bc = b.id_start.counter;
  const DeleteSpan &as = a.span, &bs = b.span;
  bool a_one = as.len() == 1, b_one = bs.len() == 1;
  if (a_one && b_one) {
    // Going backward, `a` at pos 5 with counter 8 takes `b` at pos 4 with counter 7; merged, the
    // span has pos 5, signed_len -2 and starts at counter 7.
    return (as.pos == bs.pos && bc == sat_add(ac, 1)) || (as.pos == bs.pos + 1 && ac == sat_add(bc, 1));
  }
  if (a_one) {
    if (bs.is_forward()) return as.pos == bs.pos && bc == sat_add(ac, 1);
    return as.pos == bs.pos + 1 && ac == sat_add(bc, bs.len());
  }
  if (b_one) {
    if (as.is_forward()) return as.pos == bs.pos && bc == sat_add(ac, as.len());
    // signed_len is negative here: a span at pos 5 with signed_len -2 covers 5 and 4, so the next
    // deletion must be at 3.
    return as.pos + as.signed_len == bs.pos && ac == sat_add(bc, 1);
  }
  if (as.is_forward() != bs.is_forward()) return false;
  if (as.is_forward()) return as.pos == bs.pos && bc == sat_add(ac, as.len());
  return as.pos + as.signed_len == bs.pos && ac == sat_add(bc, bs.len());
}

// ---- ListOpContent --------------------------------------------------------------

std::uint64_t ListOpContent::atom_len() const {
  // Text counts in code points, not bytes. The generic case gives every alternative not named
  // above it a length of 1, so a new alternative that can be longer needs its own case here and in
  // slice.
  return std::visit(Overloaded{
                        [](const Insert& i) -> std::uint64_t { return i.slice.len(); },
                        [](const InsertText& t) -> std::uint64_t { return t.unicode_len; },
                        [](const Delete& d) -> std::uint64_t { return d.span.span.len(); },
                        [](const auto&) -> std::uint64_t { return 1; },
                    },
                    v_);
}

bool ListOpContent::can_merge(const ListOpContent& next) const {
  // Equal indices mean both hold the same alternative, so the get_if calls on `next` below do not
  // return null.
  if (v_.index() != next.v_.index()) return false;
  if (const auto* a = get_if<Insert>()) {
    const auto* b = next.get_if<Insert>();
    // The elements must be adjacent both in the list and in the range they are stored in.
    // Placeholders have no real storage position, so two of them need only adjacent list
    // positions.
    return a->pos + a->slice.len() == b->pos &&
           (a->slice.end == b->slice.start || (a->slice.is_placeholder() && b->slice.is_placeholder()));
  }
  if (const auto* a = get_if<InsertText>()) {
    const auto* b = next.get_if<InsertText>();
    // Four things must line up: the position in the text, the buffer, the byte range and the code
    // point range.
    return static_cast<std::uint32_t>(a->pos + a->unicode_len) == b->pos && a->slice.same_buffer(b->slice) &&
           a->slice.end() == b->slice.start() &&
           static_cast<std::uint32_t>(a->unicode_start + a->unicode_len) == b->unicode_start;
  }
  if (const auto* a = get_if<Delete>()) return a->span.can_merge(next.get_if<Delete>()->span);
  return false;
}

// Extends this content by `next`. Apart from the kind, the positions of inserts are not checked
// again, so callers ask can_merge first.
void ListOpContent::merge(const ListOpContent& next) {
  if (v_.index() != next.v_.index()) QUIB_UNREACHABLE();
  if (auto* a = get_if_mut<Insert>()) {
    const auto* b = next.get_if<Insert>();
    if (a->slice.is_placeholder()) {
      // Placeholder runs grow by length, since the end of `next` is not a continuation of this
      // one: runs of 3 and 2 end at start + 5.
      std::uint64_t end = static_cast<std::uint64_t>(a->slice.end) + b->slice.len();
      QUIB_ASSERT_MSG(end <= std::numeric_limits<std::uint32_t>::max(),
                      "merged placeholder run overflows 32 bits: {} + {}", a->slice.end, b->slice.len());
      a->slice.end = static_cast<std::uint32_t>(end);
    } else {
      a->slice.end = b->slice.end;
    }
    return;
  }
  if (auto* a = get_if_mut<InsertText>()) {
    const auto* b = next.get_if<InsertText>();
    a->slice.merge(b->slice);
    std::uint64_t len = static_cast<std::uint64_t>(a->unicode_len) + b->unicode_len;
    QUIB_ASSERT_MSG(len <= std::numeric_limits<std::uint32_t>::max(), "merged text insert overflows 32 bits");
    a->unicode_len = static_cast<std::uint32_t>(len);
    return;
  }
  if (auto* a = get_if_mut<Delete>()) {
    const auto* b = next.get_if<Delete>();
    // A forward run keeps its own first id; a backward run takes that of `next`, which is lower.
    a->span.id_start.counter = std::min(a->span.id_start.counter, b->span.id_start.counter);
    a->span.span.merge(b->span.span);
    return;
  }
  QUIB_UNREACHABLE();
}

ListOpContent ListOpContent::slice(std::uint64_t from, std::uint64_t to) const {
  return std::visit(
      Overloaded{
          [&](const Insert& i) -> ListOpContent {
            QUIB_ASSERT(from < to && to <= i.slice.len());
            Insert out = i;
            if (i.slice.is_placeholder()) {
              // A placeholder part begins at kPlaceholderStart again, whatever `from` is, so that
              // only its length carries meaning.
              out.slice = SliceRange{SliceRange::kPlaceholderStart,
                                     static_cast<std::uint32_t>(SliceRange::kPlaceholderStart + (to - from))};
            } else {
              // A range 10..15 inserted at pos 3 and sliced 1..4 becomes 11..14 at pos 4.
              out.slice = SliceRange{static_cast<std::uint32_t>(i.slice.start + from),
                                     static_cast<std::uint32_t>(i.slice.start + to)};
            }
            out.pos = i.pos + from;
            return out;
          },
          [&](const InsertText& t) -> ListOpContent {
            QUIB_ASSERT(from < to && to <= t.unicode_len);
            auto bytes = t.slice.bytes();
            // Offsets arrive in code points while the buffer is cut by bytes, so both ends are
            // converted by walking the text.
            std::uint32_t b0 = utf8_offset(bytes, from), b1 = utf8_offset(bytes, to);
            InsertText out;
            out.slice = t.slice.slice(b0, b1);
            out.unicode_start = static_cast<std::uint32_t>(t.unicode_start + from);
            out.unicode_len = static_cast<std::uint32_t>(to - from);
            out.pos = static_cast<std::uint32_t>(t.pos + from);
            return out;
          },
          [&](const Delete& d) -> ListOpContent {
            const DeleteSpan& s = d.span.span;
            QUIB_ASSERT(from < to && to <= s.len());
            Delete out = d;
            if (s.is_forward()) {
              // `pos` stays as it is: once the first `from` elements are gone, the rest of a
              // forward deletion begins at the same position.
              out.span.id_start.counter = sat_add(d.span.id_start.counter, from);
              out.span.span.signed_len = static_cast<std::int64_t>(to - from);
            } else {
              // Ids run against positions in a backward span, so the part's lowest id is counted
              // from the far end. With pos 9, signed_len -5 and first counter 20, slice(1, 3)
              // gives counter 20 + 5 - 3 = 22, pos 8 and signed_len -2: positions 8 and 7, ids 23
              // and 22.
              out.span.id_start.counter = sat_add(d.span.id_start.counter, s.len() - to);
              out.span.span.pos = s.pos - static_cast<std::int64_t>(from);
              out.span.span.signed_len = static_cast<std::int64_t>(from) - static_cast<std::int64_t>(to);
            }
            return out;
          },
          [&](const auto& other) -> ListOpContent {
            // These contents are a single atom, so the whole is the only part there is.
            if (!(from == 0 && to == 1)) fatal("assertion failed: from == 0 && to == 1");
            return other;
          },
      },
      v_);
}

// ---- TreeOp ---------------------------------------------------------------------

TreeID TreeOp::target() const {
  return std::visit([](const auto& v) { return v.target; }, v_);
}

std::optional<TreeID> TreeOp::parent() const {
  if (const auto* c = get_if<Create>()) return c->parent;
  if (const auto* m = get_if<Move>()) return m->parent;
  // A deletion reports the delete root as its parent, so callers can treat it as a move to there.
  return TreeID::delete_root();
}

// Points into this op, so the result is valid only as long as the op is alive and unchanged; null
// for a deletion, which has no position.
const FractionalIndex* TreeOp::position() const {
  if (const auto* c = get_if<Create>()) return &c->position;
  if (const auto* m = get_if<Move>()) return &m->position;
  return nullptr;
}

// ---- OpContent and Op -----------------------------------------------------------

std::uint64_t OpContent::atom_len() const {
  if (const auto* l = as_list()) return l->atom_len();
  return 1;
}

OpContent OpContent::slice(std::uint64_t from, std::uint64_t to) const {
  if (const auto* l = as_list()) return l->slice(from, to);
  if (!(from == 0 && to == 1)) fatal("assertion failed: from == 0 && to == 1");
  return *this;
}

Counter Op::atom_len() const {
  std::uint64_t len = content.atom_len();
  // Checked before the cast, which would otherwise cut off the high bits without notice.
  QUIB_ASSERT_MSG(len <= static_cast<std::uint64_t>(kCounterMax), "op atom length {} does not fit a counter", len);
  return static_cast<Counter>(len);
}

bool Op::can_merge(const Op& next) const {
  // Adjacent contents are not enough: the ops must also act on the same container and have
  // consecutive counters, or the merged op would cover ids that belong to neither.
  if (container != next.container || ctr_end() != next.counter) return false;
  const auto* a = content.as_list();
  const auto* b = next.content.as_list();
  return a && b && a->can_merge(*b);
}

Op Op::slice(std::uint64_t from, std::uint64_t to) const {
  QUIB_ASSERT_MSG(from < to, "{} should be greater than {}", to, from);
  if (to > static_cast<std::uint64_t>(atom_len())) fatal("assertion failed: to <= self.atom_len()");
  // The counter moves with the cut: slice(2, 4) of an op at counter 7 starts at counter 9 and has
  // length 2.
  return Op(content.slice(from, to), wrapping_add(counter, static_cast<std::int64_t>(from)), container);
}

// ---- Text forms -----------------------------------------------------------------

void debug_fmt(DebugOut& out, const SliceRange& r) {
  DebugTuple(out, "SliceRange").field(DebugRaw{fmt::format("{}..{}", r.start, r.end)}).finish();
}

void debug_fmt(DebugOut& out, const TextStyleInfo& info) {
  DebugStruct(out, "TextStyleInfo")
      .field("data", fmt::format("{:#010b}", info.data))
      .field("expand_before", info.expand_before())
      .field("expand_after", info.expand_after())
      .finish();
}

void debug_fmt(DebugOut& out, const DeleteSpan& s) {
  DebugStruct(out, "DeleteSpan").field("pos", s.pos).field("signed_len", s.signed_len).finish();
}

void debug_fmt(DebugOut& out, const DeleteSpanWithId& s) {
  DebugStruct(out, "DeleteSpanWithId").field("id_start", s.id_start).field("span", s.span).finish();
}

void debug_fmt(DebugOut& out, const ListOpContent& c) {
  using L = ListOpContent;
  // There is no generic case here, so an alternative added to the variant does not compile until
  // it is given a text form.
  std::visit(Overloaded{
                 [&](const L::Insert& i) { DebugStruct(out, "Insert").field("slice", i.slice).field("pos", i.pos).finish(); },
                 [&](const L::InsertText& t) {
                   DebugStruct(out, "InsertText")
                       .field("slice", DebugRaw{t.slice.debug_string()})
                       .field("unicode_start", t.unicode_start)
                       .field("unicode_len", t.unicode_len)
                       .field("pos", t.pos)
                       .finish();
                 },
                 [&](const L::Delete& d) { DebugTuple(out, "Delete").field(d.span).finish(); },
                 [&](const L::Move& m) {
                   DebugStruct(out, "Move").field("from", m.from).field("elem_id", m.elem_id).field("to", m.to).finish();
                 },
                 [&](const L::Set& s) {
                   DebugStruct(out, "Set").field("elem_id", s.elem_id).field("value", s.value).finish();
                 },
                 [&](const L::StyleStart& s) {
                   DebugStruct(out, "StyleStart")
                       .field("start", s.start)
                       .field("end", s.end)
                       .field("key", s.key)
                       .field("value", s.value)
                       .field("info", s.info)
                       .finish();
                 },
                 [&](const L::StyleEnd&) { out.write("StyleEnd"); },
             },
             c.variant());
}

void debug_fmt(DebugOut& out, const MapSet& m) {
  DebugStruct(out, "MapSet").field("key", m.key).field("value", m.value).finish();
}

void debug_fmt(DebugOut& out, const TreeOp& t) {
  std::visit(Overloaded{
                 [&](const TreeOp::Create& c) {
                   DebugStruct(out, "Create")
                       .field("target", c.target)
                       .field("parent", c.parent)
                       .field("position", DebugRaw{c.position.debug_string()})
                       .finish();
                 },
                 [&](const TreeOp::Move& m) {
                   DebugStruct(out, "Move")
                       .field("target", m.target)
                       .field("parent", m.parent)
                       .field("position", DebugRaw{m.position.debug_string()})
                       .finish();
                 },
                 [&](const TreeOp::Delete& d) { DebugStruct(out, "Delete").field("target", d.target).finish(); },
             },
             t.variant());
}

void debug_fmt(DebugOut& out, const OpContent& c) {
  if (const auto* l = c.as_list()) {
    DebugTuple(out, "List").field(*l).finish();
  } else if (const auto* m = c.as_map()) {
    DebugTuple(out, "Map").field(*m).finish();
  } else if (const auto* t = c.as_tree()) {
    DebugTuple(out, "Tree").field(*t).finish();
  } else {
    // The last kind left after list, map and tree, so the pointer is used without a test. Its
    // value is printed only as `..`.
    const auto* u = c.as_unknown();
    DebugStruct(out, "Unknown").field("prop", u->prop).field("value", DebugRaw{".."}).finish();
  }
}

void debug_fmt(DebugOut& out, const Op& op) {
  DebugStruct(out, "Op").field("content", op.content).field("counter", op.counter).field("container", op.container).finish();
}

}  // namespace quib
