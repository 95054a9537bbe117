// The metadata of a change block: its `header` section (peer list, change
// lengths, dependencies, Lamport times) and its `change_meta` section
// (timestamps and commit messages).
//
// `header` layout, parts back to back (n = number of changes):
//   peer count (LEB128), peers (8 bytes little-endian each, index 0 = the
//   block's peer), n - 1 change lengths (LEB128 each), self-dependency flags
//   (BoolRle, n), counts of dependencies on other peers (Rle, n), their peer
//   indexes (Rle, d), their counters (DeltaOfDelta, d), the Lamport times of
//   every change but the last (DeltaOfDelta, n - 1).
// `change_meta` layout: timestamps (DeltaOfDelta, n), message byte lengths
//   (Rle, n), then the message bytes concatenated to the end of the section.
//
// What the block's fixed fields give is not stored: the peer of each change,
// its first counter, the last change's length and its Lamport time.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engine/change/change.h"
#include "engine/common/container_id.h"
#include "engine/common/error.h"
#include "engine/common/id.h"
#include "engine/common/internal_string.h"
#include "engine/encoding/index_register.h"
#include "engine/oplog/change_store/once_cell.h"
#include "engine/version/version.h"

namespace quib {

// The decoded `header` section of a change block. Built once per block and
// then shared (std::shared_ptr<const BlockHeader>) by the block and every
// decode of it; its two caches are filled at most once each.
struct BlockHeader {
  std::vector<PeerID> peers;        // register order; peers[0] is the block's peer
  std::vector<Counter> counters;    // n + 1: first counter of each change, then the counter end
  std::vector<Lamport> lamports;    // n + 1: Lamport of each change, then the Lamport end
  std::vector<Frontiers> deps;      // n
  PeerID peer = 0;
  std::uint32_t n_changes = 0;
  Counter counter_start = 0;

  // Filled on first use by the block decoder.
  OnceCell<std::vector<InternalString>> keys;
  OnceCell<std::vector<ContainerID>> cids;

  Counter counter_end() const { return counters.back(); }
  Lamport lamport_start() const { return lamports.front(); }
  Lamport lamport_end() const { return lamports.back(); }
};

using BlockHeaderPtr = std::shared_ptr<const BlockHeader>;

// The commit metadata of a block's changes, as read from `change_meta`.
struct ChangeMetaColumns {
  std::vector<std::int64_t> timestamps;
  std::vector<std::shared_ptr<const std::string>> messages;  // null: no message
};

struct ChangeBlockMeta {
  struct Sections {
    std::vector<std::uint8_t> header;
    std::vector<std::uint8_t> change_meta;
  };

  // Writes both sections for `changes` (at least one, one peer, consecutive
  // counters) and registers in `peers` the peer of every dependency on
  // another peer. Requires: the block's peer is already registered (index 0).
  // Errors: Unknown for a timestamp beyond
  // kMaxTimestampMagnitude (which the decoder refuses) or a column value
  // whose deltas do not fit in 64 bits.
  static QuibResult<Sections> encode(std::span<const Change> changes, IndexRegister<PeerID>& peers);

  // Reads a `header` section with the block's fixed fields. Malformed bytes
  // are a QuibError::DecodeError; they never stop the process.
  static QuibResult<BlockHeader> decode(std::span<const std::uint8_t> header, std::uint32_t n_changes,
                                                      std::uint32_t counter_start, std::uint32_t counter_len,
                                                      std::uint32_t lamport_start, std::uint32_t lamport_len);

  // Reads a `change_meta` section of `n` changes.
  static QuibResult<ChangeMetaColumns> decode_change_meta(std::span<const std::uint8_t> bytes,
                                                                        std::uint32_t n);
};

}  // namespace quib
