/*
 * Writes and reads the image of an immutable sorted table: a 5-byte header, the encoded blocks, an
 * index with one entry per block, the checksum of the index entries, and the offset of the index.
 * The builder packs ascending entries into blocks and writes the index last; import_all() starts
 * at the end of the image, parses the index and leaves the blocks encoded. A lookup narrows to one
 * block by binary search over the first keys and decodes just that block, through the shared cache
 * or for a single reader. Writer and parser spell out the same layout separately, so a change to
 * one needs the same change in the other.
 */
#include "engine/kv_store/sstable.h"

#include <algorithm>
#include <atomic>

#include <fmt/format.h>

#include "engine/common/debug.h"

#include "engine/common/assert.h"
#include "engine/common/little_endian.h"
#include "engine/common/parallel.h"
#include "engine/kv_store/block_head.h"
#include "engine/kv_store/kv_error.h"

namespace quib {

using kv_detail::decode_error;
using kv_detail::invalid_bytes;

namespace {

constexpr std::uint8_t kMagic[4] = {'Q', 'U', 'I', 'B'};
constexpr std::uint8_t kSchemaVersion = 0;
// Four magic bytes and the version byte; no block can start before this offset.
constexpr std::size_t kHeaderLen = 5;
// A normal block's body: an entry area below 2^17 bytes (16-bit offsets, and
// no value in a normal block reaches 2^16), its offsets and its count.
constexpr std::size_t kMaxNormalBody = 4 * 65536;

// Lengths and offsets here are written in their low 16 or 32 bits.
void push_u16(std::vector<std::uint8_t>& out, std::size_t v) { append_u16_le(out, static_cast<std::uint16_t>(v)); }
// The cast drops high bits without notice, so values must be bounded beforehand, as finish() does
// by checking the final image length before it writes the index.
void push_u32(std::vector<std::uint8_t>& out, std::uint64_t v) { append_u32_le(out, static_cast<std::uint32_t>(v)); }

// The index stores key lengths in 16 bits, so a longer key has to be refused rather than have its
// length cut.
QuibError key_too_long(std::size_t len) {
  return decode_error(fmt::format("key of {} bytes is longer than the 65535 an image can hold", len));
}

std::string hex_text(ByteView bytes) { return debug_string(DebugBytes{bytes}); }

}  // namespace

// ---- SsTable ----

SsTable::SsTable(SharedBytes data, std::vector<BlockMeta> meta, std::size_t meta_offset)
    : data_(std::move(data)),
      meta_(std::move(meta)),
      meta_offset_(meta_offset),
      block_cache_(std::make_unique<BlockCache>(meta_.size())) {
  // Without blocks both keys stay empty, which looks the same as a table holding the empty key;
  // block_for() therefore tests for an empty index first.
  if (!meta_.empty()) {
    first_key_ = meta_.front().first_key;
    last_key_ = meta_.back().effective_last_key();
  }
  // Runs parallel to meta_, one prefix per block in the same order, so that start_block_of() can
  // mostly search without following each key into the image.
  first_prefixes_.reserve(meta_.size());
  for (const BlockMeta& m : meta_) first_prefixes_.push_back(KeyPrefix::of(m.first_key.view()));
}

// The copy shares the image bytes and the checksum verdicts, so a block hashed through one table
// is known to the other. The constructor gives it a block cache of its own.
SsTable SsTable::copy() const {
  SsTable out(data_, meta_, meta_offset_);
  out.sums_ = sums_;
  return out;
}

// Parses the index and, unless `check` is kNone, verifies block ranges and key order. With kWhole
// every block is hashed here as well; otherwise the table keeps its BlockSums, and
// block_sum_matches() hashes a block when first asked about it.
QuibResult<SsTable> SsTable::import_all(SharedBytes bytes, BlockCheck check) {
  const bool validate_blocks = check != BlockCheck::kNone;
  const std::size_t len = bytes.size();
  // The header's 5 bytes and the trailing 4-byte index offset; a shorter input would make the
  // reads and subtractions below run out of bounds.
  if (len < 9) return std::unexpected(decode_error("Invalid sstable bytes"));
  const std::uint8_t* p = bytes.data();
  if (!std::equal(kMagic, kMagic + 4, p)) return std::unexpected(decode_error("Invalid magic number"));
  if (p[4] != kSchemaVersion) {
    return std::unexpected(decode_error(fmt::format(
        "Invalid schema version {}, current support max version is {}", p[4], kSchemaVersion)));
  }
  const std::size_t meta_offset = load_u32_le(p + len - 4);
  // The first test keeps the subtraction in the second from wrapping. The index needs 4 bytes for
  // its count and, tested next, 4 for its checksum, so an image without blocks has 5 + 4 + 4 + 4 =
  // 17 bytes.
  if (meta_offset >= len - 4 || len - 4 - meta_offset < 4) return std::unexpected(invalid_bytes());
  const std::uint32_t count = load_u32_le(p + meta_offset);
  if (count > kMaxBlockCount || len - 4 - (meta_offset + 4) < 4) return std::unexpected(invalid_bytes());
  // The sum covers the entries but not the count. A wrong count is still noticed: too high, and
  // the parser runs out of bytes; too low, and bytes remain after the stored checksum.
  const std::uint32_t computed = checksum32(bytes.view().subspan(meta_offset + 4, len - 8 - (meta_offset + 4)));

  ByteView rest = bytes.view().subspan(meta_offset + 4, len - 4 - (meta_offset + 4));
  // The index's keys are windows into the image, which the table keeps.
  auto slice_of = [&](ByteView part) {
    // `part` must be a view into `bytes`, since its position is found by pointer difference.
    const auto from = static_cast<std::size_t>(part.data() - bytes.data());
    return bytes.slice(from, from + part.size());
  };
  std::vector<BlockMeta> meta;
  // Each index entry takes at least 7 bytes, so the claimed count cannot
  // drive the allocation past what the bytes can hold.
  meta.reserve(std::min<std::size_t>({count, rest.size() / 7, 65536}));
  for (std::uint32_t i = 0; i < count; ++i) {
    BlockMeta m;
    auto offset = read_u32_le(rest);
    if (!offset) return std::unexpected(offset.error());
    m.offset = offset->value;
    auto first_len = read_u16_le(offset->rest);
    if (!first_len) return std::unexpected(first_len.error());
    rest = first_len->rest;
    if (rest.size() < first_len->value) return std::unexpected(invalid_bytes());
    m.first_key = slice_of(rest.first(first_len->value));
    rest = rest.subspan(first_len->value);
    auto flags = read_u8(rest);
    if (!flags) return std::unexpected(flags.error());
    rest = flags->rest;
    // The top bit marks a large block and the low seven bits give the compression. A large block
    // holds a single entry, so no last key follows in its index entry.
    m.is_large = (flags->value & 0x80) != 0;
    auto compression = compression_type_from(flags->value & 0x7f);
    if (!compression) return std::unexpected(compression.error());
    m.compression_type = *compression;
    if (!m.is_large) {
      auto last_len = read_u16_le(rest);
      if (!last_len) return std::unexpected(last_len.error());
      rest = last_len->rest;
      if (rest.size() < last_len->value) return std::unexpected(invalid_bytes());
      m.last_key = slice_of(rest.first(last_len->value));
      rest = rest.subspan(last_len->value);
    }
    meta.push_back(std::move(m));
  }
  auto stored = read_u32_le(rest);
  if (!stored) return std::unexpected(stored.error());
  if (stored->value != computed) return std::unexpected(kv_detail::checksum_mismatch());
  if (!stored->rest.empty()) return std::unexpected(invalid_bytes());

  if (validate_blocks) {
    // Ranges and key order first, then the checksums, so a bad index costs
    // no hashing.
    if (meta_offset < kHeaderLen) return std::unexpected(invalid_bytes());
    // Within a block the first and last key may be equal, as with a single entry. Between blocks
    // the order is strict, because a lookup searches one block and would miss a key's copy in the
    // neighbour.
    for (std::size_t i = 0; i < meta.size(); ++i) {
      bool ordered = compare_bytes(meta[i].first_key, meta[i].effective_last_key()) <= 0 &&
                     (i == 0 || compare_bytes(meta[i - 1].effective_last_key(), meta[i].first_key) < 0);
      if (!ordered) return std::unexpected(decode_error(fmt::format("Invalid block {}: keys out of order", i)));
    }
    for (std::size_t i = 0; i < meta.size(); ++i) {
      const std::size_t start = meta[i].offset;
      // No block length is stored: a block ends where the next one starts, and the last one ends
      // at the index.
      const std::size_t end = i + 1 < meta.size() ? meta[i + 1].offset : meta_offset;
      if (start < kHeaderLen || end > meta_offset) return std::unexpected(invalid_bytes());
      if (end < start || end - start < 4) {
        return std::unexpected(decode_error(fmt::format("Invalid block {}: shorter than its checksum", i)));
      }
    }
    SsTable table(std::move(bytes), std::move(meta), meta_offset);
    // A null sums_ means that no checksum is left to verify, which is why it is dropped again once
    // all blocks have matched.
    if (!table.meta_.empty()) table.sums_ = std::make_shared<BlockSums>(table.meta_.size());
    if (check == BlockCheck::kWhole) {
      if (!table.all_sums_match()) return std::unexpected(kv_detail::checksum_mismatch());
      table.sums_.reset();
    }
    return table;
  }
  return SsTable(std::move(bytes), std::move(meta), meta_offset);
}

// Hashes a block at most once per thread that finds its state unknown, then answers from the
// recorded verdict, for damaged blocks too.
bool SsTable::block_sum_matches(std::size_t i) const {
  QUIB_ASSERT(i < meta_.size());
  if (!sums_) return true;
  std::atomic<std::uint8_t>& state = sums_->state[i];
  if (const std::uint8_t known = state.load(std::memory_order_acquire); known != BlockSums::kUnknown) {
    return known == BlockSums::kSound;
  }
  // import_all checked that the block lies inside the image and holds its
  // checksum.
  const std::size_t start = meta_[i].offset;
  const std::size_t end = i + 1 < meta_.size() ? meta_[i + 1].offset : meta_offset_;
  // The block's last 4 bytes are its checksum, taken over the stored bytes before them, so nothing
  // is decompressed here.
  const bool sound = checksum32(data_.view().subspan(start, end - start - 4)) == load_u32_le(data_.data() + end - 4);
  std::uint8_t expected = BlockSums::kUnknown;
  // Two threads may hash the same block at once; only the one whose exchange succeeds lowers the
  // counter, so a block is counted once. A damaged block never lowers it, which keeps
  // all_sums_match() from taking its shortcut.
  if (state.compare_exchange_strong(expected, sound ? BlockSums::kSound : BlockSums::kDamaged,
                                    std::memory_order_acq_rel) &&
      sound) {
    sums_->unchecked.fetch_sub(1, std::memory_order_acq_rel);
  }
  return sound;
}

bool SsTable::all_sums_match() const {
  if (!sums_ || sums_->unchecked.load(std::memory_order_acquire) == 0) return true;
  // A large image is hashed on the loop threads, a range of blocks each;
  // every mismatch is the same error, so any thread may find it.
  constexpr std::size_t kBlocksPerThread = 256;
  std::atomic<bool> mismatch = false;
  parallel_ranges(meta_.size(), kBlocksPerThread, [&](std::size_t from, std::size_t to) {
    // The flag only ends the work early and guards no other data, so relaxed order is enough.
    // Blocks skipped this way keep their unknown state.
    for (std::size_t i = from; i < to && !mismatch.load(std::memory_order_relaxed); ++i) {
      if (!block_sum_matches(i)) mismatch.store(true, std::memory_order_relaxed);
    }
  });
  return !mismatch.load();
}

// Returns the last block whose first key is not above `key`, or 0 when there is none. With first
// keys b, f, m and key g, the search ends at lo = 2 and gives block 1. The key may still lie in
// the gap after that block, which only a search inside the block can tell.
std::size_t SsTable::start_block_of(ByteView key, const KeyPrefix& wanted) const {
  // The first block whose first key is above `key`, by prefix where the
  // prefixes differ.
  std::size_t lo = 0;
  std::size_t hi = meta_.size();
  while (lo < hi) {
    std::size_t mid = lo + (hi - lo) / 2;
    auto order = wanted <=> first_prefixes_[mid];
    // Equal prefixes decide nothing: a key and the same key with a trailing zero byte share one
    // prefix, so the whole keys are compared.
    bool below = order != 0 ? order < 0 : compare_bytes(key, meta_[mid].first_key.view()) < 0;
    if (below) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  return lo == 0 ? 0 : lo - 1;
}

// Returns the first block whose last key is above `key`, or the last block when there is none.
// With last keys d, k, p, key e gives 1, z gives 2, and k also gives 2, one past the block ending
// in k. Every entry up to and including `key` lies at or before the returned block. An empty table
// gives 0.
std::size_t SsTable::end_block_of(ByteView key) const {
  auto it = std::upper_bound(meta_.begin(), meta_.end(), key, [](ByteView k, const BlockMeta& m) {
    return compare_bytes(k, m.effective_last_key().view()) < 0;
  });
  std::size_t n = static_cast<std::size_t>(it - meta_.begin());
  return meta_.empty() ? 0 : std::min(n, meta_.size() - 1);
}

std::optional<std::pair<std::size_t, std::size_t>> SsTable::stored_range(std::size_t i) const {
  const std::size_t start = meta_[i].offset;
  const std::size_t end = i + 1 < meta_.size() ? meta_[i + 1].offset : meta_offset_;
  // Tables imported with kNone had no ranges checked, so offsets may run backwards or past the
  // image.
  if (start > end || end > data_.size()) return std::nullopt;
  return std::pair{start, end};
}

// Never returns null and reports no error: a block that cannot be decoded comes back empty, so
// lookups in it find nothing.
std::shared_ptr<const Block> SsTable::read_block(std::size_t i) const {
  const BlockMeta& m = meta_[i];
  const auto range = stored_range(i);
  if (!range) return std::make_shared<const Block>();
  const auto [start, end] = *range;
  const std::size_t stored_len = end - start;
  // Bounds what decoding may allocate, whatever length the block claims. A large block of 1,000
  // stored bytes may grow to 1,000 * 256 + 65,536 = 321,536 bytes. The product is computed in 64
  // bits so that it cannot wrap where size_t is narrower.
  const std::size_t max_body =
      m.is_large ? std::min<std::uint64_t>(kMaxImageLen, std::uint64_t{stored_len} * 256 + 65536)
                 : kMaxNormalBody;
  auto block = Block::decode(data_.slice(start, end), m.is_large, m.first_key, m.compression_type, max_body);
  if (!block) return std::make_shared<const Block>();
  // A block that disagrees with its index entry would make lookups and
  // scans disagree; it is read as holding nothing.
  if (!block->keys_ascend() || block->last_key() != m.effective_last_key()) return std::make_shared<const Block>();
  return std::make_shared<const Block>(std::move(*block));
}

bool SsTable::large_block_head(std::size_t i, std::size_t len, std::vector<std::uint8_t>& out) const {
  QUIB_ASSERT(i < meta_.size());
  const BlockMeta& m = meta_[i];
  const auto range = stored_range(i);
  // The length test has to come before the checksum's 4 bytes are subtracted below, or the
  // subtraction would wrap.
  if (!m.is_large || !range || range->second - range->first < 4) return false;
  return decompress_block_head(out, data_.view().subspan(range->first, range->second - range->first - 4),
                               m.compression_type, len);
}

std::shared_ptr<const Block> SsTable::block(std::size_t i) const {
  QUIB_ASSERT(i < meta_.size());
  return block_cache_->get_or_load(i, [&] { return read_block(i); });
}

// Uses a block that is already cached but does not add one it decodes itself, so a long walk
// leaves the cache as it was.
std::shared_ptr<const Block> SsTable::block_uncached(std::size_t i) const {
  QUIB_ASSERT(i < meta_.size());
  if (auto cached = block_cache_->find(i)) return cached;
  return read_block(i);
}

// Nothing is returned for keys outside the table's range. An index only names the one block that
// could hold the key, not that it does.
std::optional<std::size_t> SsTable::block_for(ByteView key, const KeyPrefix& prefix) const {
  if (meta_.empty() || compare_bytes(key, first_key_) < 0 || compare_bytes(key, last_key_) > 0) {
    return std::nullopt;
  }
  return start_block_of(key, prefix);
}

std::optional<SharedBytes> SsTable::get(ByteView key) const {
  const KeyPrefix prefix = KeyPrefix::of(key);
  const std::optional<std::size_t> i = block_for(key, prefix);
  if (!i) return std::nullopt;
  return block(*i)->find(key, prefix);
}

// Costs as much as get(), block decoding included, and an empty value counts as present.
bool SsTable::contains_key(ByteView key) const { return get(key).has_value(); }

// The returned view points into the block this reader holds, so it is valid only until a call
// moves the reader to another block.
std::optional<ByteView> SsTableReader::get(ByteView key) {
  const KeyPrefix prefix = KeyPrefix::of(key);
  // Lookups in key order mostly stay in the block held: a key within its
  // first and last keys lies in no other block, the blocks of an imported
  // table being checked to follow each other in key order.
  if (block_) {
    const BlockMeta& held = table_->meta()[block_index_];
    if (compare_bytes(key, held.first_key.view()) >= 0 && compare_bytes(key, held.effective_last_key().view()) <= 0) {
      return block_->find_view(key, prefix);
    }
  }
  const std::optional<std::size_t> i = table_->block_for(key, prefix);
  if (!i) return std::nullopt;
  return hold_block(*i).find_view(key, prefix);
}

const Block& SsTableReader::hold_block(std::size_t i) {
  // block_index_ means something only while block_ is set, so the two are always replaced
  // together.
  if (!block_ || i != block_index_) {
    block_ = table_->block_uncached(i);
    block_index_ = i;
  }
  return *block_;
}

std::string SsTable::debug_string() const {
  std::string out = fmt::format("SsTable {{ data: {}, first_key: {}, last_key: {}, meta: [", hex_text(data_),
                                hex_text(first_key_), hex_text(last_key_));
  for (std::size_t i = 0; i < meta_.size(); ++i) {
    const BlockMeta& m = meta_[i];
    out += fmt::format("{}BlockMeta {{ offset: {}, is_large: {}, compression_type: {}, first_key: {}, last_key: {} }}",
                       i == 0 ? "" : ", ", m.offset, m.is_large,
                       m.compression_type == CompressionType::LZ4 ? "LZ4" : "None", hex_text(m.first_key),
                       m.last_key ? "Some(" + hex_text(*m.last_key) + ")" : std::string("None"));
  }
  // What the cache holds changes with every read, so it is never shown.
  out += fmt::format("], meta_offset: {}, block_cache: Cache {{ .. }} }}", meta_offset_);
  return out;
}

// ---- SsTableBuilder ----

SsTableBuilder::SsTableBuilder(std::size_t block_size, CompressionType compression, bool should_encode_none,
                               std::uint64_t max_image_len)
    : block_builder_(block_size),
      block_size_(block_size),
      compression_(compression),
      should_encode_none_(should_encode_none),
      max_image_len_(std::min(max_image_len, kMaxImageLen)) {
  // With the header in place, image_.size() is at any time the offset of the next block.
  image_.assign(kMagic, kMagic + 4);
  image_.push_back(kSchemaVersion);
}

// Keys must arrive in strictly ascending order; nothing here compares them, yet import_all()
// refuses an index that is out of order. An empty value is a deletion mark and is skipped when the
// builder leaves marks out.
QuibResult<void> SsTableBuilder::add(ByteView key, const SharedBytes& value) {
  if (value.empty() && !should_encode_none_) return {};
  if (key.size() > kMaxKeyLen) return std::unexpected(key_too_long(key.size()));
  if (!current_first_key_) current_first_key_ = SharedBytes::copy_of(key);
  if (block_builder_.add(key, value)) {
    current_last_key_ = SharedBytes::copy_of(key);
    return {};
  }
  // The open block refused the entry, so it is closed and the entry goes into a fresh one. The
  // first and last key are set only afterwards, because append_block() consumes them for the block
  // being closed.
  if (auto r = finish_current_block(); !r) return r;
  bool taken = block_builder_.add(key, value);
  QUIB_ASSERT_MSG(taken, "assertion failed: self.block_builder.add(&key, &value)");
  current_first_key_ = SharedBytes::copy_of(key);
  current_last_key_ = current_first_key_;
  return {};
}

// Takes over a finished block whole where possible and re-adds its entries where it is small, so
// that merging does not leave many tiny blocks. With a block size of 4,096, an open normal block
// of 1,000 bytes and 10 entries counts 1,026; a normal block of 2,000 bytes and 20 entries adds
// 2,160. The total of 3,186 is below the size, so the entries are added one by one.
QuibResult<void> SsTableBuilder::add_block(const std::shared_ptr<const Block>& block) {
  if (block->count() == 0) return {};
  std::size_t estimate = block_builder_.is_large()
                             ? block_builder_.data_len()
                             : block_builder_.data_len() + 2 * block_builder_.entry_count() + 6;
  estimate += block->data().size();
  estimate += block->is_large() ? 8 : 8 * block->count();
  bool one_by_one = estimate < block_size_;
  // A block holding a deletion mark cannot be taken whole when marks are left out; going through
  // add() drops the marks.
  if (!one_by_one && !should_encode_none_) {
    for (std::size_t i = 0; i < block->count() && !one_by_one; ++i) {
      auto [start, end] = block->value_range(i);
      one_by_one = start == end;
    }
  }
  if (one_by_one) {
    BlockIter it(block);
    while (auto entry = it.next()) {
      if (auto r = add(entry->first, entry->second); !r) return r;
    }
    return {};
  }
  // The pending entries have smaller keys and must be written first. This call also clears the
  // current keys, so they are set after it.
  if (auto r = finish_current_block(); !r) return r;
  current_first_key_ = block->first_key();
  current_last_key_ = block->last_key();
  return append_block(*block);
}

QuibResult<void> SsTableBuilder::finish_current_block() {
  if (block_builder_.is_empty()) return {};
  // The builder is swapped for an empty one before the block is written, as append_block() asserts
  // that nothing is pending.
  BlockBuilder full = std::exchange(block_builder_, BlockBuilder(block_size_));
  return append_block(std::move(full).build());
}

// Expects the block's keys in current_first_key_ and current_last_key_ and moves them into the
// index entry. After an error the builder must be given up, since image_ may already hold bytes
// that no index entry describes.
QuibResult<void> SsTableBuilder::append_block(const Block& block) {
  QUIB_ASSERT_MSG(block_builder_.is_empty(), "assertion failed: self.block_builder.is_empty()");
  BlockMeta m;
  m.is_large = block.is_large();
  m.first_key = current_first_key_ ? std::move(*current_first_key_) : SharedBytes();
  if (!block.is_large()) m.last_key = current_last_key_ ? std::move(*current_last_key_) : SharedBytes();
  current_first_key_.reset();
  current_last_key_.reset();
  if (m.first_key.size() > kMaxKeyLen) return std::unexpected(key_too_long(m.first_key.size()));
  if (m.last_key && m.last_key->size() > kMaxKeyLen) return std::unexpected(key_too_long(m.last_key->size()));
  const std::size_t offset = image_.size();
  // The index records the compression encode() reports, which need not be the one requested.
  m.compression_type = block.encode(image_, compression_);
  if (image_.size() > max_image_len_) {
    return std::unexpected(decode_error("sstable image would reach 4 GiB, which its offsets cannot address"));
  }
  // Narrowing is sound only after the length check above, and the offset was taken before encode()
  // grew the image.
  m.offset = static_cast<std::uint32_t>(offset);
  meta_.push_back(std::move(m));
  return {};
}

QuibResult<SsTable> SsTableBuilder::finish() && {
  if (auto r = finish_current_block(); !r) return std::unexpected(r.error());
  const std::size_t meta_offset = image_.size();
  // The count, the checksum and the trailing index offset. Each entry adds 7 bytes and its first
  // key, and a normal block 2 more and its last key: one normal block with 3-byte keys makes 12 +
  // 10 + 5 = 27.
  std::size_t index_len = 4 + 4 + 4;
  for (const BlockMeta& m : meta_) {
    index_len += 7 + m.first_key.size();
    if (m.last_key) index_len += 2 + m.last_key->size();
  }
  if (std::uint64_t{meta_offset} + index_len > max_image_len_) {
    return std::unexpected(decode_error("sstable image would reach 4 GiB, which its offsets cannot address"));
  }
  image_.reserve(meta_offset + index_len);
  push_u32(image_, meta_.size());
  for (const BlockMeta& m : meta_) {
    push_u32(image_, m.offset);
    push_u16(image_, m.first_key.size());
    image_.insert(image_.end(), m.first_key.data(), m.first_key.data() + m.first_key.size());
    image_.push_back(static_cast<std::uint8_t>((m.is_large ? 0x80 : 0) | static_cast<std::uint8_t>(m.compression_type)));
    if (m.last_key) {
      push_u16(image_, m.last_key->size());
      image_.insert(image_.end(), m.last_key->data(), m.last_key->data() + m.last_key->size());
    }
  }
  // Must run when the entries are complete and before anything follows them, as it sums everything
  // after the count to the current end, the same range import_all() hashes.
  push_u32(image_, checksum32(ByteView(image_).subspan(meta_offset + 4)));
  push_u32(image_, meta_offset);
  // The index is handed over as built, its keys in their own buffers rather than as windows into
  // the image. sums_ stays null, so the new table counts as having nothing to verify.
  return SsTable(SharedBytes(std::move(image_)), std::move(meta_), meta_offset);
}

}  // namespace quib
