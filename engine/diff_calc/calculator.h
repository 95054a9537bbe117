// What the diff calculator hands each per-container calculator, and the
// interface every calculator kind provides.
//
// The driver (diff_calc.h) calls, per computation and per container that has
// ops between the two versions:
//   start_tracking(ctx, common ancestor, mode)    once, at the container's first op
//   apply_change(ctx, op, before)                 for each of its ops, in causal order
//   calculate_diff(ctx, idx, info, on_new)        once all ops are in
//   finish_this_round()                           right after calculate_diff
//
// A calculator that replays ops into a sequence tracker declares
//   static constexpr bool kTracksSequence = true;
// It is then started at a version that every op it is fed was made on top
// of, which can lie below the common ancestor, and is also fed the ops from
// there up to the ancestor (marked in_ancestor). Other calculators are
// started at the ancestor and see only the ops above it.
//
// A calculator whose ops name positions (lists, movable lists, text) checks
// them against its sequence and fails with OutOfBound, or with
// DecodeDataCorruptionError for an op that cannot belong to its kind: ops
// come from files and peers, and the document refuses such an import whole.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

#include "engine/shared_arena/shared_arena.h"
#include "engine/change/change.h"
#include "engine/common/container_id.h"
#include "engine/common/container_idx.h"
#include "engine/common/error.h"
#include "engine/common/state_diff.h"
#include "engine/oplog/dag.h"
#include "engine/version/version.h"

namespace quib {

class OpLog;
class ContainerHistoryCache;

// One op as a container calculator receives it.
struct ChangeOp {
  const Op* op = nullptr;
  PeerID peer = 0;
  Lamport lamport = 0;  // of the op's first atom
  std::int64_t timestamp = 0;
  std::uint32_t start = 0;  // atoms [start, end) of the op are in the range
  std::uint32_t end = 0;
  // The op is in both versions' common ancestor: it only places a sequence
  // tracker (see kTracksSequence below) and changes no result.
  bool in_ancestor = false;
};

struct DiffCalcVersionInfo {
  const VersionVector& from_vv;
  const VersionVector& to_vv;
  const Frontiers& from_frontiers;
  const Frontiers& to_frontiers;
};

// Registers a child container that a diff brings in and returns its index.
using OnNewContainer = std::function<ContainerIdx(const ContainerID&)>;

// The length of a container's sequence in the source version's state (list
// elements; movable-list items, the empty ones included; text characters and
// style anchors); none when unknown.
using SourceLength = std::function<std::optional<std::uint64_t>(ContainerIdx)>;

// The document pieces a calculation reads. All outlive the computation; the
// caller holds the op log's lock.
struct DiffCalcContext {
  OpLog& oplog;
  ContainerHistoryCache& history;
  const SharedArena& arena;
  // Given when the ops between the versions are new to the document (an
  // import): sequence calculators then check the positions of ops made
  // below their start against it. Null for versions the document has held.
  const SourceLength* source_len = nullptr;
};

using CalculatedDiff = std::pair<RawDiff, DiffCalcMode>;

}  // namespace quib
