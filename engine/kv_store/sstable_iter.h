// Double-ended walks over sorted tables: `SsTableIter` over one table between
// two bounds, and `MergeIterator` over several tables in priority order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "engine/kv_store/block.h"
#include "engine/kv_store/kv_store.h"
#include "engine/kv_store/sstable.h"

namespace quib {

// Walks the entries of one table whose keys lie within two bounds, ascending
// from the front and descending from the back; the ends meet without
// yielding an entry twice. Blocks are fetched only when an end enters them.
// Borrows the table: it must outlive the iterator.
class SsTableIter {
 public:
  // Requires: the bounds do not cross. Without `keep_blocks`, the blocks it
  // decodes are not put in the table's cache (for a scan read once).
  SsTableIter(const SsTable& table, const Bound& start, const Bound& end, bool keep_blocks = true);

  std::optional<KvEntry> next();
  std::optional<KvEntry> next_back();

  // Moves the front to the first entry of the next block, dropping the rest
  // of the current one; past the back block the iterator is exhausted.
  void next_block();

  bool has_front() const { return !done_ && front_.has_front(); }
  bool has_back() const { return !done_ && back_iter().has_back(); }
  // Valid only while the end has a current entry.
  const SharedBytes& front_key() const { return front_.front_key(); }
  const SharedBytes& back_key() const { return back_iter().back_key(); }
  bool is_exhausted() const { return done_ || (!front_.has_front() && front_block_ >= back_block_); }
  // The block under the front. Requires: !is_exhausted().
  const std::shared_ptr<const Block>& front_block() const { return front_.block(); }

 private:
  const BlockIter& back_iter() const { return shared_ ? front_ : back_; }
  BlockIter& back_iter() { return shared_ ? front_ : back_; }
  void advance_front_block();
  void retreat_back_block();
  void settle_front();
  void settle_back();
  std::shared_ptr<const Block> block(std::int64_t i) const;

  const SsTable* table_;
  bool keep_blocks_ = true;
  std::int64_t front_block_ = 0;
  std::int64_t back_block_ = 0;
  BlockIter front_;
  BlockIter back_;
  bool shared_ = true;
  bool done_ = false;
};

// Several table iterators in priority order: an entry of an earlier
// iterator hides an equal key in every later one.
class MergeIterator {
 public:
  explicit MergeIterator(std::vector<SsTableIter> iters) : iters_(std::move(iters)) {}

  std::optional<KvEntry> next();
  std::optional<KvEntry> next_back();

 private:
  std::vector<SsTableIter> iters_;
};

}  // namespace quib
