// The walk the sequence calculators share to read what a run of elements
// holds when their tracker knows the run only by the ids of the ops that
// inserted it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "engine/diff_calc/calculator.h"
#include "engine/diff_calc/history_cache.h"
#include "engine/oplog/oplog.h"

namespace quib {

// The change blocks one diff has read elements from. A diff that revives
// many runs reads most of them from a few blocks; asking the store for each
// run would look every one up in its key-value store again.
class BlockCache {
 public:
  explicit BlockCache(const ChangeStore& store) : store_(store) {}

  // The blocks and change ranges of the store that overlap `span`.
  QuibResult<std::vector<BlockChangeRange>> blocks_in_span(const IdSpan& span) {
    const ID start(span.peer, span.counter.start);
    auto it = blocks_.upper_bound(start);
    if (it != blocks_.begin()) {
      const ChangeBlock& b = *std::prev(it)->second;
      if (b.peer() == span.peer && b.counter_start() <= span.counter.start && span.counter.end <= b.counter_end()) {
        std::optional<std::size_t> first = b.change_index_by_counter(span.counter.start);
        std::optional<std::size_t> last = b.change_index_by_counter(span.counter.end - 1);
        if (first && last) return std::vector<BlockChangeRange>{BlockChangeRange{std::prev(it)->second, *first, *last + 1}};
      }
    }
    auto found = store_.iter_blocks_in_span(span);
    if (found) {
      for (const BlockChangeRange& range : *found) blocks_.emplace(range.block->first_id(), range.block);
    }
    return found;
  }

 private:
  const ChangeStore& store_;
  // Parsed, by their first id.
  std::map<ID, std::shared_ptr<const ChangeBlock>> blocks_;
};

// Visits what the ops of (peer, first .. first + len) left in `idx`: the
// part only the shallow root holds through `trimmed(span)`, which returns
// how many elements it pushed, then each op of the kept history that acts
// on `idx`, read from the blocks `blocks` fetches, through `kept(item)`,
// which returns the same as a QuibResult.
// Their sum must be `len`: the tracker's run stands for exactly that many
// elements, and a crafted delete can point a run at ids that never
// inserted them. Errors: DecodeDataCorruptionError, what `kept` returns, or
// a stored block that does not decode.
template <class Trimmed, class Kept>
QuibResult<void> walk_id_span(const DiffCalcContext& ctx, BlockCache& blocks, ContainerIdx idx, PeerID peer,
                              Counter first, std::uint32_t len, Trimmed&& trimmed, Kept&& kept) {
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
    auto found = blocks.blocks_in_span(IdSpan(peer, first, end));
    if (!found) return std::unexpected(found.error());
    for (const BlockChangeRange& range : *found) {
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
