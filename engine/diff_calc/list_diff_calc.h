// The list calculator and the unknown-kind calculator.
//
// The list calculator replays the container's ops into a Tracker, which can
// show any version it has seen, and turns the move from the source to the
// target version into a SeqDelta. Elements of the delta carry their values:
// as ranges of the shared value list when the tracker holds the run,
// otherwise looked up by the ids of the ops that inserted them (in the op
// log, or at the shallow root for trimmed history).
//
// The tracker is kept across computations of a retaining calculator as long
// as the next common ancestor lies between the version it started from and
// the ops it has applied; otherwise a fresh tracker starts at the ancestor.
// A fresh tracker shows everything the list held at its start as one run of
// unknown elements.
//
// The movable-list calculator embeds one of these for its positions.
#pragma once

#include <memory>
#include <source_location>

#include "engine/container/richtext/tracker/tracker.h"
#include "engine/diff_calc/calculator.h"
#include "engine/diff/seq_delta.h"

namespace quib {

// Checks that an op's positions lie inside the sequence at the op's own
// version, so that every replica refuses the same ops whatever version its
// calculator starts from.
//
// A tracker started at the empty version knows every element: its unknown
// run stands for nothing and the check is exact at once. A tracker started
// higher shows the content at its start as that one long run, of which only
// the source state tells how much is real. Each op then notes how long the
// start content must be for the op to fit, and check_start compares that
// with what the source state implies once the tracker shows the source.
class SeqBounds {
 public:
  SeqBounds() = default;
  void restart(bool from_empty) { *this = SeqBounds(from_empty); }
  // Requires: `tracker` shows the op's own version. The op needs the
  // positions before `end`; `pos` is the position an error reports, `where`
  // the check it names.
  QuibResult<void> require(const Tracker& tracker, std::uint64_t end, std::uint64_t pos,
                           std::source_location where = std::source_location::current()) {
    return require(tracker.visible_len(), end, pos, where);
  }
  // As above, for a sequence that shows `visible_len` positions at the op's
  // version, counted as a fresh tracker counts them (its unknown run
  // included).
  QuibResult<void> require(std::uint32_t visible_len, std::uint64_t end, std::uint64_t pos,
                           std::source_location where = std::source_location::current());
  // The deferred check. `visible_at_source` is the tracker's visible length
  // at the source version, whose state holds `source_len` positions.
  // Errors: OutOfBound naming the op that needs the most.
  QuibResult<void> check_start(std::uint32_t visible_at_source, std::uint64_t source_len) const;

 private:
  explicit SeqBounds(bool exact) : exact_(exact) {}
  bool exact_ = true;
  // The most start content any op needs, with that op's reported position
  // and its shortfall (unknown positions it saw that the start may lack).
  std::int64_t need_ = 0;
  std::uint64_t worst_pos_ = 0;
  std::int64_t worst_slack_ = 0;
  std::source_location worst_where_;
};

class ListDiffCalculator {
 public:
  static constexpr bool kTracksSequence = true;

  ListDiffCalculator() : tracker_(std::make_unique<Tracker>()) {}

  QuibResult<void> start_tracking(const DiffCalcContext& ctx, const VersionVector& ancestor, DiffCalcMode mode);
  // Whether the tracker has applied every op of the list up to `end` since
  // it started. Requires: start_tracking was called for this computation.
  bool holds_ops_up_to(const VersionVector& end) const;
  // Errors: an insert or delete whose positions do not fit the list at the
  // op's version (OutOfBound), an op that is not a list insert or delete
  // (DecodeDataCorruptionError). The tracker is unchanged on error.
  QuibResult<void> apply_change(const DiffCalcContext& ctx, const ChangeOp& op, const VersionVector* before);
  // The SeqDelta from info.from_vv to info.to_vv; reports Checkout. Errors:
  // element values that the op log cannot supply (DecodeDataCorruptionError)
  // or a stored block that does not decode.
  QuibResult<CalculatedDiff> calculate_diff(const DiffCalcContext& ctx, ContainerIdx idx,
                                            const DiffCalcVersionInfo& info, const OnNewContainer& on_new_container);
  void finish_this_round() {}

  // The position delta alone; with `report_children` false no container is
  // reported (the movable list resolves its values per element).
  QuibResult<SeqDelta> seq_delta(const DiffCalcContext& ctx, ContainerIdx idx, const DiffCalcVersionInfo& info,
                                 const OnNewContainer& on_new_container, bool report_children);

  Tracker& tracker() { return *tracker_; }
  SeqBounds& bounds() { return bounds_; }
  const VersionVector& start_vv() const { return start_vv_; }

 private:
  VersionVector start_vv_;
  std::unique_ptr<Tracker> tracker_;
  SeqBounds bounds_;
};

// Containers of a kind this engine does not know: their ops change no
// state, so their diff is the empty Unknown one and they only get a result
// when they come into existence.
class UnknownDiffCalculator {
 public:
  QuibResult<void> start_tracking(const DiffCalcContext&, const VersionVector&, DiffCalcMode) { return {}; }
  QuibResult<void> apply_change(const DiffCalcContext&, const ChangeOp&, const VersionVector*) { return {}; }
  QuibResult<CalculatedDiff> calculate_diff(const DiffCalcContext&, ContainerIdx, const DiffCalcVersionInfo&,
                                            const OnNewContainer&) {
    return CalculatedDiff{RawDiff(RawDiff::Unknown{}), DiffCalcMode::Checkout};
  }
  void finish_this_round() {}
};

// The tracker steps shared by the sequence calculators: an insert of a run
// of values, a delete and a move, as `op` describes them, their positions
// checked through `bounds`. Errors as ListDiffCalculator::apply_change.
QuibResult<void> track_list_insert(Tracker& tracker, SeqBounds& bounds, const ChangeOp& op,
                                   const ListOpContent::Insert& ins);
QuibResult<void> track_list_delete(Tracker& tracker, SeqBounds& bounds, const ChangeOp& op,
                                   const ListOpContent::Delete& del);
QuibResult<void> track_list_move(Tracker& tracker, SeqBounds& bounds, IdFull op_id, ID source,
                                 const ListOpContent::Move& mv);

// The op `op` refers to, cut to its atom range; `storage` holds the cut copy
// when one is needed.
const Op& op_in_range(const ChangeOp& op, std::optional<Op>& storage);

}  // namespace quib
