/*
 * Builds, composes and prints list deltas, which edit a sequence by walking it from the front.
 * Appending goes through push, which folds an item into the end of the delta where it can and
 * keeps an insert ahead of a trailing delete. Composing moves both deltas into cursors, cuts their
 * front items to equal lengths and appends what each pair amounts to, leaning on push for the
 * merging. The debug printers at the end only read the records.
 */
#include "engine/diff/seq_delta.h"

#include <algorithm>
#include <limits>

#include "engine/common/assert.h"

namespace quib {

std::uint64_t SliceWithId::len() const {
  if (const SliceRange* r = range()) return r->len();
  return 1;
}

// Length in atoms: what a retain or delete covers of the old sequence, or what an insert adds to
// the new one.
std::uint64_t SeqDeltaItem::len() const {
  return std::visit(
      [](const auto& c) -> std::uint64_t {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, Retain>) {
          return c.retain;
        } else if constexpr (std::is_same_v<C, Delete>) {
          return c.del;
        } else {
          return c.insert.len();
        }
      },
      v_);
}

namespace {

// Whether `next` continues the range insert `last`: same peer, ids and
// range positions following on.
bool can_merge_inserts(const SliceWithId& last, const SliceWithId& next) {
  const SliceRange* a = last.range();
  const SliceRange* b = next.range();
  // A single value never merges, even when the ids follow on, because only a range can be extended
  // in place.
  if (!a || !b || last.id.peer != next.id.peer) return false;
  std::uint64_t n = last.len();
  // The sums are formed in 64 bits so that they cannot wrap into a false match. A run at counter
  // 10, lamport 20 with range [4, 7) is continued only by counter 13, lamport 23 and a range
  // starting at 7.
  return static_cast<std::int64_t>(next.id.counter) == static_cast<std::int64_t>(last.id.counter) + static_cast<std::int64_t>(n) &&
         static_cast<std::uint64_t>(next.id.lamport) == static_cast<std::uint64_t>(last.id.lamport) + n &&
         b->start == a->end;
}

bool try_merge_insert(SeqDeltaItem& into, const SliceWithId& next) {
  auto* ins = into.get_if_mut<SeqDeltaItem::Insert>();
  if (!ins || !can_merge_inserts(ins->insert, next)) return false;
  // Only the end moves: the start and id describe the first element, and the ids of later ones
  // follow by offset.
  std::get<SliceRange>(ins->insert.values).end = next.range()->end;
  return true;
}

// Takes the first n atoms off `item`, which keeps the rest.
// Requires: 0 < n < item.len().
SeqDeltaItem split_front(SeqDeltaItem& item, std::uint64_t n) {
  if (auto* r = item.get_if_mut<SeqDeltaItem::Retain>()) {
    r->retain -= n;
    return SeqDeltaItem::retain(n);
  }
  if (auto* d = item.get_if_mut<SeqDeltaItem::Delete>()) {
    d->del -= n;
    return SeqDeltaItem::del(n);
  }
  SliceWithId& s = item.get_if_mut<SeqDeltaItem::Insert>()->insert;
  SliceRange* range = std::get_if<SliceRange>(&s.values);
  // A single value has length 1, so no n meets the precondition and this branch is reached only by
  // breaking it.
  if (!range) QUIB_PANIC("not implemented");
  std::uint32_t k = static_cast<std::uint32_t>(n);
  SliceWithId piece{SliceRange{range->start, range->start + k}, std::nullopt, s.id};
  // A placeholder stands for a length only, so the rest keeps its start and loses k from its end:
  // 5 atoms from s, cut at 2, become [s, s+2) and [s, s+3). A real range must advance its start
  // instead, to go on naming the right values.
  if (range->is_placeholder()) {
    std::uint32_t rest = range->len() - k;
    range->end = range->start + rest;
  } else {
    range->start += k;
  }
  // The rest now begins k elements later, so its id must advance as well; the piece copied the old
  // id above.
  s.id = s.id.inc(static_cast<std::int32_t>(k));
  return SeqDeltaItem::insert(std::move(piece));
}

// Consumes a delta's items from the front; past the end it acts as an
// endless retain.
class Cursor {
 public:
  // Stored back to front so that taking the next item is a cheap pop_back.
  explicit Cursor(std::vector<SeqDeltaItem> items) : rev_(std::move(items)) { std::reverse(rev_.begin(), rev_.end()); }

  bool done() const { return rev_.empty(); }
  SeqDeltaItem& peek() { return rev_.back(); }
  // The maximum stands for the endless retain, so the other side's finite length wins the
  // comparison in compose.
  std::uint64_t peek_len() const { return rev_.empty() ? std::numeric_limits<std::uint64_t>::max() : rev_.back().len(); }
  // Requires !done(), as does peek.
  SeqDeltaItem take_whole() {
    SeqDeltaItem item = std::move(rev_.back());
    rev_.pop_back();
    return item;
  }
  // The first n atoms of the next item (a retain when exhausted).
  SeqDeltaItem take(std::uint64_t n) {
    if (rev_.empty()) return SeqDeltaItem::retain(n);
    // May return fewer than n atoms, since an item is never joined with the one after it; compose
    // asks for no more than the front item holds.
    if (rev_.back().len() <= n) return take_whole();
    return split_front(rev_.back(), n);
  }
  std::vector<SeqDeltaItem>& reversed_rest() { return rev_; }

 private:
  std::vector<SeqDeltaItem> rev_;
};

}  // namespace

bool ListRawDiff::push(SeqDeltaItem item) {
  if (vec.empty()) {
    vec.push_back(std::move(item));
    return false;
  }
  SeqDeltaItem& last = vec.back();
  if (auto* d = item.get_if<SeqDeltaItem::Delete>()) {
    if (auto* ld = last.get_if_mut<SeqDeltaItem::Delete>()) {
      ld->del += d->del;
      return true;
    }
  } else if (auto* ins = item.get_if<SeqDeltaItem::Insert>()) {
    // An insert and a delete at the same spot give the same result in either order, so the insert
    // goes first. The delete then stays last, where a following delete can still merge with it.
    if (last.is<SeqDeltaItem::Delete>()) {
      if (vec.size() == 1) {
        vec.insert(vec.begin(), std::move(item));
        return true;
      }
      SeqDeltaItem& before = vec[vec.size() - 2];
      // The item in front of the delete may be a range this insert continues: [Insert, Delete 2]
      // then grows its insert and keeps two items.
      if (try_merge_insert(before, ins->insert)) return true;
      bool after_insert = before.is<SeqDeltaItem::Insert>();
      vec.insert(vec.end() - 1, std::move(item));
      return !after_insert;
    }
    if (try_merge_insert(last, ins->insert)) return true;
  } else if (auto* r = item.get_if<SeqDeltaItem::Retain>()) {
    if (auto* lr = last.get_if_mut<SeqDeltaItem::Retain>()) {
      lr->retain += r->retain;
      return true;
    }
  }
  vec.push_back(std::move(item));
  return false;
}

// Walks both deltas in step over the sequence that `a` produces and `b` consumes. For a = [Retain
// 2, Insert 3] and b = [Retain 3, Delete 1], the retain and the first inserted atom pass, the
// second atom is dropped and the third passes, giving [Retain 2, Insert 1, Insert 1].
ListRawDiff ListRawDiff::compose(ListRawDiff a, ListRawDiff b) {
  ListRawDiff out;
  Cursor ca(std::move(a.vec));
  Cursor cb(std::move(b.vec));

  // Inserts of `a` that a leading retain of `b` passes over stay as they are.
  if (!ca.done() && !cb.done()) {
    if (auto* r = cb.peek().get_if_mut<SeqDeltaItem::Retain>()) {
      std::uint64_t remaining = r->retain;
      // An insert longer than what remains is left for the main loop to split. With inserts of 3
      // and 2 under a retain of 4, the first passes whole and the retain shrinks to 1.
      while (!ca.done() && ca.peek().is<SeqDeltaItem::Insert>() && ca.peek_len() <= remaining) {
        remaining -= ca.peek_len();
        out.vec.push_back(ca.take_whole());
      }
      if (remaining == 0) {
        cb.take_whole();
      } else {
        r->retain = remaining;
      }
    }
  }

  while (!ca.done() || !cb.done()) {
    // Inserts of `b` consume nothing of `a`, so they go out before any lengths are matched.
    if (!cb.done() && cb.peek().is<SeqDeltaItem::Insert>()) {
      out.push(cb.take_whole());
      continue;
    }
    // `b` never sees what `a` deleted, so these deletes pass through without using up any of `b`.
    if (!ca.done() && ca.peek().is<SeqDeltaItem::Delete>()) {
      out.push(ca.take_whole());
      continue;
    }
    std::uint64_t la = ca.peek_len();
    std::uint64_t lb = cb.peek_len();
    // Both sides give up the shorter length, so pa and pb cover the same atoms. At least one
    // cursor still has items, so that length is finite.
    SeqDeltaItem pa = la <= lb ? ca.take(la) : ca.take(lb);
    SeqDeltaItem pb = la <= lb ? cb.take(la) : cb.take(lb);
    if (pb.is<SeqDeltaItem::Retain>()) {
      bool merged = out.push(std::move(pa));
      if (cb.done() && !merged) {
        // Nothing of `b` is left to act on the rest of `a`.
        std::vector<SeqDeltaItem>& rest = ca.reversed_rest();
        // The first leftover may still combine with the end of `out`, so it goes through push; the
        // ones behind it are appended as they stand.
        if (!rest.empty()) {
          out.push(std::move(rest.back()));
          rest.pop_back();
          for (auto it = rest.rbegin(); it != rest.rend(); ++it) out.vec.push_back(std::move(*it));
          rest.clear();
        }
        break;
      }
    } else if (pa.is<SeqDeltaItem::Retain>()) {
      // Atoms that `a` kept and `b` deletes belong to the old sequence, so the delete has to
      // survive.
      out.push(SeqDeltaItem::del(pa.len()));
    }
    // An insert of `a` that `b` deletes vanishes with the delete.
  }

  while (!out.vec.empty() && out.vec.back().is<SeqDeltaItem::Retain>()) out.vec.pop_back();
  // Trailing retains change nothing and are gone by now, so an insert fully deleted by `b` leaves
  // an empty delta.
  return out;
}

namespace {
// Items carry no attributes; this fills the attributes field in the debug output.
struct Unit {};
void debug_fmt(DebugOut& out, Unit) { out.write("()"); }
// The run's content as Left(range) or Right(value).
struct Values {
  // A reference, so the wrapper must not outlive the run it prints.
  const std::variant<SliceRange, QuibValue>& v;
};
void debug_fmt(DebugOut& out, const Values& values) {
  if (const SliceRange* r = std::get_if<SliceRange>(&values.v)) {
    DebugTuple(out, "Left").field(*r).finish();
  } else {
    DebugTuple(out, "Right").field(std::get<QuibValue>(values.v)).finish();
  }
}
}  // namespace

void debug_fmt(DebugOut& out, const SliceWithId& s) {
  DebugStruct(out, "SliceWithId").field("values", Values{s.values}).field("elem_id", s.elem_id).field("id", s.id).finish();
}

void debug_fmt(DebugOut& out, const SeqDeltaItem& item) {
  std::visit(
      [&](const auto& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, SeqDeltaItem::Retain>) {
          DebugStruct(out, "Retain").field("retain", c.retain).field("attributes", Unit{}).finish();
        } else if constexpr (std::is_same_v<C, SeqDeltaItem::Insert>) {
          DebugStruct(out, "Insert").field("insert", c.insert).field("attributes", Unit{}).finish();
        } else {
          DebugStruct(out, "Delete").field("delete", c.del).field("attributes", Unit{}).finish();
        }
      },
      item.variant());
}

void debug_fmt(DebugOut& out, const ListRawDiff& d) { DebugStruct(out, "Delta").field("vec", d.vec).finish(); }

}  // namespace quib
