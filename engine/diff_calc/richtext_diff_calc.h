// The rich-text calculator: the raw diff of one text container between two
// versions, in entity positions (characters, plus one per style anchor).
//
// In linear history (mode Linear: the target is reached from the source
// through changes that each depend on the one before) every op applies at
// the position it names, so the delta is built directly as the ops arrive
// and no tracker is touched. Otherwise the container's ops are replayed into
// a Tracker, which orders concurrent edits and can show any version it has
// seen; the delta from the source to the target version is then read from
// the tracker's diff walk. Inserted
// text comes from the document's text store while the tracker holds the run,
// otherwise from the ops that inserted it (in the op log, or at the shallow
// root for trimmed history).
//
// A mark is two anchors in the tracker, each naming its mark by an index
// into the calculator's style list: the Start anchor at the mark's start and
// the End anchor one past its end (the Start anchor takes a position).
//
// The tracker and the style list are kept across computations of a
// retaining calculator as long as the next common ancestor lies between the
// version the tracker started from and the ops it has applied; otherwise a
// fresh tracker starts at the ancestor and the style list with it.
//
// Ops come from files and peers. An op whose positions do not fit the text
// at its version fails with OutOfBound; an op that cannot belong to a text,
// a mark's end whose start no op log holds, a mark that ends before it
// starts, and inserted text that the op log cannot supply fail with
// DecodeDataCorruptionError. The document refuses such an import whole.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "engine/container/richtext/richtext_raw_delta.h"
#include "engine/container/richtext/styles.h"
#include "engine/container/richtext/tracker/tracker.h"
#include "engine/diff_calc/calculator.h"
#include "engine/diff_calc/list_diff_calc.h"

namespace quib {

class RichtextDiffCalculator {
 public:
  static constexpr bool kTracksSequence = true;

  RichtextDiffCalculator() : tracker_(std::make_unique<Tracker>()) {}

  // Mode Linear turns the calculator linear for this computation, whatever
  // it held; any other mode requires a calculator that was never linear.
  QuibResult<void> start_tracking(const DiffCalcContext& ctx, const VersionVector& ancestor, DiffCalcMode mode);
  // Whether the tracker has applied every op of the container up to `end`
  // since it started (never, in linear mode). Requires: start_tracking was
  // called for this computation.
  bool holds_ops_up_to(const VersionVector& end) const;
  // Errors as the header says; the tracker and the style list are unchanged
  // on error.
  QuibResult<void> apply_change(const DiffCalcContext& ctx, const ChangeOp& op, const VersionVector* before);
  // The raw rich-text delta from info.from_vv to info.to_vv. Linear: the
  // delta built so far, which starts empty again; reports Linear. Otherwise
  // read from the tracker, which stays at the target; reports Checkout. No
  // child container is ever reported.
  QuibResult<CalculatedDiff> calculate_diff(const DiffCalcContext& ctx, ContainerIdx idx,
                                            const DiffCalcVersionInfo& info, const OnNewContainer& on_new_container);
  void finish_this_round();

  bool is_linear() const { return linear_.has_value(); }

  const VersionVector& start_vv() const { return start_vv_; }

 private:
  // One mark met so far: its op, shared by both anchors of every delta that
  // carries them, and the end it names.
  struct StyleRecord {
    StyleOpRef op;
    std::uint32_t end = 0;
  };

  // The linear state: the delta in the making, the last mark whose start
  // came without its end yet and that mark's end, and the positions the
  // text shows at the current op, counted as a fresh tracker counts them.
  struct Linear {
    RichtextRawDelta delta;
    StyleOpRef pending_style;
    std::uint32_t pending_end = 0;
    std::uint32_t visible_len = Tracker::kPlaceholderLen;
    SeqBounds bounds;
  };

  QuibResult<void> apply_style_end(const DiffCalcContext& ctx, const ChangeOp& op, IdFull id);
  QuibResult<void> apply_linear(const DiffCalcContext& ctx, const ChangeOp& op);
  // The mark that the style end `op` closes, read from the op log: the
  // style start just before it. Errors: none there, or not a fitting start.
  static QuibResult<StyleRecord> stored_style_start(const DiffCalcContext& ctx, const ChangeOp& op,
                                                    Counter start_counter);

  std::optional<Linear> linear_;
  std::vector<StyleRecord> styles_;
  std::unique_ptr<Tracker> tracker_;
  VersionVector start_vv_;
  SeqBounds bounds_;
};

}  // namespace quib
