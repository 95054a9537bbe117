// The movable-list calculator. A movable list keeps positions apart from
// elements: an insert creates an element and its first position, a move
// gives an element a new position (its old one goes), a set gives it a new
// value, a delete removes positions.
//
// Positions go through an embedded list calculator's tracker. Elements come
// from one of two sources, by the mode of the computation:
//   Checkout, Import: the calculator only notes which elements are touched
//     and asks the history cache where each stands and what it holds at the
//     source and at the target;
//   ImportGreaterUpdates, Linear: it keeps, per element, the newest position
//     and value (by Lamport time, then peer) among the ops it is fed.
// A retaining calculator (which always runs in Checkout) resolves every
// element it has ever noted at each computation.
#pragma once

#include <unordered_map>

#include "engine/diff/diff.h"
#include "engine/diff_calc/list_diff_calc.h"

namespace quib {

class MovableListDiffCalculator {
 public:
  static constexpr bool kTracksSequence = true;

  QuibResult<void> start_tracking(const DiffCalcContext& ctx, const VersionVector& ancestor, DiffCalcMode mode);
  // Errors: positions that do not fit (OutOfBound); an op that is not a
  // movable-list op, an insert of values the arena does not hold, or a move
  // of an element that has no place at the op's version
  // (DecodeDataCorruptionError); a stored block that does not decode. The
  // tracker is unchanged on error.
  QuibResult<void> apply_change(const DiffCalcContext& ctx, const ChangeOp& op, const VersionVector* before);
  // The position delta and each touched element's place and value at the
  // target; reports the mode given to start_tracking.
  QuibResult<CalculatedDiff> calculate_diff(const DiffCalcContext& ctx, ContainerIdx idx,
                                            const DiffCalcVersionInfo& info, const OnNewContainer& on_new_container);
  void finish_this_round() {}

 private:
  ListDiffCalculator list_;
  std::unordered_map<CompactIdLp, ElementDelta> element_deltas_;
  // The element each move op (by its id) moved.
  std::unordered_map<ID, CompactIdLp> move_targets_;
  DiffCalcMode mode_ = DiffCalcMode::Checkout;
};

}  // namespace quib
