// The sorted table image: every entry of a store in ascending key order, cut
// into blocks, followed by a block index with its checksum.
//
//   0             "QUIB"
//   4             schema version 0
//   5             the blocks, back to back, each in its stored form
//   meta offset   u32 block count n
//                 n index entries: u32 offset, u16 first key length, first
//                 key, flags (0x80 large, low bits the compression), and for
//                 a normal block u16 last key length and last key
//                 u32 xxHash32 of the index entries
//   length - 4    u32 meta offset
//
// `SsTableBuilder` writes an image; `SsTable` is a parsed image whose blocks
// are decoded on first use and kept in a block cache.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/common/error.h"
#include "engine/kv_store/block.h"
#include "engine/kv_store/shared_bytes.h"

namespace quib {

inline constexpr std::size_t kMaxKeyLen = 65535;
inline constexpr std::uint32_t kMaxBlockCount = 10'000'000;
inline constexpr std::uint64_t kMaxImageLen = 0xFFFFFFFFull;  // offsets are 32-bit
inline constexpr std::size_t kBlockCacheCapacity = 1 << 20;

struct BlockMeta {
  std::uint32_t offset = 0;
  bool is_large = false;
  CompressionType compression_type = CompressionType::None;
  SharedBytes first_key;
  std::optional<SharedBytes> last_key;  // none for a large block

  // The last key, which for a large block is its first key.
  const SharedBytes& effective_last_key() const { return last_key ? *last_key : first_key; }
};

// A concurrent cache from block index to decoded block, for a table of
// `block_count` blocks. It holds at most its capacity (each block weighs 1),
// dropping the block loaded longest ago; a dropped block is decoded again
// when next needed. A block is loaded once even when several threads ask
// for it together.
class BlockCache {
 public:
  explicit BlockCache(std::size_t block_count, std::size_t capacity = kBlockCacheCapacity)
      : capacity_(capacity), block_count_(block_count) {}
  BlockCache(const BlockCache&) = delete;
  BlockCache& operator=(const BlockCache&) = delete;

  // The block at `index`, loaded with load() when it is not in the cache.
  // A thread asking for a block that another thread is loading waits for
  // that load rather than decoding the block a second time.
  template <typename Loader>
  std::shared_ptr<const Block> get_or_load(std::size_t index, Loader&& load) {
    QUIB_ASSERT(index < block_count_);
    std::unique_lock lock(mu_);
    // The slots are made on first use, so a table that is never read costs
    // nothing.
    if (slots_.empty()) {
      slots_.resize(block_count_);
      loading_.resize(block_count_);
    }
    loaded_cv_.wait(lock, [&] { return !loading_[index]; });
    if (slots_[index]) return slots_[index];
    loading_[index] = true;
    lock.unlock();
    // Loaded outside the lock, so that threads loading different blocks
    // decompress them at once.
    std::shared_ptr<const Block> block = load();
    lock.lock();
    loading_[index] = false;
    if (loaded_.size() >= capacity_) {
      slots_[loaded_.front()].reset();
      loaded_.pop_front();
    }
    slots_[index] = block;
    loaded_.push_back(index);
    lock.unlock();
    loaded_cv_.notify_all();
    return block;
  }

  // The block when it is in the cache.
  std::shared_ptr<const Block> find(std::size_t index) const {
    std::lock_guard lock(mu_);
    return index < slots_.size() ? slots_[index] : nullptr;
  }

  std::size_t len() const {
    std::lock_guard lock(mu_);
    return loaded_.size();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable loaded_cv_;  // a load finished
  std::size_t capacity_;
  std::size_t block_count_;
  std::vector<std::shared_ptr<const Block>> slots_;
  std::vector<bool> loading_;  // a thread is loading the block
  std::deque<std::size_t> loaded_;  // indices in the order they were loaded
};

class SsTable {
 public:
  // How import_all checks the blocks beyond the index.
  enum class BlockCheck : std::uint8_t {
    kNone,
    // Block offsets ascend within [5, meta offset], every block holds at
    // least its checksum, and every block's checksum matches.
    kWhole,
    // As kWhole, but each block's checksum is left to block_sum_matches: a
    // reader of a few blocks of a large image hashes only those.
    kRangesNow,
  };

  // Parses an image: header and block index only, and the blocks as `check`
  // says. `bytes` is kept, not copied.
  static QuibResult<SsTable> import_all(SharedBytes bytes, BlockCheck check);
  static QuibResult<SsTable> import_all(SharedBytes bytes, bool validate_blocks) {
    return import_all(std::move(bytes), validate_blocks ? BlockCheck::kWhole : BlockCheck::kNone);
  }

  SsTable(SsTable&&) = default;
  SsTable& operator=(SsTable&&) = default;

  // A table sharing this one's image and keys, with an empty block cache.
  SsTable copy() const;

  // The value stored for `key` in this table, also an empty one.
  std::optional<SharedBytes> get(ByteView key) const;
  // Whether an entry with exactly this key exists, whatever its value.
  bool contains_key(ByteView key) const;

  std::size_t block_count() const { return meta_.size(); }
  // Whether block i's stored checksum matches its bytes. Hashed at the
  // first call only for a table imported with BlockCheck::kRangesNow;
  // always true for any other. Safe to call from several threads at once.
  // Requires: i < block_count().
  bool block_sum_matches(std::size_t i) const;
  // Whether every block's checksum matches: the blocks not checked yet are
  // hashed now, on the loop threads.
  bool all_sums_match() const;
  // The last block whose first key is at most `key` (0 when none is).
  std::size_t start_block_of(ByteView key) const { return start_block_of(key, KeyPrefix::of(key)); }
  std::size_t start_block_of(ByteView key, const KeyPrefix& prefix) const;
  // The block that would hold `key`; none when the key lies outside the
  // table's keys.
  std::optional<std::size_t> block_for(ByteView key, const KeyPrefix& prefix) const;
  // The number of blocks whose last key is at most `key`, capped at n - 1.
  std::size_t end_block_of(ByteView key) const;
  // Block i through the cache. A block whose bytes cannot be read or decoded
  // is seen as a block without entries. Requires: i < block_count().
  std::shared_ptr<const Block> block(std::size_t i) const;
  // Block i from the cache when there, else decoded without being kept.
  std::shared_ptr<const Block> block_uncached(std::size_t i) const;
  // Replaces `out` with the first `len` bytes of the value that large block
  // i holds alone, decoded without the rest of the block where its stored
  // form allows (decompress_block_head); false otherwise, and for a block
  // that is not large. Requires: i < block_count().
  bool large_block_head(std::size_t i, std::size_t len, std::vector<std::uint8_t>& out) const;

  const SharedBytes& data() const { return data_; }
  const SharedBytes& first_key() const { return first_key_; }
  const SharedBytes& last_key() const { return last_key_; }
  const std::vector<BlockMeta>& meta() const { return meta_; }
  std::size_t meta_offset() const { return meta_offset_; }
  const BlockCache& cache() const { return *block_cache_; }

  // SsTable { data: b"..", first_key: b"..", last_key: b"..", meta: [BlockMeta
  // { .. }], meta_offset: 12, block_cache: Cache { .. } }
  std::string debug_string() const;

 private:
  friend class SsTableBuilder;
  SsTable(SharedBytes data, std::vector<BlockMeta> meta, std::size_t meta_offset);
  std::shared_ptr<const Block> read_block(std::size_t i) const;
  // Where block i's stored form (body and checksum) lies in the image;
  // nothing where the index points outside it.
  std::optional<std::pair<std::size_t, std::size_t>> stored_range(std::size_t i) const;

  // What block_sum_matches found of each block of a table imported with
  // BlockCheck::kRangesNow: shared by the table's copies, which share its
  // bytes.
  struct BlockSums {
    explicit BlockSums(std::size_t blocks) : state(blocks), unchecked(blocks) {}
    enum : std::uint8_t { kUnknown, kSound, kDamaged };
    std::vector<std::atomic<std::uint8_t>> state;
    std::atomic<std::size_t> unchecked;
  };

  SharedBytes data_;
  std::shared_ptr<BlockSums> sums_;  // none when every checksum was checked
  SharedBytes first_key_;
  SharedBytes last_key_;
  std::vector<BlockMeta> meta_;
  // Each block's first key prefix, in one array for the binary search.
  std::vector<KeyPrefix> first_prefixes_;
  std::size_t meta_offset_ = 0;
  std::unique_ptr<BlockCache> block_cache_;
};

// Lookups into one table, each as SsTable::get gives it, that keep the
// block the last one used instead of caching it (see KvReader).
class SsTableReader {
 public:
  explicit SsTableReader(const SsTable& table) : table_(&table) {}
  // Valid until the next lookup on this reader.
  std::optional<ByteView> get(ByteView key);
  // Block i, decoded into this reader unless it holds it already; valid
  // until the next lookup or call. Requires: i < the table's block_count().
  const Block& hold_block(std::size_t i);

 private:
  const SsTable* table_;
  std::size_t block_index_ = 0;
  std::shared_ptr<const Block> block_;  // block block_index_, once one was used
};

class SsTableBuilder {
 public:
  // `max_image_len` is the largest image it will write (below 4 GiB).
  SsTableBuilder(std::size_t block_size, CompressionType compression, bool should_encode_none,
                 std::uint64_t max_image_len = kMaxImageLen);

  // Adds one entry. Keys must ascend strictly across add() and add_block().
  // An empty value is dropped unless deletion marks are kept. Fails, leaving
  // the builder unusable, for a key longer than 65,535 bytes or an image
  // that would pass the size limit.
  QuibResult<void> add(ByteView key, const SharedBytes& value);

  // Adds every entry of a decoded block whose keys all lie above the keys
  // added so far and below every key added later; a block large enough is
  // copied whole (in its stored form when the compression matches).
  QuibResult<void> add_block(const std::shared_ptr<const Block>& block);

  bool is_empty() const { return meta_.empty() && block_builder_.is_empty(); }

  QuibResult<SsTable> finish() &&;

 private:
  QuibResult<void> finish_current_block();
  QuibResult<void> append_block(const Block& block);

  BlockBuilder block_builder_;
  std::vector<std::uint8_t> image_;
  std::vector<BlockMeta> meta_;
  std::optional<SharedBytes> current_first_key_;
  std::optional<SharedBytes> current_last_key_;
  std::size_t block_size_;
  CompressionType compression_;
  bool should_encode_none_;
  std::uint64_t max_image_len_;
};

}  // namespace quib
