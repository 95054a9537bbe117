/*
 * Appends ops to a list, tests whether two changes can be folded, cuts a change into parts, and
 * builds its summary and debug text. A new op is first offered to the last op of the list and
 * becomes an entry of its own only when that one cannot absorb it. Lengths and slices are worked
 * out from op counters, so they rely on the ops staying in counter order without gaps.
 */
#include "engine/change/change.h"

#include <algorithm>

#include "engine/common/assert.h"

namespace quib {

void OpList::push_back(Op&& op) {
  if (heap_.empty() && !one_) {
    one_.emplace(std::move(op));
    return;
  }
  if (heap_.empty()) {
    // The inline op moves first, which keeps counter order, and one_ is then cleared so that an op
    // is never held in both places.
    heap_.reserve(4);
    heap_.push_back(std::move(*one_));
    one_.reset();
  }
  heap_.push_back(std::move(op));
}

Counter Change::atom_len() const {
  if (ops.empty()) return 0;
  // Only the two ends are read: ops at counters 5 (length 3) and 8 (length 2) give 8 + 2 - 5 = 5.
  // The sum is 64-bit so that it cannot wrap before the range check.
  std::int64_t len = static_cast<std::int64_t>(ops.back().counter) + ops.back().atom_len() - ops.front().counter;
  QUIB_ASSERT_MSG(len >= 0 && len <= kCounterMax, "change {} spans {} counters", id, len);
  return static_cast<Counter>(len);
}

bool Change::push_op(Op&& op) { return push_merged(ops, std::move(op)); }

namespace {

// Merges `op` into the last op of `ops` when that op continues into it.
bool merge_into_last(OpList& ops, const Op& op) {
  if (ops.empty() || !ops.back().can_merge(op)) return false;
  // can_merge is true only for two list ops, so as_list() on the new op is not null either.
  ListOpContent* last = ops.back_mut().content.as_list_mut();
  if (!last) QUIB_UNREACHABLE();
  last->merge(*op.content.as_list());
  return true;
}

}  // namespace

bool push_merged(OpList& ops, Op&& op) {
  // The attempt only reads `op`, so it is still whole when it has to be moved in.
  if (merge_into_last(ops, op)) return true;
  ops.push_back(std::move(op));
  return false;
}

bool push_merged_copy(OpList& ops, const Op& op) {
  if (merge_into_last(ops, op)) return true;
  ops.push_back(Op(op));
  return false;
}

bool Change::can_merge_next(const Change& next, std::int64_t merge_interval) const {
  if (next.id.peer != id.peer) return false;
  if (static_cast<std::int64_t>(next.id.counter) != static_cast<std::int64_t>(id.counter) + atom_len()) return false;
  auto dep = next.deps.as_single();
  // A change records dependencies for its first op only, so folding would lose one on another
  // peer.
  if (!dep || dep->peer != id.peer) return false;
  std::int64_t gap;
  // A gap that overflows is either far in the future (refuse) or far in the
  // past (an earlier next passes).
  if (__builtin_sub_overflow(next.timestamp, timestamp, &gap)) {
    if (next.timestamp > timestamp) return false;
  } else if (gap > merge_interval) {
    return false;
  }
  if (static_cast<bool>(commit_msg) != static_cast<bool>(next.commit_msg)) return false;
  return !commit_msg || commit_msg == next.commit_msg || *commit_msg == *next.commit_msg;
}

Change Change::slice(std::uint64_t from, std::uint64_t to) const {
  if (!(from < to)) fatal("assertion failed: from < to");
  if (!(to <= static_cast<std::uint64_t>(atom_len()))) fatal("assertion failed: to <= self.atom_len()");
  std::int64_t start = static_cast<std::int64_t>(id.counter) + static_cast<std::int64_t>(from);
  std::int64_t end = static_cast<std::int64_t>(id.counter) + static_cast<std::int64_t>(to);

  std::span<const Op> all = ops.ops();
  std::size_t first = 0;
  if (all.size() >= 8) {
    // Op ends rise along the list, so a binary search finds the first op ending past `start`.
    // Shorter lists are scanned from the front, where the loop skips the earlier ops.
    auto it = std::partition_point(all.begin(), all.end(), [&](const Op& op) {
      return static_cast<std::int64_t>(op.counter) + op.atom_len() <= start;
    });
    first = static_cast<std::size_t>(it - all.begin());
  }

  Change out;
  for (std::size_t i = first; i < all.size() && all[i].counter < end; ++i) {
    const Op& op = all[i];
    std::int64_t op_end = static_cast<std::int64_t>(op.counter) + op.atom_len();
    if (op_end <= start) continue;
    std::int64_t len = op.atom_len();
    // With id.counter 10 and ops covering 10..13 and 13..17, slice(2, 5) wants counters 12..15:
    // the first op gives its offsets 2..3, the second 0..2.
    std::int64_t s = std::clamp<std::int64_t>(start - op.counter, 0, len);
    std::int64_t e = std::clamp<std::int64_t>(end - op.counter, 0, len);
    QUIB_ASSERT(s != e);
    out.ops.push_back(op.slice(static_cast<std::uint64_t>(s), static_cast<std::uint64_t>(e)));
  }
  QUIB_ASSERT(!out.ops.empty());
  QUIB_ASSERT(out.ops.front().counter == start);
  QUIB_ASSERT(static_cast<std::int64_t>(out.ops.back().counter) + out.ops.back().atom_len() == end);

  // A part that starts inside the change depends on the op just before it, by the same peer; a
  // part from offset 0 keeps the original dependencies.
  out.deps = from > 0 ? Frontiers(ID(id.peer, static_cast<Counter>(start - 1))) : deps;
  out.id = ID(id.peer, static_cast<Counter>(start));
  out.lamport = lamport + static_cast<Lamport>(from);
  out.timestamp = timestamp;
  out.commit_msg = commit_msg;
  return out;
}

ChangeMeta ChangeMeta::from_change(const Change& change) {
  ChangeMeta m;
  m.lamport = change.lamport;
  m.id = change.id;
  m.timestamp = change.timestamp;
  m.message = change.commit_msg;
  m.deps = change.deps;
  m.len = static_cast<std::uint64_t>(change.atom_len());
  return m;
}

void debug_fmt(DebugOut& out, const Change& c) {
  std::vector<Op> ops(c.ops.begin(), c.ops.end());
  DebugStruct(out, "Change")
      .field("ops", ops)
      .field("deps", c.deps)
      .field("id", c.id)
      .field("lamport", c.lamport)
      .field("timestamp", c.timestamp)
      .field("commit_msg", c.commit_msg ? std::optional<std::string>(*c.commit_msg) : std::nullopt)
      .finish();
}

}  // namespace quib
