// The tree calculator of the diff calculation (engine/diff_calc/diff_calc.h):
// for one tree container, the TreeDelta that moves the tree state from a
// source version to a target version.
//
// A move that only adds ops along one chain, or onto an empty source
// (Linear, ImportGreaterUpdates), turns each op fed to it straight into an
// item; the tree state checks each item as it applies it. Every other move
// (Checkout, Import) ignores the ops fed to it, save for the lowest
// (Lamport, peer) among them, and replays the tree's move cache, which the
// history cache keeps between computations: the cache is first brought to
// the source without items, then every op at or above that lowest stamp is
// taken back, greatest first, and the target's ops from there on are
// replayed in (Lamport, peer) order. Each step that changes a node's
// effective place gives one item, so applying the items in order to the
// source's state leaves the target's.
//
// Replaying from the lowest stamp of the ops between the two versions,
// rather than from the common ancestor's earliest change, is what keeps the
// replay order whole: a concurrent op may carry a Lamport time below every
// change of the common ancestor.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "engine/common/container_idx.h"
#include "engine/common/error.h"
#include "engine/common/id.h"
#include "engine/diff_calc/calculator.h"
#include "engine/diff/diff.h"
#include "engine/diff_calc/history_cache.h"
#include "engine/oplog/oplog.h"

namespace quib {

class TreeDiffCalculator {
 public:
  explicit TreeDiffCalculator(ContainerIdx container) : container_(container) {}

  // Drops anything collected and chooses the way by mode; the ancestor is
  // not needed.
  QuibResult<void> start_tracking(const DiffCalcContext& ctx, const VersionVector& ancestor, DiffCalcMode mode);
  // Collects the op as an item (Linear, ImportGreaterUpdates) or notes its
  // stamp (Checkout, Import). Errors: an op that is not a tree op
  // (DecodeDataCorruptionError).
  QuibResult<void> apply_change(const DiffCalcContext& ctx, const ChangeOp& op, const VersionVector* before);
  // The items, in arrival order (Linear), sorted by (Lamport, peer)
  // (ImportGreaterUpdates), or replayed from the move cache (Checkout,
  // Import), which then reports the meta map of every node it creates to
  // `on_new_container`. Errors: a stored block that does not decode while
  // the tree history is built. Takes the history-cache lock, then the
  // tree's move-cache lock.
  // Requires: the op log and `history` hold both versions.
  QuibResult<CalculatedDiff> calculate_diff(const DiffCalcContext& ctx, ContainerIdx idx,
                                            const DiffCalcVersionInfo& info, const OnNewContainer& on_new_container);
  void finish_this_round();

 private:
  enum class Collect : std::uint8_t { CheckoutDiff, Linear, ImportGreaterUpdates };

  QuibResult<TreeDelta> checkout_diff(OpLog& oplog, ContainerHistoryCache& history, const DiffCalcVersionInfo& info);

  Collect collect_ = Collect::CheckoutDiff;
  std::vector<TreeDeltaItem> items_;
  // The least (Lamport, peer) of the ops fed in CheckoutDiff.
  std::optional<std::pair<Lamport, PeerID>> lowest_fed_;
  ContainerIdx container_;
};

}  // namespace quib
