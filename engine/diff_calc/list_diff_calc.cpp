/*
 * Replays a list container's inserts and deletes into a tracker and turns the difference between
 * two versions into a delta whose inserted elements carry their values. A computation calls
 * start_tracking, feeds each op through apply_change, then asks calculate_diff for the result.
 * Every tracked op first passes its positions to the shared bounds object, which refuses it at
 * once or notes how much start content it needs; seq_delta settles that note against the source
 * length. Inserted runs then get their values from the arena when the tracker knows the range, and
 * by op id otherwise.
 */
#include "engine/diff_calc/list_diff_calc.h"

#include <limits>

#include "engine/common/assert.h"
#include "engine/diff/diff.h"
#include "engine/diff_calc/history_cache.h"
#include "engine/diff_calc/id_span_walk.h"
#include "engine/oplog/oplog.h"

namespace quib {

namespace {

// Largest position the tracker calls can take, since they receive 32-bit positions; kept as a
// signed 64-bit value so that sums and negative inputs can be compared with it without wrapping.
constexpr std::int64_t kMaxPos = std::numeric_limits<std::uint32_t>::max();

// A negative position is reported as 0, because the error holds an unsigned one.
QuibError out_of_bound(std::int64_t pos, std::uint64_t len, int line) {
  return QuibError::OutOfBound{static_cast<std::uint64_t>(pos < 0 ? 0 : pos), len,
                               fmt::format("Position: engine/diff_calc/list_diff_calc.cpp:{}", line)};
}

QuibError out_of_bound(std::int64_t pos, std::uint64_t len, const std::source_location& where) {
  // Cuts the path down to its last "engine/" part, so the message does not depend on the directory
  // the program was built in.
  std::string_view file = where.file_name();
  if (std::size_t at = file.rfind("engine/"); at != std::string_view::npos) file.remove_prefix(at);
  return QuibError::OutOfBound{static_cast<std::uint64_t>(pos < 0 ? 0 : pos), len,
                               fmt::format("Position: {}:{}", file, where.line())};
}

QuibError corrupt() { return QuibError::DecodeDataCorruptionError{}; }


// Pushes the insert of the values at `range` of the arena, reporting child
// containers. A value the arena does not hold means the op names values no
// decoder gave it.
QuibResult<void> push_range(SeqDelta& delta, const SharedArena& arena, SliceRange range, IdFull id,
                            const OnNewContainer& on_new_container, bool report_children) {
  // An empty range is refused too, so a successful call pushes at least one element.
  if (range.is_placeholder() || range.len() == 0) return std::unexpected(corrupt());
  for (std::uint32_t i = range.start; i < range.end; ++i) {
    std::optional<QuibValue> v = arena.get_value(i);
    if (!v) return std::unexpected(corrupt());
    if (report_children)
      if (const ContainerID* child = v->as_container()) on_new_container(*child);
  }
  // The whole range goes in as one item under the id of its first element. This comes after the
  // loop, so a range with a missing value leaves the delta untouched, although children found
  // before the gap have already been reported.
  delta.push(SeqDeltaItem::insert(SliceWithId{range, std::nullopt, id}));
  return {};
}

// Appends the elements that the ops of (peer, first .. first + len) inserted
// into `idx`.
QuibResult<void> push_id_span(SeqDelta& delta, const DiffCalcContext& ctx, BlockCache& blocks, ContainerIdx idx,
                              PeerID peer, Counter first, std::uint32_t len, const OnNewContainer& on_new_container,
                              bool report_children) {
  // Shallow-root elements come one value at a time, each with its own id. The count returned here
  // and by `kept` is what walk_id_span sums and compares with the run's length.
  auto trimmed = [&](const IdSpan& span) {
    std::uint64_t pushed = 0;
    for (SliceWithId& item : ctx.history.shallow_list_values(idx, span)) {
      const QuibValue* v = std::get_if<QuibValue>(&item.values);
      QUIB_ASSERT_MSG(v != nullptr, "a shallow-root list element is held as a value range");
      if (report_children)
        if (const ContainerID* child = v->as_container()) on_new_container(*child);
      delta.push(SeqDeltaItem::insert(std::move(item)));
      ++pushed;
    }
    return pushed;
  };
  auto kept = [&](const ChangeOpItem& item) -> QuibResult<std::uint64_t> {
    const ListOpContent* list = item.op.content.as_list();
    if (!list) return std::unexpected(corrupt());
    // The walk may hand over only part of an op, so Lamport time, counter and slice all advance by
    // the same offset. With counter 10, Lamport 20, a slice starting at 100 and offsets 3 to 5,
    // the item is values 103 to 105 with counter 13 and Lamport 23.
    const Lamport lamport = item.lamport + item.start_offset;
    const Counter counter = item.op.counter + static_cast<Counter>(item.start_offset);
    if (const auto* ins = list->get_if<ListOpContent::Insert>()) {
      SliceRange r{ins->slice.start + item.start_offset, ins->slice.start + item.end_offset};
      if (auto ok = push_range(delta, ctx.arena, r, IdFull(peer, lamport, counter), on_new_container, report_children);
          !ok)
        return std::unexpected(ok.error());
      return std::uint64_t{r.len()};
    }
    if (const auto* mv = list->get_if<ListOpContent::Move>()) {
      auto elem = mv->elem_id.try_compact();
      if (!elem) return std::unexpected(corrupt());
      // A move places exactly one element. Its value is left null and the element id travels with
      // it, so that the value can be resolved per element afterwards.
      delta.push(SeqDeltaItem::insert(SliceWithId{QuibValue::null(), *elem, IdFull(peer, lamport, counter)}));
      return std::uint64_t{1};
    }
    // Other list ops insert no element. A run whose ids point at them therefore adds up to less
    // than `len`, and the walk fails.
    return std::uint64_t{0};
  };
  return walk_id_span(ctx, blocks, idx, peer, first, len, trimmed, kept);
}

}  // namespace

QuibResult<void> SeqBounds::require(std::uint32_t visible_len, std::uint64_t end, std::uint64_t pos,
                                    std::source_location where) {
  // Positions the tracker shows that the start content may not have: its
  // unknown run beyond what the start really held, and (exact) all of it.
  const std::int64_t slack = static_cast<std::int64_t>(Tracker::kPlaceholderLen) -
                             static_cast<std::int64_t>(visible_len);
  // `need` is the length the start content must have for the op to fit. If the tracker shows its
  // unknown run plus 5 elements, slack is -5, and an op with end 7 needs 2 elements from the
  // start. Capping `end` just past kMaxPos keeps the signed sum from overflowing while still
  // counting as too large.
  const std::int64_t need = static_cast<std::int64_t>(std::min<std::uint64_t>(end, kMaxPos + 1)) + slack;
  if (exact_) {
    // The start is empty here, so any positive need is a failure. In the example above the error
    // reports length 5, which is -slack.
    if (need > 0)
      return std::unexpected(out_of_bound(static_cast<std::int64_t>(std::min<std::uint64_t>(pos, kMaxPos)),
                                          static_cast<std::uint64_t>(std::max<std::int64_t>(-slack, 0)), where));
    return {};
  }
  // Only the greatest need is kept: if the start content satisfies that one, it satisfies every
  // smaller one. On a tie the earlier op stays the one reported.
  if (need > need_) {
    need_ = need;
    worst_pos_ = pos;
    worst_slack_ = slack;
    worst_where_ = where;
  }
  return {};
}

QuibResult<void> SeqBounds::check_start(std::uint32_t visible_at_source, std::uint64_t source_len) const {
  if (exact_) return {};
  // The source state holds the start content changed by the ops the
  // tracker replayed up to the source, as the tracker shows them.
  const std::int64_t start_len = static_cast<std::int64_t>(std::min<std::uint64_t>(source_len, kMaxPos)) +
                                 static_cast<std::int64_t>(Tracker::kPlaceholderLen) -
                                 static_cast<std::int64_t>(visible_at_source);
  // With 10 elements at the source and a tracker showing its unknown run plus 3, the start held 7.
  // An op that needed 8 with slack -5 fails, and the reported length is 7 + 5 = 12, the real
  // length at that op's version.
  if (need_ <= start_len) return {};
  return std::unexpected(out_of_bound(static_cast<std::int64_t>(std::min<std::uint64_t>(worst_pos_, kMaxPos)),
                                      static_cast<std::uint64_t>(std::max<std::int64_t>(start_len - worst_slack_, 0)),
                                      worst_where_));
}

// The result refers either to the original op or to `storage`, so both must outlive its use.
// `storage` is filled only for a partial range.
const Op& op_in_range(const ChangeOp& op, std::optional<Op>& storage) {
  const std::uint32_t len = static_cast<std::uint32_t>(op.op->atom_len());
  if (op.start == 0 && op.end == len) return *op.op;
  storage.emplace(op.op->slice(op.start, op.end));
  return *storage;
}

QuibResult<void> track_list_insert(Tracker& tracker, SeqBounds& bounds, const ChangeOp& op,
                                   const ListOpContent::Insert& ins) {
  // An insert needs just the positions before it, so `end` equals `pos` and appending at the very
  // end is accepted.
  if (auto ok = bounds.require(tracker, ins.pos, ins.pos); !ok) return ok;
  // Chunk starts from kMoveAnchor up are reserved as markers, and seq_delta tells runs apart by
  // them; a value range reaching that far would be mistaken for one.
  if (ins.slice.end >= RichtextChunk::kMoveAnchor || ins.slice.len() == 0) return std::unexpected(corrupt());
  // `ins` is already cut to the op's range, but the Lamport time and counter are those of the
  // uncut op, so the start offset is added here.
  IdFull id(op.peer, op.lamport + op.start, op.op->counter + static_cast<Counter>(op.start));
  return tracker.insert(id, static_cast<std::uint32_t>(ins.pos), RichtextChunk::text(ins.slice.start, ins.slice.end));
}

QuibResult<void> track_list_delete(Tracker& tracker, SeqBounds& bounds, const ChangeOp& op,
                                   const ListOpContent::Delete& del) {
  const DeleteSpan& span = del.span.span;
  const std::uint64_t len = span.len();
  // A backward delete of n ending at pos starts n - 1 before it.
  const std::int64_t start = span.is_forward() ? span.pos : span.pos + span.signed_len + 1;
  // Must precede the casts below. A backward delete with pos 5 and signed length -3 starts at 3
  // and covers 3, 4 and 5; with pos 1 it would start at -1 and is refused here.
  if (span.pos < 0 || span.pos > kMaxPos || start < 0 || start > kMaxPos || len > static_cast<std::uint64_t>(kMaxPos))
    return std::unexpected(out_of_bound(start, tracker.visible_len(), __LINE__));
  const auto first = static_cast<std::uint64_t>(start);
  if (auto ok = bounds.require(tracker, first + len, first); !ok) return ok;
  ID op_id(op.peer, op.op->counter + static_cast<Counter>(op.start));
  // The tracker gets the lowest position and a separate flag for the direction.
  return tracker.del(op_id, del.span.id_start, static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(len),
                     span.signed_len < 0);
}

QuibResult<void> track_list_move(Tracker& tracker, SeqBounds& bounds, IdFull op_id, ID source,
                                 const ListOpContent::Move& mv) {
  // `to` counts positions once the element has left its own.
  const std::uint32_t far = std::max(mv.from, mv.to);
  // Both positions must name an existing slot: in a list of 4, `to` may be at most 3, which is the
  // end once the element has left. Widening before the addition keeps the largest 32-bit position
  // from wrapping to 0.
  if (auto ok = bounds.require(tracker, std::uint64_t{far} + 1, far); !ok) return ok;
  return tracker.move_item(op_id, source, mv.from, mv.to);
}

QuibResult<void> ListDiffCalculator::start_tracking(const DiffCalcContext&, const VersionVector& ancestor,
                                                    DiffCalcMode) {
  // Concurrent versions compare as unordered, which counts as not less or equal and so leads to a
  // fresh tracker.
  auto le = [](const VersionVector& a, const VersionVector& b) {
    std::partial_ordering o = a.partial_cmp(b);
    return o == std::partial_ordering::less || o == std::partial_ordering::equivalent;
  };
  if (!(le(start_vv_, ancestor) && le(ancestor, tracker_->applied_version()))) {
    tracker_ = std::make_unique<Tracker>();
    start_vv_ = ancestor;
    // The bounds restart together with the tracker, because the needs noted so far are measured
    // against the old start. When the tracker is kept, they stay valid and are kept too.
    bounds_.restart(ancestor.empty());
  }
  // The first op fed comes with its own version, which the tracker is
  // checked out to then.
  return {};
}

bool ListDiffCalculator::holds_ops_up_to(const VersionVector& end) const {
  std::partial_ordering o = end.partial_cmp(tracker_->applied_version());
  return o == std::partial_ordering::less || o == std::partial_ordering::equivalent;
}

QuibResult<void> ListDiffCalculator::apply_change(const DiffCalcContext&, const ChangeOp& op,
                                                  const VersionVector* before) {
  // Without `before` the tracker stays at the version it shows, so the caller must pass one
  // whenever the op was made at a different version.
  if (before) tracker_->checkout(*before);
  std::optional<Op> storage;
  const Op& cut = op_in_range(op, storage);
  const ListOpContent* list = cut.content.as_list();
  if (!list) return std::unexpected(corrupt());
  // The content comes from the cut op, while `op` is passed on whole because the helpers derive
  // the ids from its start offset.
  if (const auto* ins = list->get_if<ListOpContent::Insert>()) return track_list_insert(*tracker_, bounds_, op, *ins);
  if (const auto* del = list->get_if<ListOpContent::Delete>()) return track_list_delete(*tracker_, bounds_, op, *del);
  // Text, moves, sets and style anchors never belong to a plain list.
  return std::unexpected(corrupt());
}

QuibResult<SeqDelta> ListDiffCalculator::seq_delta(const DiffCalcContext& ctx, ContainerIdx idx,
                                                   const DiffCalcVersionInfo& info,
                                                   const OnNewContainer& on_new_container, bool report_children) {
  // When this returns true, both checkouts are skipped, the start content stands for the source,
  // and the delta is read with diff_from_start.
  const bool from_start = tracker_->show_all_since(info.from_vv, info.to_vv);
  if (!from_start) tracker_->checkout(info.from_vv);
  if (ctx.source_len) {
    // The length must be read while the tracker shows the source, before the checkout to the
    // target. In the from-start case the visible length equals the unknown run, so the start
    // length comes out as exactly the source length.
    const std::uint32_t visible_at_source = from_start ? Tracker::kPlaceholderLen : tracker_->visible_len();
    if (std::optional<std::uint64_t> len = (*ctx.source_len)(idx))
      if (auto ok = bounds_.check_start(visible_at_source, *len); !ok) return std::unexpected(ok.error());
  }
  if (!from_start) tracker_->checkout(info.to_vv, true);
  SeqDelta delta;
  BlockCache blocks(ctx.history.change_store());
  CrdtRopeDiffIter it = from_start ? tracker_->diff_from_start() : tracker_->diff();
  while (std::optional<RopeDiffItem> item = it.next()) {
    switch (item->kind) {
      case RopeDiffItem::Kind::kRetain:
        if (item->len > 0) delta.push(SeqDeltaItem::retain(item->len));
        break;
      case RopeDiffItem::Kind::kDelete:
        if (item->len > 0) delta.push(SeqDeltaItem::del(item->len));
        break;
      case RopeDiffItem::Kind::kInsert: {
        const RichtextChunk& chunk = item->chunk;
        if (chunk.is_text()) {
          QUIB_ASSERT_MSG(item->lamport.has_value(), "a list run of known values comes without its Lamport time");
          IdFull id(item->id.peer, *item->lamport, item->id.counter);
          if (auto ok = push_range(delta, ctx.arena, SliceRange{chunk.start, chunk.end}, id, on_new_container,
                                   report_children);
              !ok)
            return std::unexpected(ok.error());
        } else if (chunk.is_unknown() || chunk.start == RichtextChunk::kMoveAnchor) {
          // The chunk names no values here: it is either content from before the tracker's start
          // or an element placed by a move. The ids of the inserting ops lead to the elements
          // instead.
          if (auto ok = push_id_span(delta, ctx, blocks, idx, item->id.peer, item->id.counter, chunk.rle_len(),
                                     on_new_container, report_children);
              !ok)
            return std::unexpected(ok.error());
        } else {
          QUIB_UNREACHABLE();  // style anchors are refused when applied
        }
        break;
      }
    }
  }
  return delta;
}

QuibResult<CalculatedDiff> ListDiffCalculator::calculate_diff(const DiffCalcContext& ctx, ContainerIdx idx,
                                                              const DiffCalcVersionInfo& info,
                                                              const OnNewContainer& on_new_container) {
  // Children are reported because a plain list's delta already holds its final values.
  auto delta = seq_delta(ctx, idx, info, on_new_container, true);
  if (!delta) return std::unexpected(delta.error());
  return CalculatedDiff{make_raw_list_diff(std::move(*delta)), DiffCalcMode::Checkout};
}

}  // namespace quib
