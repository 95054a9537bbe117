/*
 * Places a change against a version by comparing half-open counter ranges: its exclusive end
 * drives the readiness test, and the other functions move frontiers past it, count missing ops or
 * cut a list at a counter.
 */
#include "engine/oplog/version_ops.h"

#include <algorithm>
#include <limits>

namespace quib {
namespace {

Counter saturate(std::int64_t v) {
  if (v > std::numeric_limits<Counter>::max()) return std::numeric_limits<Counter>::max();
  if (v < std::numeric_limits<Counter>::min()) return std::numeric_limits<Counter>::min();
  return static_cast<Counter>(v);
}

}  // namespace

// With heads {A5, B3}, deps {A5} and last op A9 the result is {B3, A9}, since B3 is concurrent
// with the change and has to stay a head.
void update_on_new_change(Frontiers& f, ID last, const Frontiers& deps) {
  if (f.size() <= 8 && f == deps) {
    f = Frontiers(last);
    return;
  }
  for (ID d : ids_of(deps)) f.remove(d);
  f.push(last);
}

std::uint64_t count_ops_beyond(const VersionVector& a, const VersionVector& b) {
  std::uint64_t total = 0;
  for (auto [peer, counter] : a) {
    Counter other = end_of(b, peer);
    // Widened before subtracting, so the difference cannot overflow Counter.
    if (other < counter) total += static_cast<std::uint64_t>(static_cast<std::int64_t>(counter) - other);
  }
  return total;
}

Counter change_end(const Change& change) {
  return saturate(static_cast<std::int64_t>(change.id.counter) + static_cast<std::int64_t>(change.atom_len()));
}

ID change_last_id(const Change& change) {
  return ID{change.id.peer, saturate(static_cast<std::int64_t>(change_end(change)) - 1)};
}

ChangeReadiness check_change_readiness(const VersionVector& vv, const Change& change) {
  Counter have = end_of(vv, change.id.peer);
  if (have >= change_end(change)) return ChangeCovered{};
  // A change held in part, such as ops 3..8 when `have` is 5, passes this test and the one above,
  // so its deps alone decide.
  if (have < change.id.counter) return ChangeWaiting{ID{change.id.peer, static_cast<Counter>(change.id.counter - 1)}};
  for (ID dep : ids_of(change.deps))
    if (!(dep.counter < end_of(vv, dep.peer))) return ChangeWaiting{dep};
  return ChangeReady{};
}

void trim_changes_before(std::vector<Change>& changes, Counter start) {
  std::vector<Change> kept;
  kept.reserve(changes.size());
  for (Change& change : changes) {
    if (change.id.counter >= start) {
      kept.push_back(std::move(change));
      continue;
    }
    std::size_t n = change.atom_len();
    if (static_cast<std::int64_t>(change.id.counter) + static_cast<std::int64_t>(n) <= start) continue;
    // A change at 10 with 6 ops and `start` 12 becomes slice(2, 6), which keeps ops 12 to 15; with
    // `start` 16 it was dropped above.
    kept.push_back(change.slice(static_cast<std::size_t>(start - change.id.counter), n));
  }
  changes = std::move(kept);
}

}  // namespace quib
