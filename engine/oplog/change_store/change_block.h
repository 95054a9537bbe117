// ChangeBlock: the changes of one peer over a run of consecutive counters,
// held as parsed Change records, as encoded bytes, or as both.
//
// Blocks are always held through std::shared_ptr. A writer that finds a
// block (or its change list) shared copies it first, so a reader holding a
// BlockChangeRef keeps seeing the block as it was when it got it and needs
// no lock.
//
// Forms:
//   parsed only  made by ChangeStore::insert_change; flushed == false
//   bytes only   read from storage; flushed == true
//   both         bytes parsed on first use (ensure_parsed)
// Appending a change drops the bytes; storing a block (to_bytes) drops the
// parsed changes.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "engine/shared_arena/shared_arena.h"
#include "engine/change/change.h"
#include "engine/common/error.h"
#include "engine/common/id.h"
#include "engine/kv_store/shared_bytes.h"
#include "engine/oplog/change_store/block_meta_encode.h"
#include "engine/oplog/change_store/once_cell.h"
#include "engine/change/op.h"

namespace quib {

// The encoded bytes of a block and its header, decoded at most once and
// shared by every copy.
class ChangeBlockBytes {
 public:
  explicit ChangeBlockBytes(SharedBytes bytes)
      : bytes_(std::move(bytes)), header_(std::make_shared<OnceCell<BlockHeaderPtr>>()) {}

  const SharedBytes& bytes() const { return bytes_; }
  std::size_t size() const { return bytes_.size(); }

  // The decoded header; DecodeError when the bytes do not decode.
  QuibResult<BlockHeaderPtr> header() const;
  // The header when it has been decoded already, else null.
  BlockHeaderPtr decoded_header() const;

  // The Lamport range [start, end): from the header when decoded, else from
  // the block's leading fields alone.
  QuibResult<std::pair<Lamport, Lamport>> lamport_range() const;

  // The block's changes, decoded with the shared header.
  QuibResult<std::vector<Change>> decode_changes(const SharedArena& arena) const;

 private:
  SharedBytes bytes_;
  std::shared_ptr<OnceCell<BlockHeaderPtr>> header_;
};

using ChangeList = std::vector<Change>;

class ChangeBlock {
 public:
  // A block in parsed form holding one change.
  // Requires: the change has at least one op.
  ChangeBlock(Change change, std::uint64_t estimated_size);

  // A block in bytes-only form from the bytes of one stored block, with
  // flushed set; DecodeError when its header does not decode.
  static QuibResult<ChangeBlock> from_stored_bytes(ChangeBlockBytes bytes);

  PeerID peer() const { return peer_; }
  Counter counter_start() const { return counter_start_; }
  Counter counter_end() const { return counter_end_; }
  Lamport lamport_start() const { return lamport_start_; }
  Lamport lamport_end() const { return lamport_end_; }
  std::uint64_t estimated_size() const { return estimated_size_; }
  bool flushed() const { return flushed_; }
  ID first_id() const { return ID(peer_, counter_start_); }

  bool is_parsed() const { return changes_ != nullptr; }
  bool has_bytes() const { return bytes_.has_value(); }
  // Requires: is_parsed().
  const ChangeList& changes() const;
  const std::optional<ChangeBlockBytes>& stored_bytes() const { return bytes_; }

  // Index of the last change whose Lamport time is at most `lamport`;
  // none when the first change starts above it. Requires: is_parsed().
  std::optional<std::size_t> change_index_by_lamport(Lamport lamport) const;
  // Index of the change holding `counter`. Requires: is_parsed().
  std::optional<std::size_t> change_index_by_counter(Counter counter) const;

  // ---- Operations on a shared block (copy on write) -------------------------

  // Brings the block to parsed form; on error the block is unchanged.
  static QuibResult<void> ensure_parsed(std::shared_ptr<ChangeBlock>& block,
                                                      const SharedArena& arena);
  // The block's bytes (encoding its changes when it has none); afterwards
  // the block is in bytes-only form.
  // Errors: those of encode_block; the block is then left as it was.
  static QuibResult<ChangeBlockBytes> to_bytes(std::shared_ptr<ChangeBlock>& block, const SharedArena& arena);
  // The changes [first, last) that overlap [start, end), parsing the block
  // when its counter end reaches `start`; none without overlap.
  static QuibResult<std::optional<std::pair<std::size_t, std::size_t>>> change_range_for_span(
      std::shared_ptr<ChangeBlock>& block, Counter start, Counter end, const SharedArena& arena);

  // Makes `block` the only holder of its block (copying when shared) and
  // returns it for writing.
  static ChangeBlock& make_mut(std::shared_ptr<ChangeBlock>& block);

  // ---- Used by ChangeStore::insert_change ---------------------------------------

  // Appends `change` to the block, merging it into the last change when
  // allowed, and returns true; `change` is then moved from. Returns false,
  // leaving `change` as it was, when the block cannot take it.
  // Requires: the block is writable (make_mut) and in parsed-only form.
  bool try_append(Change& change, std::uint64_t est, std::int64_t merge_interval);
  // Drops the bytes of a block in both forms.
  void drop_bytes() { bytes_.reset(); }
  // Replaces the content by `changes` in parsed-only form.
  void set_parsed_changes(ChangeList changes);
  void set_flushed(bool f) { flushed_ = f; }
  ChangeList& changes_mut();

 private:
  ChangeBlock() = default;

  PeerID peer_ = 0;
  Counter counter_start_ = 0;
  Counter counter_end_ = 0;
  Lamport lamport_start_ = 0;
  Lamport lamport_end_ = 0;
  std::uint64_t estimated_size_ = 0;
  bool flushed_ = false;
  std::shared_ptr<ChangeList> changes_;
  std::optional<ChangeBlockBytes> bytes_;
};

// One change of a parsed block.
class BlockChangeRef {
 public:
  // Requires: the block is parsed and `index` is inside its change list.
  BlockChangeRef(std::shared_ptr<const ChangeBlock> block, std::size_t index);

  const Change& operator*() const { return block_->changes()[index_]; }
  const Change* operator->() const { return &block_->changes()[index_]; }
  const std::shared_ptr<const ChangeBlock>& block() const { return block_; }
  std::size_t index() const { return index_; }

  // The index of the op of this change that holds `counter`; none at or past
  // the change's end. Requires: counter >= the change's first counter.
  std::optional<std::size_t> op_at_counter(Counter counter) const;

 private:
  std::shared_ptr<const ChangeBlock> block_;
  std::size_t index_;
};

// One op of a change seen through a counter span.
struct ChangeOpItem {
  Op op;
  PeerID peer = 0;
  std::int64_t timestamp = 0;
  std::uint32_t start_offset = 0;  // atoms [start_offset, end_offset) of op lie in the span
  std::uint32_t end_offset = 0;
  Lamport lamport = 0;             // of the op's first atom
};

// The ops of one change that overlap [start, end), in op order.
class ChangeOpsIter {
 public:
  ChangeOpsIter(BlockChangeRef change, Counter start, Counter end)
      : change_(std::move(change)), start_(start), end_(end) {}
  std::optional<ChangeOpItem> next();

 private:
  BlockChangeRef change_;
  Counter start_;
  Counter end_;
  std::size_t next_op_ = 0;
  bool started_ = false;
};

// Estimated encoded size of one op and of one change, in bytes.
std::uint64_t estimate_op_size(const Op& op);
std::uint64_t estimate_change_size(const Change& change);

}  // namespace quib
