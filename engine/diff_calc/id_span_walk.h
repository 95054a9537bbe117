// The walk the sequence calculators share to read what a run of elements
// holds when their tracker knows the run only by the ids of the ops that
// inserted it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>

#include "engine/diff_calc/calculator.h"
#include "engine/diff_calc/history_cache.h"
#include "engine/oplog/oplog.h"

namespace quib {

// Visits what the ops of (peer, first .. first + len) left in `idx`: the
// part only the shallow root holds through `trimmed(span)`, which returns
// how many elements it pushed, then each op of the kept history that acts
// on `idx` through `kept(item)`, which returns the same as a QuibResult.
// Their sum must be `len`: the tracker's run stands for exactly that many
// elements, and a crafted delete can point a run at ids that never
// inserted them. Errors: DecodeDataCorruptionError, what `kept` returns, or
// a stored block that does not decode.
template <class Trimmed, class Kept>
QuibResult<void> walk_id_span(const DiffCalcContext& ctx, ContainerIdx idx, PeerID peer, Counter first,
                              std::uint32_t len, Trimmed&& trimmed, Kept&& kept) {
  if (peer == kPeerIdMax) return std::unexpected(QuibError::DecodeDataCorruptionError{});
  const Counter end = wrapping_add(first, static_cast<std::int32_t>(len));
  if (end < first) return std::unexpected(QuibError::DecodeDataCorruptionError{});
  std::uint64_t pushed = 0;
  const Counter root_end = ctx.oplog.dag().shallow_root_vv().end_of(peer);
  if (first < root_end) {
    pushed += trimmed(IdSpan(peer, first, std::min(end, root_end)));
    first = root_end;
  }
  if (first < end) {
    auto blocks = ctx.history.change_store().iter_blocks_in_span(IdSpan(peer, first, end));
    if (!blocks) return std::unexpected(blocks.error());
    for (const BlockChangeRange& range : *blocks) {
      for (std::size_t c = range.first; c < range.last; ++c) {
        ChangeOpsIter ops(BlockChangeRef(range.block, c), first, end);
        while (std::optional<ChangeOpItem> item = ops.next()) {
          if (item->op.container != idx) continue;
          QuibResult<std::uint64_t> n = kept(*item);
          if (!n) return std::unexpected(n.error());
          pushed += *n;
        }
      }
    }
  }
  if (pushed != len) return std::unexpected(QuibError::DecodeDataCorruptionError{});
  return {};
}

}  // namespace quib
