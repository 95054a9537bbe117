// ChangeStore: every change of a document's op log, grouped per peer into
// blocks of consecutive counters whose estimated encoded size stays near
// 4096 bytes.
//
// Blocks live in two places: an in-memory block map (first ID of the block ->
// shared ChangeBlock) and an external key-value store that holds them encoded
// under 12-byte keys (ID::to_bytes) next to the metadata keys "vv", "fr",
// "sv" and "sf". A store opened from an image (decode_all) keeps its blocks
// as stored bytes and parses a block only when a lookup needs its changes.
//
// Handle semantics: ChangeStore is a cheap handle; copies share one store.
//
// Locking: one mutex per store guards the block map, the start version, the
// key-value store and the written-counter vector. Every public call takes it
// for its own duration and releases it before returning; visitors passed to
// visit_all_changes run under it and must not call back into the store.
// Callers (the op log) additionally hold the op log's own lock.
//
// Failures: a stored block whose header or body does not decode (files and
// peers are untrusted) is reported as QuibError::DecodeError by every lookup,
// loader, walker and export; the store is left as it was. Broken internal
// invariants (a change that does not continue its peer's block, a flush that
// disagrees with the version it is given) stop the process.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "engine/shared_arena/shared_arena.h"
#include "engine/change/change.h"
#include "engine/common/error.h"
#include "engine/common/id.h"
#include "engine/kv_store/shared_bytes.h"
#include "engine/oplog/change_store/change_block.h"
#include "engine/oplog/dag_node.h"
#include "engine/version/version.h"

namespace quib {

class KvStore;

// One end of a range of block IDs.
struct IdBound {
  enum class Kind { kIncluded, kExcluded, kUnbounded };
  Kind kind = Kind::kUnbounded;
  ID id{};

  static IdBound included(ID id) { return {Kind::kIncluded, id}; }
  static IdBound excluded(ID id) { return {Kind::kExcluded, id}; }
  static IdBound unbounded() { return {}; }
};

// The version an image's history starts at ("sv" and "sf").
struct StoreStartVersion {
  VersionVector vv;
  Frontiers frontiers;
};

// One stored change as its block's header gives it.
struct StoredChangeHead {
  PeerID peer = 0;
  Counter counter = 0;
  Lamport lamport = 0;
  Frontiers deps;
};

// What decode_all read from an image's metadata and block headers.
struct DecodedStoreVersion {
  VersionVector vv;                         // "vv"
  Frontiers frontiers;                      // "fr"
  std::optional<StoreStartVersion> start;   // set when "sv" is not empty
  std::vector<StoredChangeHead> heads;      // every stored change, in (peer, counter) order
};

// Whether the changes of an image form a history: every dependency names an
// op of `vv` (or one behind `start_vv`) whose Lamport time is below the
// change's own. Lamport times grow along every dependency, so this also
// rules out changes that depend on each other, which would send every walk
// of the DAG round in circles. Requires: the heads of a decode_all, whose
// peers' blocks run from their start to `vv`.
QuibResult<void> check_stored_dependencies(const std::vector<StoredChangeHead>& heads,
                                                         const VersionVector& vv, const VersionVector& start_vv);

// The changes [first, last) of one block that overlap a span.
struct BlockChangeRange {
  std::shared_ptr<const ChangeBlock> block;  // in parsed form
  std::size_t first = 0;
  std::size_t last = 0;
};

// The merge interval is owned by the document's configuration and read
// without a lock.
using MergeInterval = std::shared_ptr<std::atomic<std::int64_t>>;
inline MergeInterval make_merge_interval(std::int64_t value = 1000) {
  return std::make_shared<std::atomic<std::int64_t>>(value);
}

class ChangeStore {
 public:
  // Size limit of a block's estimate, in bytes.
  static constexpr std::uint64_t kMaxBlockSize = 4096;

  // An empty store over a new in-memory key-value store (block size 4096,
  // LZ4, deletion marks left out of images). Shares `arena` and
  // `merge_interval` with the caller.
  ChangeStore(SharedArena arena, MergeInterval merge_interval);

  const SharedArena& arena() const;
  const MergeInterval& merge_interval() const;

  // ---- Inserting ----------------------------------------------------------

  // Stores one change. With `split_when_exceeds` a change whose estimate is
  // 4097 or more is cut into pieces of at most 4096; `is_local` lets the
  // change merge into the previous change of its block within the merge
  // interval. The stored block at or before the change is loaded first, so a
  // change that continues a stored block joins it.
  // Requires: the change continues its peer's last block (or starts a new
  // run); otherwise the process stops with "counter should be continuous".
  // Errors: a stored block that must be loaded or parsed does not decode; the
  // store is then unchanged.
  // `holder_timestamp`, when given, receives the timestamp of the stored
  // change that now holds the change's last op (which is the earlier
  // change's when the two merged); it stays empty for a change that was cut
  // into pieces.
  QuibResult<void> insert_change(Change change, bool split_when_exceeds, bool is_local,
                                 std::optional<std::int64_t>* holder_timestamp = nullptr);

  // insert_change in two steps, for a caller that must still read the change
  // once the store has shown that it can take it. prepare_insert loads and
  // parses the stored block the change would join, and fails as
  // insert_change does (the store keeps what it holds); insert_prepared then
  // stores the change and returns the holder timestamp (none when the change
  // was cut into pieces).
  // Requires (insert_prepared): prepare_insert(change) succeeded and nothing
  // has inserted into, flushed or restored the store since; a failure then
  // stops the process.
  QuibResult<void> prepare_insert(const Change& change);
  std::optional<std::int64_t> insert_prepared(Change&& change, bool split_when_exceeds, bool is_local);

  // ---- Lookups and loading ------------------------------------------------

  // The change holding op `id`, loading and parsing its block when needed;
  // none when the store holds no such op.
  QuibResult<std::optional<BlockChangeRef>> get_change_ref(ID id) const;

  // A candidate change of `peer` for `lamport`: the last change whose
  // Lamport time is at most `lamport`. It may end before `lamport`; the
  // caller checks. None when the peer has no such change.
  QuibResult<std::optional<BlockChangeRef>> get_change_by_lamport(PeerID peer,
                                                                                 Lamport lamport) const;

  // Copies every stored block with a key between the bounds, and the stored
  // block the start falls in, into the block map (never replacing a block
  // that is already there). Blocks stay unparsed.
  QuibResult<void> load_blocks_in_range(IdBound start, IdBound end) const;

  // Copies the stored block with the greatest key at or below (peer,
  // counter) into the block map when it belongs to `peer` and is not there.
  QuibResult<void> load_block_at_or_before(PeerID peer, Counter counter) const;

  // The DAG nodes of the block holding `id` (one per change, continuing
  // changes folded by push_dag_node), built from the block header without
  // parsing its ops; none when no block holds `id`.
  QuibResult<std::optional<DagNodeList>> dag_nodes_of_block_at(ID id) const;

  // The DAG nodes of `peer`'s last block; none when the peer has no block.
  QuibResult<std::optional<DagNodeList>> dag_nodes_of_last_block(PeerID peer) const;

  // ---- Persistence --------------------------------------------------------

  // Writes every block changed since the last flush into the key-value
  // store, then "vv" and "fr" for the given version.
  // Requires (no start version): the written blocks end exactly at `vv`.
  QuibResult<void> flush(const VersionVector& vv, const Frontiers& frontiers);

  // flush, then the key-value store's whole image.
  QuibResult<SharedBytes> encode_all(const VersionVector& vv,
                                                                const Frontiers& frontiers);

  // Loads an image into a store that holds no changes yet. Every block's
  // header is decoded (and must match its key); only the blocks holding the
  // frontiers' ids are parsed whole. Each peer's stored blocks must be
  // contiguous and end at "vv". With `causal` the image must hold a whole
  // history, as a document's op log needs: each peer's blocks start at its
  // first op (or at the start version), every peer "vv" names beyond the
  // start version has blocks, and check_stored_dependencies holds. On any
  // error the store is left as it was.
  QuibResult<DecodedStoreVersion> decode_all(SharedBytes image, bool causal = false);
  // For a reader of a document's state alone: the versions of an image
  // ("vv" and "fr", read and checked as decode_all reads them, with no
  // heads) without reading its changes, whose headers, runs and
  // dependencies go unchecked. An image with a start version is loaded by
  // decode_all instead. Requires: an empty store, and that nothing reads
  // its changes afterwards (every lookup, insert, flush, walk and export
  // stops the process).
  QuibResult<DecodedStoreVersion> decode_versions(SharedBytes image, bool causal = false);

  // Calls `visitor` on every change, in block key order (peer, counter).
  // The visitor runs under the store's lock.
  QuibResult<void> visit_all_changes(const std::function<void(const Change&)>& visitor) const;

  // The blocks (parsed) and change index ranges that overlap `span`, in key
  // order. Requires: span.counter.start <= span.counter.end.
  QuibResult<std::vector<BlockChangeRange>> iter_blocks_in_span(const IdSpan& span) const;

  // ---- Exports ------------------------------------------------------------

  // An image of the changes after `start_vv` up to `latest_vv`, carrying
  // "sv"/"sf" for the start and "vv"/"fr" for the latest version.
  QuibResult<SharedBytes> export_from(const VersionVector& start_vv,
                                                                 const Frontiers& start_frontiers,
                                                                 const VersionVector& latest_vv,
                                                                 const Frontiers& latest_frontiers) const;

  // Appends the update body (LEB128 length + block bytes per block) of the
  // changes after max(from_vv, shallow_root_vv) up to `to_vv` to `out`.
  QuibResult<void> export_changes_between(const VersionVector& from_vv,
                                                        const ImVersionVector& shallow_root_vv,
                                                        const VersionVector& to_vv,
                                                        std::vector<std::uint8_t>& out) const;

  // An image of the changes from `shallow_root_vv` up to `to_vv`, with
  // "vv" = to_vv and "fr" = frontiers.
  QuibResult<SharedBytes> export_range_encoded(
      const ImVersionVector& shallow_root_vv, const Frontiers& frontiers, const VersionVector& to_vv) const;

  // Appends the update body of the changes inside `spans` (a reversed span
  // (p, a, b) with a > b means counters b + 1 .. a). Overlapping spans of a
  // peer are joined, so no change is written twice.
  QuibResult<void> export_spans(std::span<const IdSpan> spans, std::vector<std::uint8_t>& out) const;

  // Appends every block of the store, in key order, as an update body.
  QuibResult<void> encode_blocks_into(std::vector<std::uint8_t>& out) const;

  // ---- State --------------------------------------------------------------

  // The start version of the stored history (empty for a complete history).
  ImVersionVector start_vv() const;
  Frontiers start_frontiers() const;
  // Counter end per peer of the blocks written to the key-value store.
  VersionVector external_vv() const;
  // Number of blocks in the block map (loaded or inserted).
  std::size_t block_count() const;
  // Number of live entries of the key-value store (blocks and metadata).
  std::size_t kv_len() const;

  // ---- Undo -----------------------------------------------------------------

  // The in-memory part of the store at one moment. Blocks are shared copy on
  // write, so a checkpoint costs one pointer per block, and the key-value
  // store is only written by flush.
  class Checkpoint {
   private:
    friend class ChangeStore;
    struct Data;
    std::shared_ptr<const Data> data_;
  };
  // Requires: no flush until the checkpoint is restored or dropped.
  Checkpoint checkpoint() const;
  // Puts the store back to `cp`: changes inserted since are gone.
  void restore(const Checkpoint& cp);

  // The block map entry with this key, for tests and diagnostics.
  std::shared_ptr<const ChangeBlock> block_at(ID key) const;

 private:
  friend struct ChangeStoreCopier;
  struct Shared;
  // insert_change for the copies of an export: a change that does not
  // continue its peer's last block starts a new one.
  QuibResult<void> insert_copied(Change change);
  // insert_change on a change the caller gives up; `prepared`: after a
  // successful prepare_insert.
  QuibResult<void> insert_owned(Change&& change, bool split_when_exceeds, bool is_local, bool prepared,
                                std::optional<std::int64_t>* holder_timestamp);

  std::shared_ptr<Shared> shared_;
};

// The changes of an image minus what `vv` already covers, in (peer, counter)
// order.
QuibResult<std::vector<Change>> decode_store_changes(SharedBytes image,
                                                                   const SharedArena& arena,
                                                                   const VersionVector& vv);

// The changes of one encoded block minus what `vv` already covers.
QuibResult<std::vector<Change>> decode_block_changes_since(ByteView block,
                                                                         const SharedArena& arena,
                                                                         const VersionVector& vv);

}  // namespace quib
