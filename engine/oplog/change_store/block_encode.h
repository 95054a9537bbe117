// The byte form of a change block: the changes of one peer over one
// contiguous counter range.
//
// An encoded block is five fixed fields, each an unsigned LEB128 of a 32-bit
// value (at most 5 bytes): counter_start, counter_len, lamport_start,
// lamport_len, n_changes; then eight byte sections, each a LEB128 length
// (at most 10 bytes) and its bytes: header, change_meta, cids, keys,
// positions, ops, delete_id_starts, values. Bytes after the last section are
// ignored. The same bytes are stored on disk and sent to peers.
//
// Decoding reads untrusted bytes: every malformed input is a QuibError
// (DecodeError or DecodeDataCorruptionError) and never stops the process.
// Encoding is given consistent changes; inconsistent ones stop the process.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "engine/shared_arena/shared_arena.h"
#include "engine/change/change.h"
#include "engine/common/container_id.h"
#include "engine/common/error.h"
#include "engine/common/id.h"
#include "engine/common/internal_string.h"
#include "engine/columnar/strategy/rle.h"
#include "engine/oplog/change_store/block_meta_encode.h"

namespace quib {

// The five fixed fields and the eight sections of an encoded block. The
// sections point into the bytes the view was parsed from.
struct EncodedBlockView {
  std::uint32_t counter_start = 0;
  std::uint32_t counter_len = 0;
  std::uint32_t lamport_start = 0;
  std::uint32_t lamport_len = 0;
  std::uint32_t n_changes = 0;
  std::span<const std::uint8_t> header;
  std::span<const std::uint8_t> change_meta;
  std::span<const std::uint8_t> cids;
  std::span<const std::uint8_t> keys;
  std::span<const std::uint8_t> positions;
  std::span<const std::uint8_t> ops;
  std::span<const std::uint8_t> delete_id_starts;
  std::span<const std::uint8_t> values;
};

// Parses the fixed fields and sections. Fails with DecodeError "Decode block
// error " followed by the reader's text ("Hit the end of buffer, expected
// more data", or the bad-varint text).
QuibResult<EncodedBlockView> parse_encoded_block(std::span<const std::uint8_t> bytes);

// One row of a block's op table.
struct BlockOpRow {
  std::uint32_t container_index = 0;  // into the block's container ids
  std::int32_t property = 0;          // position or key index, by container kind
  std::uint8_t value_kind = 0;        // low 7 bits: how the op's value is read
  std::uint32_t length = 0;           // the op's atom length
  friend bool operator==(const BlockOpRow&, const BlockOpRow&) = default;
};

// Reads an `ops` section (record field count, column count >= 4, then the
// container and property columns as DeltaRle, value kind and length as Rle)
// one row at a time. Columns of different lengths are an error: an op
// without all four fields means the block is damaged.
class OpRowReader {
 public:
  static QuibResult<OpRowReader> open(std::span<const std::uint8_t> ops);
  // The next row; none at the end of the table.
  QuibResult<std::optional<BlockOpRow>> next();

 private:
  OpRowReader(DeltaRleDecoder c, DeltaRleDecoder p, RleDecoder<std::uint8_t> k, RleDecoder<std::uint32_t> l)
      : container_(std::move(c)), prop_(std::move(p)), kind_(std::move(k)), len_(std::move(l)) {}

  DeltaRleDecoder container_;
  DeltaRleDecoder prop_;
  RleDecoder<std::uint8_t> kind_;
  RleDecoder<std::uint32_t> len_;
  i128 container_sum_ = 0;
  i128 prop_sum_ = 0;
};

// The counter and Lamport ranges of a block (half-open), read from its
// first four fields only.
struct BlockRange {
  Counter counter_start = 0;
  Counter counter_end = 0;
  Lamport lamport_start = 0;
  Lamport lamport_end = 0;
};
QuibResult<BlockRange> decode_block_range(std::span<const std::uint8_t> bytes);

// The bytes of a block holding `changes`: at least one change, all of one
// peer, consecutive counters, in order. `arena` resolves container indexes
// and the values of list inserts. Errors: those of ChangeBlockMeta::encode
// (a timestamp the decoder would refuse).
QuibResult<std::vector<std::uint8_t>> encode_block(std::span<const Change> changes, const SharedArena& arena);

// The block's changes in counter order. `header` is the block's decoded
// header when the caller has one (its key and container-id caches are
// filled on first use), else null. Registers the block's containers in
// `arena` and stores inserted values and text in it.
QuibResult<std::vector<Change>> decode_block(std::span<const std::uint8_t> bytes,
                                                           const SharedArena& arena, const BlockHeader* header);

// The block's header alone (fixed fields and the `header` section).
QuibResult<BlockHeader> decode_block_header(std::span<const std::uint8_t> bytes);

// The block's header read from the block's first bytes alone (its fixed
// fields and `header` section, the later sections unchecked); none when
// those bytes do not hold all of it or it does not decode, and the whole
// block then says why.
std::optional<BlockHeader> decode_block_header_head(std::span<const std::uint8_t> head);

// The strings of a `keys` section, in section order.
QuibResult<std::vector<InternalString>> decode_keys(std::span<const std::uint8_t> bytes);

// The container ids of a `cids` section, resolved with the block's peers and
// keys.
QuibResult<std::vector<ContainerID>> decode_cids(std::span<const std::uint8_t> bytes,
                                                               std::span<const PeerID> peers,
                                                               std::span<const InternalString> keys);

}  // namespace quib
