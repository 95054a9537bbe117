// What an import reports: the version ranges it added and those it left
// waiting.
#pragma once

#include <optional>
#include <unordered_map>

#include "engine/common/id.h"

namespace quib {

// Per peer, a counter range [start, end). Merging keeps the smaller start
// and the larger end (widen_applied_span).
using VersionRange = std::unordered_map<PeerID, CounterSpan>;

// The result of an import: the ranges it added to the op log, and the ranges
// of the changes it left waiting for missing dependencies (none when no
// change waits).
struct ImportStatus {
  VersionRange success;
  std::optional<VersionRange> pending;
};

}  // namespace quib
