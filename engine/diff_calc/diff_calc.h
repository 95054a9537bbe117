// The diff calculator: given a source and a target version of the op log,
// the per-container diffs that move the container states from the one to the
// other, plus an entry for every child container that comes into existence
// on the way.
//
// The calculator walks the ops between the common ancestor and the merged
// version in causal order, hands each op to its container's calculator
// (chosen by kind), and then asks each calculator for its diff, parents
// before children (by depth), so that a child that a parent's diff creates
// is known to be new when its own turn comes.
//
// Only the map calculator is built; the other kinds have their calculator
// slot and refuse with NotImplemented when an op of theirs is met.
//
// Retain modes: Once serves exactly one computation (import, snapshot
// initialisation); Always keeps the per-container calculators and runs every
// one of them in Checkout mode (the document's checkout calculator).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "engine/arena.h"
#include "engine/change.h"
#include "engine/common/container_idx.h"
#include "engine/common/error.h"
#include "engine/common/internal_string.h"
#include "engine/diff_calc/diff.h"
#include "engine/diff_calc/tree_diff_calc.h"
#include "engine/history_cache.h"
#include "engine/oplog/oplog.h"
#include "engine/version.h"

namespace quib {

// One op as a container calculator receives it.
struct ChangeOp {
  const Op* op = nullptr;
  PeerID peer = 0;
  Lamport lamport = 0;  // of the op's first atom
  std::int64_t timestamp = 0;
  std::uint32_t start = 0;  // atoms [start, end) of the op are in the range
  std::uint32_t end = 0;
};

struct DiffCalcVersionInfo {
  const VersionVector& from_vv;
  const VersionVector& to_vv;
  const Frontiers& from_frontiers;
  const Frontiers& to_frontiers;
};

// Registers a child container that a diff brings in and returns its index.
using OnNewContainer = std::function<ContainerIdx(const ContainerID&)>;

// The map calculator. Fast path (ImportGreaterUpdates, Linear): the winning
// op of each key among the ops streamed past. Full path (Checkout, Import):
// the key-to-entry maps of both versions from the history cache.
class MapDiffCalculator {
 public:
  explicit MapDiffCalculator(ContainerIdx idx) : idx_(idx) {}

  void start_tracking(DiffCalcMode mode);
  // `before`, the version just before the op, is given with the container's
  // first op of each change; the map calculator does not need it.
  // Requires: the op is a map set.
  void apply_change(const ChangeOp& op, const VersionVector* before = nullptr);
  QuibResult<std::pair<RawDiff, DiffCalcMode>> calculate_diff(ContainerHistoryCache& history,
                                                              const DiffCalcVersionInfo& info,
                                                              const OnNewContainer& on_new_container);
  void finish_this_round();

 private:
  std::unordered_map<InternalString, std::optional<MapValue>> changed_;
  ContainerIdx idx_;
  DiffCalcMode current_mode_ = DiffCalcMode::Checkout;
};

// The calculators of the kinds that get their behaviour later.
struct ListDiffCalculator {};
struct RichtextDiffCalculator {};
struct MovableListDiffCalculator {};
struct UnknownDiffCalculator {};

using ContainerDiffCalculator = std::variant<MapDiffCalculator, ListDiffCalculator, RichtextDiffCalculator,
                                             TreeDiffCalculator, MovableListDiffCalculator, UnknownDiffCalculator>;

struct DiffCalcResult {
  std::vector<ContainerDiff> diffs;
  DiffCalcMode mode = DiffCalcMode::Linear;
};

class DiffCalculator {
 public:
  enum class RetainMode { Once, Always };
  using Filter = std::function<bool(ContainerIdx)>;

  explicit DiffCalculator(RetainMode mode) : retain_mode_(mode) {}
  DiffCalculator(const DiffCalculator&) = delete;
  DiffCalculator& operator=(const DiffCalculator&) = delete;

  // The diffs from `before` to `after`. Equal version vectors give no diff
  // and Linear. Ops of containers the filter rejects are skipped. Errors: a
  // stored block that does not decode, or an op of a kind whose calculator is
  // not built yet (NotImplemented). A second call on a Once calculator stops
  // the process.
  // Requires: both versions are known to the op log; `history` is the op
  // log's cache, over the same change store.
  QuibResult<DiffCalcResult> calc_diff(OpLog& oplog, ContainerHistoryCache& history, const SharedArena& arena,
                                       const VersionVector& before_vv, const Frontiers& before_frontiers,
                                       const VersionVector& after_vv, const Frontiers& after_frontiers,
                                       const Filter& filter = nullptr);
  // The same, with the history cache the op log holds.
  // Requires: the op log has a container history cache installed (else the
  // process stops).
  QuibResult<DiffCalcResult> calc_diff(OpLog& oplog, const SharedArena& arena, const VersionVector& before_vv,
                                       const Frontiers& before_frontiers, const VersionVector& after_vv,
                                       const Frontiers& after_frontiers, const Filter& filter = nullptr);

  // The (depth, calculator) entry of a container, created by kind on first
  // use; the stored depth of an existing entry is left alone.
  std::pair<std::uint16_t, ContainerDiffCalculator>& get_or_create_calculator(ContainerIdx idx, std::uint16_t depth);

  std::size_t calculator_count() const { return calculators_.size(); }

 private:
  std::unordered_map<ContainerIdx, std::pair<std::uint16_t, ContainerDiffCalculator>> calculators_;
  RetainMode retain_mode_;
  bool used_ = false;
};

}  // namespace quib
