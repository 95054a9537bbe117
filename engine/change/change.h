// Change records: the unit of history.
//
// A change is a run of ops by one peer with consecutive counters, made by one
// commit (or several merged), with its direct causal dependencies, the
// Lamport time and counter of its first op, a wall-clock timestamp and an
// optional commit message. The op at counter id.counter + k has Lamport time
// lamport + k. Slicing and merging preconditions are the callers' duty; a
// breach stops the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/common/debug.h"
#include "engine/common/id.h"
#include "engine/change/op.h"
#include "engine/version/version.h"

namespace quib {

// The ops of a change, in counter order without gaps. One op is held inline;
// a second moves them to the heap.
class OpList {
 public:
  OpList() = default;

  std::size_t size() const { return heap_.empty() ? (one_ ? 1 : 0) : heap_.size(); }
  bool empty() const { return size() == 0; }
  std::span<const Op> ops() const {
    if (!heap_.empty()) return heap_;
    if (one_) return {&*one_, 1};
    return {};
  }
  std::span<Op> ops_mut() {
    if (!heap_.empty()) return heap_;
    if (one_) return {&*one_, 1};
    return {};
  }
  const Op& operator[](std::size_t i) const { return ops()[i]; }
  const Op& front() const { return ops().front(); }
  const Op& back() const { return ops().back(); }
  Op& back_mut() { return ops_mut().back(); }
  auto begin() const { return ops().begin(); }
  auto end() const { return ops().end(); }

  void push_back(Op&& op);
  void push_back(const Op& op) { push_back(Op(op)); }
  // Whether the list lives on the heap (for tests of the representation).
  bool on_heap() const { return !heap_.empty(); }

 private:
  std::optional<Op> one_;
  std::vector<Op> heap_;
};

// Appends `op` to `ops`, merging it into the last op when that op
// continues into it (Op::can_merge); true when merged.
bool push_merged(OpList& ops, Op&& op);
// The same for an op the caller keeps: it is copied in only when it does not
// merge.
bool push_merged_copy(OpList& ops, const Op& op);

// The largest magnitude of a change's timestamp. Stored blocks hold the
// timestamps of their changes as deltas of deltas, which fit in 64 bits for
// any two values within it; a block with a timestamp beyond it does not
// decode, and a commit is refused one.
inline constexpr std::int64_t kMaxTimestampMagnitude = std::int64_t{1} << 60;
constexpr bool timestamp_in_range(std::int64_t t) {
  return t <= kMaxTimestampMagnitude && t >= -kMaxTimestampMagnitude;
}

struct Change {
  OpList ops;
  Frontiers deps;
  ID id;
  Lamport lamport = 0;
  std::int64_t timestamp = 0;  // seconds
  std::shared_ptr<const std::string> commit_msg;

  // Counters covered: from the first op's counter to the end of the last;
  // 0 without ops.
  Counter atom_len() const;
  // The first counter past the change.
  Counter ctr_end() const { return wrapping_add(id.counter, atom_len()); }
  ID id_last() const { return id.inc(atom_len() - 1); }
  IdSpan id_span() const { return IdSpan(id.peer, id.counter, ctr_end()); }
  IdFull id_full() const { return IdFull(id.peer, lamport, id.counter); }
  // The Lamport time past the last op.
  Lamport lamport_end() const { return lamport + static_cast<Lamport>(atom_len()); }

  // Appends `op`, merging it into the last op when that op continues into
  // it; true when merged.
  bool push_op(Op&& op);
  bool push_op(const Op& op) { return push_op(Op(op)); }
  // Whether `next` can be folded into this change: same peer, continuing
  // counter, a single dependency on this peer, at most `merge_interval`
  // seconds later (an earlier next passes), equal commit messages.
  bool can_merge_next(const Change& next, std::int64_t merge_interval) const;
  // The part for counter offsets from..to (relative to id.counter).
  // Requires: from < to <= atom_len().
  Change slice(std::uint64_t from, std::uint64_t to) const;
};

// The summary of a change that the commit path builds.
struct ChangeMeta {
  Lamport lamport = 0;
  ID id;
  std::int64_t timestamp = 0;
  std::shared_ptr<const std::string> message;
  Frontiers deps;
  std::uint64_t len = 0;

  static ChangeMeta from_change(const Change& change);
};

void debug_fmt(DebugOut& out, const Change& c);

}  // namespace quib

QUIB_FMT_DEBUG(quib::Change);
