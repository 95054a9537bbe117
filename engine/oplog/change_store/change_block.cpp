/*
 * Moves a block between its parsed changes and its encoded bytes, and answers lookups by counter
 * and Lamport time on the parsed form. Reading starts from the header, decoded through a cell that
 * copies of the bytes share; the changes are decoded later, when a caller needs them. Writers go
 * through make_mut for the block and changes_mut for its list, because the two are shared
 * separately. Appending works on a block without bytes and keeps the counter end, Lamport end and
 * size estimate in step with the list. The estimates at the end supply the sizes that limit a
 * block's growth.
 */
#include "engine/oplog/change_store/change_block.h"

#include <algorithm>

#include "engine/common/assert.h"
#include "engine/oplog/change_store/block_codec_util.h"
#include "engine/oplog/change_store/block_encode.h"

namespace quib {

// ---- ChangeBlockBytes -------------------------------------------------------------

QuibResult<BlockHeaderPtr> ChangeBlockBytes::header() const {
  // Copies of this object point to the same cell, so a header decoded through one serves the
  // others. A failed decode leaves the cell empty, and the next call decodes again.
  auto r = header_->get_or_try_init([&]() -> QuibResult<BlockHeaderPtr> {
    auto h = decode_block_header(bytes_.view());
    if (!h) return std::unexpected(h.error());
    return std::make_shared<const BlockHeader>(std::move(*h));
  });
  if (!r) return std::unexpected(r.error());
  return **r;
}

BlockHeaderPtr ChangeBlockBytes::decoded_header() const {
  const BlockHeaderPtr* h = header_->get();
  return h ? *h : nullptr;
}

QuibResult<std::pair<Lamport, Lamport>> ChangeBlockBytes::lamport_range() const {
  // Uses a header that is already there but does not trigger its decoding: the fallback reads the
  // range alone and leaves the cell empty.
  if (BlockHeaderPtr h = decoded_header()) return std::pair{h->lamport_start(), h->lamport_end()};
  auto r = decode_block_range(bytes_.view());
  if (!r) return std::unexpected(r.error());
  return std::pair{r->lamport_start, r->lamport_end};
}

QuibResult<std::vector<Change>> ChangeBlockBytes::decode_changes(const SharedArena& arena) const {
  auto h = header();
  if (!h) return std::unexpected(h.error());
  auto changes = decode_block(bytes_.view(), arena, h->get());
  if (!changes) return std::unexpected(changes.error());
  // Keep the arena's container tree complete for changes that never pass
  // through the document state.
  for (const Change& c : *changes) {
    // A container created by an op has that op's container as its parent. The child is registered
    // first because set_parent needs its index.
    for (const Op& op : c.ops) {
      arena.visit_child_containers(op, [&](const ContainerID& child) {
        arena.set_parent(arena.register_container(child), op.container);
      });
    }
  }
  return changes;
}

// ---- ChangeBlock ------------------------------------------------------------------

ChangeBlock::ChangeBlock(Change change, std::uint64_t estimated_size) {
  // The length is taken before the change is moved into the list below. Both ranges are half-open
  // and grow by one per atom: counter 10, Lamport 40 and length 5 give [10, 15) and [40, 45).
  const std::int64_t len = change_len(change);
  QUIB_ASSERT(len > 0);
  peer_ = change.id.peer;
  counter_start_ = change.id.counter;
  counter_end_ = static_cast<Counter>(change.id.counter + len);
  lamport_start_ = change.lamport;
  lamport_end_ = static_cast<Lamport>(change.lamport + static_cast<Lamport>(len));
  estimated_size_ = estimated_size;
  flushed_ = false;
  changes_ = std::make_shared<ChangeList>();
  changes_->push_back(std::move(change));
}

QuibResult<ChangeBlock> ChangeBlock::from_stored_bytes(ChangeBlockBytes bytes) {
  auto h = bytes.header();
  if (!h) return std::unexpected(h.error());
  ChangeBlock b;
  b.peer_ = (*h)->peer;
  b.counter_start_ = (*h)->counter_start;
  b.counter_end_ = (*h)->counter_end();
  b.lamport_start_ = (*h)->lamport_start();
  b.lamport_end_ = (*h)->lamport_end();
  // Here the size is the real encoded length, not the sum of op estimates that a parsed block
  // carries.
  b.estimated_size_ = bytes.size();
  b.flushed_ = true;
  b.bytes_.emplace(std::move(bytes));
  return b;
}

const ChangeList& ChangeBlock::changes() const {
  QUIB_ASSERT_MSG(changes_ != nullptr, "change block is not parsed");
  return *changes_;
}

ChangeList& ChangeBlock::changes_mut() {
  QUIB_ASSERT_MSG(changes_ != nullptr, "change block is not parsed");
  // Copying a ChangeBlock copies only the pointer to its list, so a block made unique by make_mut
  // can still share the list with the block it came from. Without this copy an append would show
  // up in that other block.
  if (changes_.use_count() > 1) changes_ = std::make_shared<ChangeList>(*changes_);
  return *changes_;
}

std::optional<std::size_t> ChangeBlock::change_index_by_lamport(Lamport lamport) const {
  const ChangeList& cs = changes();
  // Finds the first change above `lamport` and steps back one. With changes at 5, 9 and 20, a
  // query of 12 stops at index 2 and returns 1; a query of 4 returns none. There is no upper
  // check, so a large value returns the last change.
  auto it = std::upper_bound(cs.begin(), cs.end(), lamport,
                             [](Lamport l, const Change& c) { return l < c.lamport; });
  if (it == cs.begin()) return std::nullopt;
  return static_cast<std::size_t>(it - cs.begin()) - 1;
}

std::optional<std::size_t> ChangeBlock::change_index_by_counter(Counter counter) const {
  const ChangeList& cs = changes();
  auto it = std::upper_bound(cs.begin(), cs.end(), counter,
                             [](Counter c, const Change& ch) { return c < ch.id.counter; });
  if (it == cs.begin()) return std::nullopt;
  std::size_t i = static_cast<std::size_t>(it - cs.begin()) - 1;
  // The search looks at first counters only, so a counter past the end of the change it finds must
  // be rejected here.
  if (counter >= cs[i].id.counter + change_len(cs[i])) return std::nullopt;
  return i;
}

ChangeBlock& ChangeBlock::make_mut(std::shared_ptr<ChangeBlock>& block) {
  // The copy is shallow: it shares the change list and the header cell with the old block. Holders
  // of the old block are unaffected because only the caller's pointer is replaced.
  if (block.use_count() > 1) block = std::make_shared<ChangeBlock>(*block);
  return *block;
}

QuibResult<void> ChangeBlock::ensure_parsed(std::shared_ptr<ChangeBlock>& block,
                                                          const SharedArena& arena) {
  if (block->is_parsed()) return {};
  // Decoding comes before make_mut, so a failure neither copies nor alters the block. An unparsed
  // block must hold bytes, since they are dereferenced here without a check.
  auto changes = block->bytes_->decode_changes(arena);
  if (!changes) return std::unexpected(stored_block_error(changes.error()));
  ChangeBlock& b = make_mut(block);
  b.changes_ = std::make_shared<ChangeList>(std::move(*changes));
  return {};
}

QuibResult<ChangeBlockBytes> ChangeBlock::to_bytes(std::shared_ptr<ChangeBlock>& block, const SharedArena& arena) {
  if (!block->is_parsed()) return *block->bytes_;
  if (!block->has_bytes()) {
    auto encoded = encode_block(*block->changes_, arena);
    if (!encoded) return std::unexpected(encoded.error());
    // The local copy is what gets returned; the block keeps another that shares its header cell.
    // Encoding has succeeded by now, so the parsed changes can be dropped.
    ChangeBlockBytes bytes(SharedBytes(std::move(*encoded)));
    ChangeBlock& b = make_mut(block);
    b.bytes_.emplace(bytes);
    b.changes_.reset();
    return bytes;
  }
  ChangeBlock& b = make_mut(block);
  b.changes_.reset();
  return *b.bytes_;
}

QuibResult<std::optional<std::pair<std::size_t, std::size_t>>> ChangeBlock::change_range_for_span(
    std::shared_ptr<ChangeBlock>& block, Counter start, Counter end, const SharedArena& arena) {
  using Range = std::optional<std::pair<std::size_t, std::size_t>>;
  // Decided from the block's own range, so a span that misses the block costs no parsing.
  if (block->counter_end() <= start || block->counter_start() >= end) return Range{};
  if (auto r = ensure_parsed(block, arena); !r) return std::unexpected(r.error());
  const ChangeList& cs = block->changes();
  if (block->counter_start() >= start && block->counter_end() <= end) return Range{{0, cs.size()}};
  // First change that ends after `start`, and one past the last change that
  // starts before `end`.
  auto first = std::partition_point(cs.begin(), cs.end(), [&](const Change& c) {
    return c.id.counter + change_len(c) <= start;
  });
  // With changes [0, 5), [5, 8), [8, 12) and the span [6, 9), the first search stops at index 1,
  // since 8 is above 6, and this one at index 3, since 8 is below 9. The result is {1, 3}.
  auto last = std::partition_point(cs.begin(), cs.end(), [&](const Change& c) { return c.id.counter < end; });
  std::size_t f = static_cast<std::size_t>(first - cs.begin());
  std::size_t l = static_cast<std::size_t>(last - cs.begin());
  if (f >= l) return Range{};
  return Range{{f, l}};
}

namespace {

// The one exception to the size limit: a change of one op that simply
// extends the block's last op (a long insert cut into pieces folds back).
bool single_op_continues(const Change& last, const Change& next) {
  QUIB_ASSERT(!last.ops.empty());
  if (next.ops.size() != 1) return false;
  const Op& a = last.ops.back();
  const Op& b = next.ops.front();
  if (a.ctr_end() != b.counter || a.container != b.container) return false;
  const ListOpContent* la = a.content.as_list();
  const ListOpContent* lb = b.content.as_list();
  return la != nullptr && lb != nullptr && la->can_merge(*lb);
}

}  // namespace

bool ChangeBlock::try_append(Change& change, std::uint64_t est, std::int64_t merge_interval) {
  QUIB_ASSERT(!bytes_.has_value());
  ChangeList& cs = changes_mut();
  QUIB_ASSERT(!cs.empty());
  const std::uint64_t new_size = estimated_size_ + est;
  const std::int64_t len = change_len(change);
  // Saved now because `change` may be moved into the list before the Lamport end is computed.
  const Lamport lamport = change.lamport;
  Change& last = cs.back();
  if (last.can_merge_next(change, merge_interval)) {
    // Both refusals come before anything is moved, which keeps `change` intact for the caller when
    // the result is false.
    if (new_size > kMaxBlockEstimate && !single_op_continues(last, change)) return false;
    // The change is consumed from here on: its ops move over.
    for (Op& op : change.ops.ops_mut()) {
      // Measured before the move, which may empty the op. An op for which push_op returns true
      // adds nothing to the estimate.
      const std::uint64_t op_est = estimate_op_size(op);
      if (!last.push_op(std::move(op))) estimated_size_ += op_est;
    }
  } else {
    if (new_size > kMaxBlockEstimate) return false;
    // This can reallocate the list, so `last` must not be used after it.
    cs.push_back(std::move(change));
    estimated_size_ += est;
  }
  // The counter end advances by length because counters are consecutive, while the Lamport end
  // restarts from the change's own time, which may jump. Ends of 15 and 45 plus a change of length
  // 3 at Lamport 60 become 18 and 63.
  counter_end_ = static_cast<Counter>(counter_end_ + len);
  lamport_end_ = static_cast<Lamport>(lamport + static_cast<Lamport>(len));
  flushed_ = false;
  return true;
}

void ChangeBlock::set_parsed_changes(ChangeList changes) {
  // A new list is allocated, so holders of the old one keep it. The ranges, estimate and flushed
  // flag are not recomputed.
  changes_ = std::make_shared<ChangeList>(std::move(changes));
  bytes_.reset();
}

// ---- BlockChangeRef ----------------------------------------------------------------

BlockChangeRef::BlockChangeRef(std::shared_ptr<const ChangeBlock> block, std::size_t index)
    : block_(std::move(block)), index_(index) {
  QUIB_ASSERT(block_ != nullptr);
  QUIB_ASSERT(block_->is_parsed());
  QUIB_ASSERT(index_ < block_->changes().size());
}

std::optional<std::size_t> BlockChangeRef::op_at_counter(Counter counter) const {
  const Change& c = **this;
  if (counter >= c.id.counter + change_len(c)) return std::nullopt;
  std::span<const Op> ops = c.ops.ops();
  // Ops at counters 10 and 14 with a query of 15 stop past the second op, giving index 1. A
  // counter before the first op would trip the assertion below.
  auto it = std::partition_point(ops.begin(), ops.end(), [&](const Op& op) { return op.counter <= counter; });
  QUIB_ASSERT(it != ops.begin());
  return static_cast<std::size_t>(it - ops.begin()) - 1;
}

std::optional<ChangeOpItem> ChangeOpsIter::next() {
  const Change& c = *change_;
  const std::size_t n = c.ops.size();
  if (!started_) {
    // A long change is entered at the op that holds `start`, not walked
    // from its first op.
    started_ = true;
    // A start at or past the change's end gives n, so the loop below yields nothing.
    if (start_ > c.id.counter) next_op_ = change_.op_at_counter(start_).value_or(n);
  }
  while (next_op_ < n) {
    const Op& op = c.ops[next_op_++];
    // Ops are in counter order, so no later op can overlap the span either.
    if (op.counter >= end_) break;
    const std::int64_t len = op.atom_len();
    auto clamp = [&](std::int64_t v) { return std::clamp<std::int64_t>(v, 0, len); };
    // Offsets are relative to the op and clamped to its atoms. For the span [12, 20) and an op of
    // 5 atoms at counter 10, they are 2 and 5. An op wholly outside the span gets equal offsets
    // and is skipped.
    const std::int64_t s = clamp(static_cast<std::int64_t>(start_) - op.counter);
    const std::int64_t e = clamp(static_cast<std::int64_t>(end_) - op.counter);
    if (s == e) continue;
    return ChangeOpItem{op,
                        c.id.peer,
                        c.timestamp,
                        static_cast<std::uint32_t>(s),
                        static_cast<std::uint32_t>(e),
                        static_cast<Lamport>(op.counter - c.id.counter + static_cast<std::int64_t>(c.lamport))};
  }
  return std::nullopt;
}

// ---- Estimates --------------------------------------------------------------------

std::uint64_t estimate_op_size(const Op& op) {
  if (const ListOpContent* list = op.content.as_list()) {
    if (const auto* ins = list->get_if<ListOpContent::Insert>()) {
      const ContainerType type = op.container.kind();
      if (type == ContainerType::Text) return ins->slice.len();
      QUIB_ASSERT_MSG(type == ContainerType::List || type == ContainerType::MovableList,
                      "a list insert into a {} container", type.to_u8());
      // Widened before multiplying so that the product is computed in 64 bits; three items count
      // as 12.
      return 4 * std::uint64_t{ins->slice.len()};
    }
    if (const auto* ins = list->get_if<ListOpContent::InsertText>()) return ins->slice.len();
    if (list->is<ListOpContent::Delete>() || list->is<ListOpContent::Move>()) return 8;
    if (list->is<ListOpContent::Set>()) return 7;
    if (list->is<ListOpContent::StyleStart>()) return 10;
    return 1;  // StyleEnd
  }
  if (op.content.as_map()) return 3;
  if (op.content.as_tree()) return 8;
  return 6;
}

std::uint64_t estimate_change_size(const Change& change) {
  std::uint64_t sum = 0;
  for (const Op& op : change.ops) sum += estimate_op_size(op);
  // Dependencies count four bytes each, with a minimum of one: a single delete without
  // dependencies comes to 8 + 4 = 12.
  return sum + 4 * std::max<std::uint64_t>(1, change.deps.size());
}

}  // namespace quib
