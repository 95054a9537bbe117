// The in-memory key-value store: recent writes in an ordered memory table,
// earlier content in immutable sorted tables, newest last.
//
// Reads consult the memory table first, then the tables from the newest to
// the oldest; the first source holding the key decides, also when its value
// is a deletion mark. export_all() merges every source into one image,
// which then becomes the store's only table.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <vector>

#include "engine/kv_store/block.h"
#include "engine/kv_store/kv_store.h"
#include "engine/kv_store/sstable.h"

namespace quib {

class MemKvStore final : public KvStore {
 public:
  using MemTable = std::map<SharedBytes, SharedBytes, BytesLess>;

  // Requires: block_size < 65536.
  MemKvStore(std::size_t block_size, CompressionType compression, bool should_encode_none);
  // The settings every store of the engine uses: 4,096-byte LZ4 blocks,
  // deletion marks left out of images.
  static std::unique_ptr<MemKvStore> with_default_settings();

  std::string debug_string() const override;
  std::optional<SharedBytes> get(ByteView key) const override;
  void set(ByteView key, SharedBytes value) override;
  bool compare_and_swap(ByteView key, std::optional<ByteView> expected, SharedBytes new_value) override;
  std::optional<SharedBytes> remove(ByteView key) override;
  bool contains_key(ByteView key) const override;
  std::unique_ptr<KvIterator> scan(const Bound& start, const Bound& end) const override;
  // Blocks decoded for it stay out of the tables' caches.
  std::unique_ptr<KvIterator> scan_once(const Bound& start, const Bound& end) const override;
  // Keeps one block per table, out of the tables' caches.
  std::unique_ptr<KvReader> reader() const override;
  // With one table and nothing written since, walks its blocks directly;
  // they are decoded through the table's cache, as scan() decodes them.
  void visit_entries(const std::function<bool(ByteView key, ByteView value)>& visit) const override;
  // With one table and nothing written since, a run is a range of its
  // blocks, numbered by its first block, walked on the loop threads.
  void visit_entry_runs(const std::function<bool(std::size_t run, ByteView key, ByteView value)>& visit,
                        bool keep_blocks) const override;
  // As visit_entry_runs(visit, false), except that a value filling a large
  // block alone is given only as its first `head_len` bytes (`whole` false)
  // where those can be decoded without the rest of the block; a reader
  // that needs more of it looks the key up. Every other value comes whole.
  void visit_entry_heads(std::size_t head_len,
                         const std::function<bool(std::size_t run, ByteView key, ByteView value, bool whole)>& visit)
      const;
  // The blocks of the one table, whatever was written since it was
  // imported.
  std::size_t image_block_count() const override;
  std::optional<std::size_t> image_block_of(ByteView key) const override;
  void visit_image_block(std::size_t block,
                         const std::function<bool(ByteView key, ByteView value)>& visit) const override;
  std::size_t len() const override;
  bool is_empty() const override;
  std::size_t size() const override;
  QuibResult<SharedBytes> export_all() override;
  // Images are imported with every block's range and checksum checked.
  QuibResult<void> import_all(SharedBytes image) override;
  QuibResult<void> import_all_checking_sums_on_read(SharedBytes image) override;
  QuibResult<void> check_image_block(std::size_t block) const override;
  std::shared_ptr<LockedKvStore> clone_store() const override;

  const MemTable& mem_table() const { return mem_table_; }
  const std::vector<std::unique_ptr<SsTable>>& tables() const { return ss_table_; }

 private:
  std::unique_ptr<KvIterator> merged_scan(const Bound& start, const Bound& end, bool filter_empty,
                                          bool keep_blocks = true) const;
  QuibResult<void> export_with_encoded_block(SsTableBuilder& builder) const;

  MemTable mem_table_;
  std::vector<std::unique_ptr<SsTable>> ss_table_;
  std::size_t block_size_;
  CompressionType compression_type_;
  bool should_encode_none_;
};

}  // namespace quib
