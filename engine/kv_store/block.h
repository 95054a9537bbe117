// Blocks of a sorted table: the builder that fills one block, the decoded
// block, and the double-ended cursor over one block.
//
// Entry area of a normal block: entry 0 is its value alone (its key is the
// block's first key, kept by the table's index); entry i >= 1 is a u8 length
// p of the prefix shared with the first key, a u16 suffix length s, the s
// suffix bytes and the value. A value runs up to the next entry's offset.
// The body is the entry area, one u16 offset per entry and a u16 count; a
// large block (one value longer than the block size) is the value alone. The
// stored form is the body, optionally compressed, then the xxHash32 of the
// stored body. All integers are little-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "engine/common/checksum.h"
#include "engine/common/error.h"
#include "engine/kv_store/shared_bytes.h"

namespace quib {

enum class CompressionType : std::uint8_t { None = 0, LZ4 = 1 };

// 0 is None, 1 is LZ4; anything else is DecodeError "Invalid compression type: <byte>".
QuibResult<CompressionType> compression_type_from(std::uint8_t byte);

// The LZ4 level of compress_block: the high-compression matcher
// (LZ4HC_CLEVEL_DEFAULT). Any LZ4 frame decoder reads what every level
// writes; the level changes only the encoder's search for matches.
inline constexpr int kLz4CompressionLevel = 9;

// Appends `body` to `out`, compressed as one LZ4 frame or unchanged.
void compress_block(std::vector<std::uint8_t>& out, ByteView body, CompressionType compression);

// Appends the decompressed `stored_body` to `out`. The output grows only as
// bytes are produced and stops with a DecodeError once it would pass
// `max_output`, so a small stored body cannot claim a huge allocation.
QuibResult<void> decompress_block(std::vector<std::uint8_t>& out, ByteView stored_body,
                                                CompressionType compression, std::size_t max_output);

// Little-endian readers over the front of `bytes`: the value and the rest,
// or DecodeError "Invalid bytes" when too few bytes remain.
template <typename T>
struct ReadResult {
  T value;
  ByteView rest;
};
QuibResult<ReadResult<std::uint8_t>> read_u8(ByteView bytes);
QuibResult<ReadResult<std::uint16_t>> read_u16_le(ByteView bytes);
QuibResult<ReadResult<std::uint32_t>> read_u32_le(ByteView bytes);

// An immutable block, shared by the table's block cache and every cursor.
class Block {
 public:
  // A normal block with no entries: what a reader sees of a block whose
  // stored bytes do not decode.
  Block() = default;

  static Block normal(SharedBytes data, std::vector<std::uint16_t> offsets, SharedBytes first_key);
  static Block large(SharedBytes value, SharedBytes first_key);

  // Decodes the stored form (checksum included; the checksum is not checked
  // here). Every offset and record is checked against the body, so a block
  // that decodes can be read without further bounds checks. `max_body` caps
  // the decompressed size.
  static QuibResult<Block> decode(SharedBytes stored, bool is_large, SharedBytes first_key,
                                                CompressionType compression, std::size_t max_body);

  // Appends the stored form to `out`: the kept stored bytes when they were
  // stored with `compression`, else a fresh encoding (LZ4 only when it does
  // not make the body longer). Returns the compression actually used.
  CompressionType encode(std::vector<std::uint8_t>& out, CompressionType compression) const;

  bool is_large() const { return is_large_; }
  std::size_t count() const { return is_large_ ? 1 : offsets_.size(); }
  const SharedBytes& first_key() const { return first_key_; }
  // The entry area of a normal block, the value of a large one.
  const SharedBytes& data() const { return data_; }
  SharedBytes last_key() const;

  // Entry i's key as the first key's prefix and the stored suffix.
  // Requires: i < count().
  std::pair<ByteView, ByteView> key_parts(std::size_t i) const;
  SharedBytes key_at(std::size_t i) const;
  std::size_t key_length(std::size_t i) const;
  // Entry i's value range within data(). Requires: i < count().
  std::pair<std::size_t, std::size_t> value_range(std::size_t i) const;
  // compare(entry i's key, key) as -1, 0 or 1. Requires: i < count().
  int compare_key(std::size_t i, ByteView key) const;
  // Whether the keys ascend strictly, as in every block a builder makes.
  bool keys_ascend() const;
  // The value stored under exactly `key`, found by binary search; none when
  // the block does not hold it.
  std::optional<SharedBytes> find(ByteView key) const { return find(key, KeyPrefix::of(key)); }
  // The same, given the key's prefix.
  std::optional<SharedBytes> find(ByteView key, const KeyPrefix& prefix) const;
  // The same as a view into the block, valid while the block lives: a
  // caller that holds the block saves sharing its buffer per lookup.
  std::optional<ByteView> find_view(ByteView key, const KeyPrefix& prefix) const;

 private:
  void index_keys();
  // Where the value under `key` lies in the block's body.
  std::optional<std::pair<std::size_t, std::size_t>> find_range(ByteView key, const KeyPrefix& prefix) const;

  bool is_large_ = false;
  SharedBytes data_;
  std::vector<std::uint16_t> offsets_;
  // Entry i's key prefix, for searching and checking the order.
  std::vector<KeyPrefix> prefixes_;
  SharedBytes first_key_;
  std::optional<SharedBytes> stored_;
  CompressionType stored_compression_ = CompressionType::None;
};

class BlockBuilder {
 public:
  // Requires: block_size < 65536 (offsets and counts are 16-bit).
  explicit BlockBuilder(std::size_t block_size);

  // Takes the entry and returns true, or returns false when the block is full
  // (the builder is then unchanged). An empty builder always takes it.
  bool add(ByteView key, ByteView value);
  bool is_empty() const { return offsets_.empty() && !is_large_; }
  bool is_large() const { return is_large_; }
  std::size_t data_len() const { return data_.size(); }
  std::size_t entry_count() const { return is_large_ ? 1 : offsets_.size(); }
  Block build() &&;

 private:
  std::vector<std::uint8_t> data_;
  std::vector<std::uint16_t> offsets_;
  SharedBytes first_key_;
  bool is_large_ = false;
  std::size_t block_size_;
};

// A cursor with a front and a back position over one block. The front moves
// forward with next(); the back is moved by its owner with back_to_idx().
// The cursor holds entries while the front is valid and front <= back.
class BlockIter {
 public:
  explicit BlockIter(std::shared_ptr<const Block> block);
  static BlockIter new_from_key(std::shared_ptr<const Block> block, ByteView key);
  static BlockIter new_until_key(std::shared_ptr<const Block> block, ByteView key);

  void front_to_idx(std::size_t index);
  void back_to_idx(std::int64_t index);
  // Front at the first entry whose key is not below `key`.
  void front_to_key(ByteView key);
  // Back at the last entry whose key is not above `key`.
  void back_to_key(ByteView key);

  bool front_valid() const { return front_.valid; }
  bool back_valid() const { return back_.valid; }
  bool has_front() const;
  bool has_back() const;
  std::size_t front_index() const { return front_index_; }
  std::int64_t back_index() const { return back_index_; }
  // Valid only while the position is valid.
  const SharedBytes& front_key() const { return front_.key; }
  const SharedBytes& back_key() const { return back_.key; }
  std::optional<SharedBytes> front_value() const;
  std::optional<SharedBytes> back_value() const;

  std::optional<std::pair<SharedBytes, SharedBytes>> next();

  const std::shared_ptr<const Block>& block() const { return block_; }

 private:
  struct Position {
    bool valid = false;
    SharedBytes key;
    std::size_t value_start = 0;
    std::size_t value_end = 0;
  };
  void place(Position& pos, std::size_t index);

  std::shared_ptr<const Block> block_;
  Position front_;
  std::size_t front_index_ = 0;
  Position back_;
  std::int64_t back_index_ = -1;
};

}  // namespace quib
