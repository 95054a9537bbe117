#pragma once
// Changes that arrived before the ops they depend on. Each waits under the
// first op it is missing and is released when that op arrives (see
// OpLog::apply_pending_changes).

#include <cstddef>
#include <map>
#include <unordered_map>
#include <vector>

#include "engine/change/change.h"
#include "engine/common/id.h"

namespace quib {

// Per peer, the counter ranges of the changes an import applied.
using AppliedSpans = std::unordered_map<PeerID, CounterSpan>;

// Widens the span of `peer` to cover [start, end).
void widen_applied_span(AppliedSpans& spans, PeerID peer, Counter start, Counter end);

class PendingChanges {
 public:
  // Files `change` under the op it waits for; lists keep insertion order.
  void file(ID missing, Change change);

  // Takes out, in ascending counter order, every list filed under (peer, k)
  // with k <= counter.
  std::vector<std::vector<Change>> take_up_to(ID id);

  bool empty() const { return by_peer_.empty(); }
  // The number of waiting changes.
  std::size_t size() const;
  // Every waiting change as (the op it waits for, change), for inspection.
  std::vector<std::pair<ID, const Change*>> entries() const;

 private:
  std::unordered_map<PeerID, std::map<Counter, std::vector<Change>>> by_peer_;
};

}  // namespace quib
