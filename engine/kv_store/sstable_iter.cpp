/*
 * Walks a table from both ends with one block iterator per end, and merges several such walks. The
 * constructor places both ends; after each step, settling moves an end across used-up blocks until
 * it has an entry or the ends meet. Once both ends stand in the same block they share the front's
 * block iterator, so an entry taken at one end is gone for the other. The merge picks among its
 * iterators' current keys and consumes equal keys in later iterators.
 */
#include "engine/kv_store/sstable_iter.h"

namespace quib {

namespace {

const std::shared_ptr<const Block>& no_entries() {
  static const std::shared_ptr<const Block> empty = std::make_shared<const Block>();
  return empty;
}

}  // namespace

// With equal keys, [a, a] still holds a, but excluding either side leaves nothing.
bool bounds_cross(const Bound& start, const Bound& end) {
  if (start.is_unbounded() || end.is_unbounded()) return false;
  int c = compare_bytes(start.key, end.key);
  if (c > 0) return true;
  return c == 0 && (start.kind == Bound::Kind::Excluded || end.kind == Bound::Kind::Excluded);
}

SsTableIter::SsTableIter(const SsTable& table, const Bound& start, const Bound& end, bool keep_blocks)
    : table_(&table), keep_blocks_(keep_blocks), front_(no_entries()), back_(no_entries()) {
  const std::int64_t n = static_cast<std::int64_t>(table.block_count());
  if (n == 0 || bounds_cross(start, end)) {
    done_ = true;
    return;
  }
  if (start.is_unbounded()) {
    front_block_ = 0;
    front_ = BlockIter(block(0));
  } else {
    front_block_ = static_cast<std::int64_t>(table.start_block_of(start.key));
    front_ = BlockIter::new_from_key(block(front_block_), start.key);
  }
  back_block_ = end.is_unbounded() ? n - 1 : static_cast<std::int64_t>(table.end_block_of(end.key));
  if (back_block_ < front_block_) {
    // Only an index whose keys do not ascend gets here.
    done_ = true;
    return;
  }
  if (back_block_ != front_block_) {
    shared_ = false;
    auto last = block(back_block_);
    back_ = end.is_unbounded() ? BlockIter(last) : BlockIter::new_until_key(last, end.key);
  } else {
    shared_ = true;
    if (!end.is_unbounded()) front_.back_to_key(end.key);
  }
  settle_front();
  settle_back();
  // Positioning goes by key alone, so an excluded bound that is itself stored is still the current
  // entry here and has to be consumed.
  if (start.kind == Bound::Kind::Excluded && has_front() && front_key() == start.key) next();
  if (end.kind == Bound::Kind::Excluded && has_back() && back_key() == end.key) next_back();
}

std::shared_ptr<const Block> SsTableIter::block(std::int64_t i) const {
  const auto index = static_cast<std::size_t>(i);
  return keep_blocks_ ? table_->block(index) : table_->block_uncached(index);
}

// On reaching the back block the back's iterator is taken over instead of decoding the block
// afresh, which would bring back entries already taken at the back or lying past the end bound.
void SsTableIter::advance_front_block() {
  front_block_ += 1;
  if (front_block_ == back_block_ && !shared_) {
    front_ = std::move(back_);
    back_ = BlockIter(no_entries());
    shared_ = true;
  } else {
    front_ = BlockIter(block(front_block_));
  }
}

void SsTableIter::retreat_back_block() {
  back_block_ -= 1;
  if (back_block_ == front_block_ && !shared_) {
    back_ = BlockIter(no_entries());
    shared_ = true;
  } else {
    back_ = BlockIter(block(back_block_));
  }
}

void SsTableIter::settle_front() {
  while (!front_.has_front() && front_block_ < back_block_) advance_front_block();
}

void SsTableIter::settle_back() {
  while (!back_iter().has_back() && front_block_ < back_block_) retreat_back_block();
}

std::optional<KvEntry> SsTableIter::next() {
  if (!has_front()) return std::nullopt;
  auto entry = front_.next();
  settle_front();
  return KvEntry{std::move(entry->first), std::move(entry->second)};
}

std::optional<KvEntry> SsTableIter::next_back() {
  if (!has_back()) return std::nullopt;
  BlockIter& it = back_iter();
  // The entry is built before the back moves, while its key and value are still the current ones.
  KvEntry entry{it.back_key(), *it.back_value()};
  it.back_to_idx(it.back_index() - 1);
  settle_back();
  return entry;
}

void SsTableIter::next_block() {
  if (done_) return;
  if (front_block_ >= back_block_) {
    done_ = true;
    return;
  }
  advance_front_block();
  settle_front();
}

// With current keys b, b, a, the second b is consumed as a duplicate of the first, then a becomes
// the best and is returned. Dropping that b early loses nothing: the first iterator still holds
// its own b, which hides it.
std::optional<KvEntry> MergeIterator::next() {
  bool passed_over = false;
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < iters_.size(); ++i) {
    SsTableIter& it = iters_[i];
    if (!it.has_front()) {
      passed_over = true;
      continue;
    }
    if (!best) {
      best = i;
      continue;
    }
    int c = compare_bytes(it.front_key(), iters_[*best].front_key());
    if (c < 0) {
      best = i;
    } else if (c == 0) {
      it.next();
    }
  }
  std::optional<KvEntry> out;
  if (best) out = iters_[*best].next();
  // Erasing shifts the indices, so it waits until `best` has been used.
  if (passed_over) std::erase_if(iters_, [](const SsTableIter& it) { return it.is_exhausted(); });
  return out;
}

// The mirror of next(): the greatest back key wins, and the earlier iterator wins a tie.
std::optional<KvEntry> MergeIterator::next_back() {
  bool passed_over = false;
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < iters_.size(); ++i) {
    SsTableIter& it = iters_[i];
    if (!it.has_back()) {
      passed_over = true;
      continue;
    }
    if (!best) {
      best = i;
      continue;
    }
    int c = compare_bytes(it.back_key(), iters_[*best].back_key());
    if (c > 0) {
      best = i;
    } else if (c == 0) {
      it.next_back();
    }
  }
  std::optional<KvEntry> out;
  if (best) out = iters_[*best].next_back();
  if (passed_over) std::erase_if(iters_, [](const SsTableIter& it) { return it.is_exhausted(); });
  return out;
}

}  // namespace quib
