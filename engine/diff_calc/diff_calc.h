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
// Each kind has its calculator (calculator.h gives their common interface);
// a kind whose calculator is not built refuses with NotImplemented when an op
// of it is met. Containers of a kind this engine does not know get the empty
// Unknown diff.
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

#include "engine/shared_arena/shared_arena.h"
#include "engine/change/change.h"
#include "engine/common/container_idx.h"
#include "engine/common/error.h"
#include "engine/common/internal_string.h"
#include "engine/diff_calc/calculator.h"
#include "engine/diff/diff.h"
#include "engine/diff_calc/list_diff_calc.h"
#include "engine/diff_calc/movable_list_diff_calc.h"
#include "engine/diff_calc/richtext_diff_calc.h"
#include "engine/diff_calc/tree_diff_calc.h"
#include "engine/diff_calc/history_cache.h"
#include "engine/oplog/oplog.h"
#include "engine/version/version.h"

namespace quib {

// The map calculator. Fast path (ImportGreaterUpdates, Linear): the winning
// op of each key among the ops streamed past. Full path (Checkout, Import):
// the key-to-entry maps of both versions from the history cache.
class MapDiffCalculator {
 public:
  explicit MapDiffCalculator(ContainerIdx idx) : idx_(idx) {}

  QuibResult<void> start_tracking(const DiffCalcContext& ctx, const VersionVector& ancestor, DiffCalcMode mode);
  // `before`, the version just before the op, is given with the container's
  // first op of each change; the map calculator does not need it. Errors: an
  // op that is not a map set (DecodeDataCorruptionError).
  QuibResult<void> apply_change(const DiffCalcContext& ctx, const ChangeOp& op, const VersionVector* before);
  QuibResult<CalculatedDiff> calculate_diff(const DiffCalcContext& ctx, ContainerIdx idx,
                                            const DiffCalcVersionInfo& info, const OnNewContainer& on_new_container);
  void finish_this_round();

 private:
  std::unordered_map<InternalString, std::optional<MapValue>> changed_;
  ContainerIdx idx_;
  DiffCalcMode current_mode_ = DiffCalcMode::Checkout;
};

// One calculator per kind, in kind-code order.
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
  // stored block that does not decode, an op of a kind whose calculator is
  // not built yet (NotImplemented), an op whose positions do not fit its
  // container or that cannot belong to it (OutOfBound,
  // DecodeDataCorruptionError). After an error the calculator may hold
  // trackers that saw part of the ops: drop it, or use it only for versions
  // the op log still holds. A second call on a Once calculator stops the
  // process.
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
