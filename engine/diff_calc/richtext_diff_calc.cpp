#include "engine/diff_calc/richtext_diff_calc.h"

#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "engine/common/assert.h"
#include "engine/diff_calc/list_diff_calc.h"
#include "engine/diff/rope_diff.h"
#include "engine/diff_calc/history_cache.h"
#include "engine/diff_calc/id_span_walk.h"
#include "engine/oplog/oplog.h"

namespace quib {

namespace {

constexpr std::uint64_t kMaxPos = std::numeric_limits<std::uint32_t>::max();

QuibError corrupt() { return QuibError::DecodeDataCorruptionError{}; }

bool at_or_below(const VersionVector& a, const VersionVector& b) {
  std::partial_ordering o = a.partial_cmp(b);
  return o == std::partial_ordering::less || o == std::partial_ordering::equivalent;
}

StyleOpRef style_op_of(const ListOpContent::StyleStart& s, PeerID peer, Lamport lamport, Counter counter) {
  return std::make_shared<const StyleOp>(StyleOp{lamport, peer, counter, s.key, s.value, s.info});
}

// Appends the text that the ops of (peer, first .. first + len) inserted
// into `idx`.
QuibResult<void> push_id_span(RichtextRawDelta& delta, const DiffCalcContext& ctx, BlockCache& blocks,
                              ContainerIdx idx, PeerID peer, Counter first, std::uint32_t len) {
  auto trimmed = [&](const IdSpan& span) {
    std::uint64_t pushed = 0;
    for (TextChunk& chunk : ctx.history.shallow_text_chunks(idx, span)) {
      pushed += chunk.unicode_len();
      delta.push_insert(RichtextStateChunk(std::move(chunk)));
    }
    return pushed;
  };
  auto kept = [&](const ChangeOpItem& item) -> QuibResult<std::uint64_t> {
    const ListOpContent* list = item.op.content.as_list();
    // Only text inserts leave text behind; a run pointed at anything else
    // was named by a crafted delete.
    if (!list || !list->is<ListOpContent::InsertText>()) return std::unexpected(corrupt());
    Op cut = item.op.slice(item.start_offset, item.end_offset);
    const auto& text = *cut.content.as_list()->get_if<ListOpContent::InsertText>();
    const Lamport lamport = item.lamport + item.start_offset;
    auto chunk = TextChunk::try_from_bytes(text.slice, IdFull(peer, lamport, cut.counter));
    if (!chunk) return std::unexpected(corrupt());
    const std::uint64_t pushed = chunk->unicode_len();
    delta.push_insert(RichtextStateChunk(std::move(*chunk)));
    return pushed;
  };
  return walk_id_span(ctx, blocks, idx, peer, first, len, trimmed, kept);
}

// The delta built by editing at positions, in the form the tracker's diff
// walk gives the same change: items appended in order, so that a delete
// next to an insert joins its item as the walk joins them, and no retain
// at the end. The subscriber's event follows the items, so both paths must
// hand over the same ones.
RichtextRawDelta written_as_walked(const RichtextRawDelta& built) {
  RichtextRawDelta out;
  std::uint64_t retained = 0;
  for (const RichtextRawDeltaItem& item : built.iter()) {
    if (const auto* keep = item.as_retain()) {
      retained += keep->len;
      continue;
    }
    const auto& replace = *item.as_replace();
    out.push_retain(std::exchange(retained, 0));
    out.push_insert(replace.value);
    out.push_delete(replace.del);
  }
  return out;
}

}  // namespace

QuibResult<void> RichtextDiffCalculator::start_tracking(const DiffCalcContext&, const VersionVector& ancestor,
                                                        DiffCalcMode mode) {
  if (mode == DiffCalcMode::Linear) {
    linear_ = Linear{};
    linear_->bounds.restart(ancestor.empty());
    return {};
  }
  // Only a calculator used once meets linear history, and then only that.
  QUIB_ASSERT_MSG(!linear_, "internal error: entered unreachable code");
  if (!(at_or_below(start_vv_, ancestor) && at_or_below(ancestor, tracker_->applied_version()))) {
    tracker_ = std::make_unique<Tracker>();
    styles_.clear();
    start_vv_ = ancestor;
    bounds_.restart(ancestor.empty());
  }
  // The first op fed comes with its own version, which the tracker is
  // checked out to then; a calculation whose ops it already holds feeds
  // none and checks out only its two versions.
  return {};
}

bool RichtextDiffCalculator::holds_ops_up_to(const VersionVector& end) const {
  return !linear_ && at_or_below(end, tracker_->applied_version());
}

void RichtextDiffCalculator::finish_this_round() {
  if (!linear_) return;
  linear_->delta = RichtextRawDelta();
  linear_->pending_style.reset();
}

QuibResult<void> RichtextDiffCalculator::apply_change(const DiffCalcContext& ctx, const ChangeOp& op,
                                                      const VersionVector* before) {
  if (linear_) return apply_linear(ctx, op);
  if (before) tracker_->checkout(*before);
  std::optional<Op> storage;
  const Op& cut = op_in_range(op, storage);
  const ListOpContent* list = cut.content.as_list();
  if (!list) return std::unexpected(corrupt());
  IdFull id(op.peer, op.lamport + op.start, op.op->counter + static_cast<Counter>(op.start));

  if (const auto* ins = list->get_if<ListOpContent::InsertText>()) {
    const std::uint64_t end = static_cast<std::uint64_t>(ins->unicode_start) + ins->unicode_len;
    if (ins->unicode_len == 0) return {};  // inserts nothing
    if (end >= RichtextChunk::kMoveAnchor) return std::unexpected(corrupt());
    if (auto ok = bounds_.require(*tracker_, ins->pos, ins->pos); !ok) return ok;
    return tracker_->insert(id, ins->pos, RichtextChunk::text(ins->unicode_start, static_cast<std::uint32_t>(end)));
  }
  if (const auto* del = list->get_if<ListOpContent::Delete>()) {
    // The reserved peer stands for content the tracker has not seen; no op
    // can have made it.
    if (del->span.id_start.peer == kPeerIdMax) return std::unexpected(corrupt());
    return track_list_delete(*tracker_, bounds_, op, *del);
  }
  if (const auto* style = list->get_if<ListOpContent::StyleStart>()) {
    // The End anchor goes one past the end; a mark that ends before it
    // starts would put it before its Start.
    if (style->start > style->end || style->end >= kMaxPos) return std::unexpected(corrupt());
    if (auto ok = bounds_.require(*tracker_, style->start, style->start); !ok) return ok;
    styles_.push_back(StyleRecord{style_op_of(*style, id.peer, id.lamport, id.counter), style->end});
    auto r = tracker_->insert(
        id, style->start, RichtextChunk::style_anchor(static_cast<std::uint32_t>(styles_.size() - 1), true));
    if (!r) styles_.pop_back();
    return r;
  }
  if (list->is<ListOpContent::StyleEnd>()) return apply_style_end(ctx, op, id);
  // List inserts, moves and sets never belong to a text.
  return std::unexpected(corrupt());
}

QuibResult<void> RichtextDiffCalculator::apply_style_end(const DiffCalcContext& ctx, const ChangeOp& op, IdFull id) {
  // The mark's start is the op just before this one, by the same peer.
  if (id.counter == 0) return std::unexpected(corrupt());
  const Counter start_counter = id.counter - 1;
  std::optional<std::size_t> index;
  for (std::size_t i = styles_.size(); i-- > 0;) {
    if (styles_[i].op->peer == op.peer && styles_[i].op->cnt == start_counter) {
      index = i;
      break;
    }
  }
  bool added = false;
  if (!index) {
    // The start came before the tracker's history: read it from the op log.
    auto record = stored_style_start(ctx, op, start_counter);
    if (!record) return std::unexpected(record.error());
    styles_.push_back(std::move(*record));
    index = styles_.size() - 1;
    added = true;
  }
  const std::uint64_t at = std::uint64_t{styles_[*index].end} + 1;
  if (auto ok = bounds_.require(*tracker_, at, at); !ok) {
    if (added) styles_.pop_back();
    return ok;
  }
  auto r = tracker_->insert(id, static_cast<std::uint32_t>(at),
                            RichtextChunk::style_anchor(static_cast<std::uint32_t>(*index), false));
  if (!r && added) styles_.pop_back();
  return r;
}

QuibResult<RichtextDiffCalculator::StyleRecord> RichtextDiffCalculator::stored_style_start(const DiffCalcContext& ctx,
                                                                                         const ChangeOp& op,
                                                                                         Counter start_counter) {
  auto ref = ctx.history.change_store().get_change_ref(ID(op.peer, start_counter));
  if (!ref) return std::unexpected(ref.error());
  if (!ref->has_value()) return std::unexpected(corrupt());
  const Change& change = ***ref;
  std::optional<std::size_t> at = (*ref)->op_at_counter(start_counter);
  if (!at) return std::unexpected(corrupt());
  const Op& start_op = change.ops[*at];
  const ListOpContent* list = start_op.content.as_list();
  const auto* style = list ? list->get_if<ListOpContent::StyleStart>() : nullptr;
  if (!style || start_op.container != op.op->container || start_op.counter != start_counter) {
    return std::unexpected(corrupt());
  }
  if (style->start > style->end || style->end >= kMaxPos) return std::unexpected(corrupt());
  const Lamport lamport = change.lamport + static_cast<Lamport>(start_counter - change.id.counter);
  return StyleRecord{style_op_of(*style, op.peer, lamport, start_counter), style->end};
}

// Each op of linear history names positions of the text as every op before
// it left it, which is what the delta built so far shows: the op edits the
// delta where it says. The checks are the tracker path's, so that both
// refuse the same ops.
QuibResult<void> RichtextDiffCalculator::apply_linear(const DiffCalcContext& ctx, const ChangeOp& op) {
  Linear& lin = *linear_;
  std::optional<Op> storage;
  const Op& cut = op_in_range(op, storage);
  const ListOpContent* list = cut.content.as_list();
  if (!list) return std::unexpected(corrupt());
  IdFull id(op.peer, op.lamport + op.start, op.op->counter + static_cast<Counter>(op.start));
  auto grow = [&](std::uint64_t n) {
    lin.visible_len = static_cast<std::uint32_t>(std::min<std::uint64_t>(lin.visible_len + n, kMaxPos));
  };

  if (const auto* ins = list->get_if<ListOpContent::InsertText>()) {
    const std::uint64_t end = static_cast<std::uint64_t>(ins->unicode_start) + ins->unicode_len;
    if (ins->unicode_len == 0) return {};
    if (end >= RichtextChunk::kMoveAnchor) return std::unexpected(corrupt());
    if (auto ok = lin.bounds.require(lin.visible_len, ins->pos, ins->pos); !ok) return ok;
    BytesSlice bytes = ctx.arena.slice_by_unicode(ins->unicode_start, static_cast<std::uint32_t>(end));
    lin.delta.insert_values(ins->pos, RichtextStateChunk(TextChunk(std::move(bytes), id)));
    grow(ins->unicode_len);
    return {};
  }
  if (const auto* del = list->get_if<ListOpContent::Delete>()) {
    if (del->span.id_start.peer == kPeerIdMax) return std::unexpected(corrupt());
    const DeleteSpan& span = del->span.span;
    const std::uint64_t len = span.len();
    // A backward delete of n ending at pos starts n - 1 before it.
    const std::int64_t start = span.is_forward() ? span.pos : span.pos + span.signed_len + 1;
    if (span.pos < 0 || span.pos > static_cast<std::int64_t>(kMaxPos) || start < 0 ||
        start > static_cast<std::int64_t>(kMaxPos) || len > kMaxPos) {
      return std::unexpected(QuibError::OutOfBound{static_cast<std::uint64_t>(start < 0 ? 0 : start), lin.visible_len,
                                                   "Position: engine/diff_calc/richtext_diff_calc.cpp"});
    }
    const auto first = static_cast<std::uint64_t>(start);
    if (auto ok = lin.bounds.require(lin.visible_len, first + len, first); !ok) return ok;
    if (len == 0) return {};
    lin.delta.delete_range(first, len);
    lin.visible_len = static_cast<std::uint32_t>(lin.visible_len - std::min<std::uint64_t>(len, lin.visible_len));
    return {};
  }
  if (const auto* style = list->get_if<ListOpContent::StyleStart>()) {
    if (style->start > style->end || style->end >= kMaxPos) return std::unexpected(corrupt());
    if (auto ok = lin.bounds.require(lin.visible_len, style->start, style->start); !ok) return ok;
    lin.pending_style = style_op_of(*style, id.peer, id.lamport, id.counter);
    lin.pending_end = style->end;
    lin.delta.insert_values(style->start, RichtextStateChunk::style(lin.pending_style, AnchorType::Start));
    grow(1);
    return {};
  }
  if (list->is<ListOpContent::StyleEnd>()) {
    if (id.counter == 0) return std::unexpected(corrupt());
    const Counter start_counter = id.counter - 1;
    StyleOpRef style = std::exchange(lin.pending_style, nullptr);
    std::uint32_t end = lin.pending_end;
    // In linear history the mark's start is the op just before; one that
    // came in an earlier computation is read from the op log.
    if (!style || style->peer != op.peer || style->cnt != start_counter) {
      auto record = stored_style_start(ctx, op, start_counter);
      if (!record) return std::unexpected(record.error());
      style = std::move(record->op);
      end = record->end;
    }
    const std::uint64_t at = std::uint64_t{end} + 1;
    if (auto ok = lin.bounds.require(lin.visible_len, at, at); !ok) return ok;
    lin.delta.insert_values(at, RichtextStateChunk::style(std::move(style), AnchorType::End));
    grow(1);
    return {};
  }
  return std::unexpected(corrupt());
}

QuibResult<CalculatedDiff> RichtextDiffCalculator::calculate_diff(const DiffCalcContext& ctx, ContainerIdx idx,
                                                                  const DiffCalcVersionInfo& info,
                                                                  const OnNewContainer&) {
  if (linear_) {
    if (ctx.source_len) {
      if (std::optional<std::uint64_t> len = (*ctx.source_len)(idx))
        if (auto ok = linear_->bounds.check_start(Tracker::kPlaceholderLen, *len); !ok)
          return std::unexpected(ok.error());
    }
    return CalculatedDiff{make_raw_richtext_diff(written_as_walked(std::exchange(linear_->delta, RichtextRawDelta()))),
                          DiffCalcMode::Linear};
  }
  const bool from_start = tracker_->show_all_since(info.from_vv, info.to_vv);
  if (!from_start) tracker_->checkout(info.from_vv);
  if (ctx.source_len) {
    const std::uint32_t visible_at_source = from_start ? Tracker::kPlaceholderLen : tracker_->visible_len();
    if (std::optional<std::uint64_t> len = (*ctx.source_len)(idx))
      if (auto ok = bounds_.check_start(visible_at_source, *len); !ok) return std::unexpected(ok.error());
  }
  if (!from_start) tracker_->checkout(info.to_vv, true);
  RichtextRawDelta delta;
  BlockCache blocks(ctx.history.change_store());
  CrdtRopeDiffIter it = from_start ? tracker_->diff_from_start() : tracker_->diff();
  while (std::optional<RopeDiffItem> item = it.next()) {
    switch (item->kind) {
      case RopeDiffItem::Kind::kRetain:
        if (item->len > 0) delta.push_retain(item->len);
        break;
      case RopeDiffItem::Kind::kDelete:
        if (item->len > 0) delta.push_delete(item->len);
        break;
      case RopeDiffItem::Kind::kInsert: {
        const RichtextChunk& chunk = item->chunk;
        if (chunk.is_text()) {
          QUIB_ASSERT_MSG(item->lamport.has_value(), "a text run of known content comes without its Lamport time");
          BytesSlice bytes = ctx.arena.slice_by_unicode(chunk.start, chunk.end);
          delta.push_insert(RichtextStateChunk(TextChunk(std::move(bytes), IdFull(item->id.peer, *item->lamport,
                                                                                  item->id.counter))));
        } else if (chunk.is_unknown()) {
          if (auto ok = push_id_span(delta, ctx, blocks, idx, item->id.peer, item->id.counter, chunk.rle_len()); !ok) {
            return std::unexpected(ok.error());
          }
        } else if (chunk.start == RichtextChunk::kStyleStart || chunk.start == RichtextChunk::kStyleEnd) {
          QUIB_ASSERT_MSG(chunk.end < styles_.size(), "a style anchor in the tracker names a mark the calculator has");
          delta.push_insert(RichtextStateChunk::style(
              styles_[chunk.end].op, chunk.start == RichtextChunk::kStyleStart ? AnchorType::Start : AnchorType::End));
        } else {
          // Moves are list ops, refused when applied.
          QUIB_UNREACHABLE();
        }
        break;
      }
    }
  }
  // The next computation starts where this one ends, at its target.
  if (!from_start) tracker_->show_diff_target();
  return CalculatedDiff{make_raw_richtext_diff(std::move(delta)), DiffCalcMode::Checkout};
}

}  // namespace quib
