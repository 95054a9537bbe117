#pragma once
// What the op log and its causal graph need of the store that keeps a
// document's changes. The change store provides it; tests may provide a
// store of their own.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "engine/change/change.h"
#include "engine/common/error.h"
#include "engine/common/id.h"
#include "engine/kv_store/shared_bytes.h"
#include "engine/oplog/dag_node.h"
#include "engine/version/version.h"

namespace quib {

// The facts of one stored change that the op log's lookups answer from.
struct StoredChange {
  ID id;                   // peer and first counter
  Lamport lamport = 0;     // of the first op
  std::size_t atom_len = 0;
  Counter last_op_counter = 0;  // counter of the first atom of the last op (id.counter without ops)
  std::int64_t timestamp = 0;
};

// The versions a change-store image declares.
struct StoreImageVersions {
  VersionVector vv;
  Frontiers frontiers;
  // Where the retained history starts, for a shallow history.
  std::optional<VersionVector> start_vv;
  Frontiers start_frontiers;
};

class OpLogStore {
 public:
  virtual ~OpLogStore() = default;

  // Stores a change whose dependencies are all stored, taking it over. Fails
  // (leaving the store as it was) when a stored block it must extend does not
  // decode.
  virtual QuibResult<void> insert_change(Change change, bool split_when_exceeds, bool is_local) = 0;

  // The stored change that holds op `id`; none when there is none.
  virtual QuibResult<std::optional<StoredChange>> change_at(ID id) = 0;

  // A change of `peer` whose Lamport range may hold `lamport` (the last one
  // starting at or below it); the caller checks that it does.
  virtual QuibResult<std::optional<StoredChange>> change_by_lamport(PeerID peer, Lamport lamport) = 0;

  // The DAG node list (built with push_dag_node) of the block that holds
  // `id`, or of the peer's last block; none when the store has no such block.
  virtual QuibResult<std::optional<DagNodeList>> dag_nodes_of_block_at(ID id) = 0;
  virtual QuibResult<std::optional<DagNodeList>> dag_nodes_of_last_block(PeerID peer) = 0;

  // Fills an empty store from a change-store image and returns the versions
  // it declares. On failure the store is left as it was.
  virtual QuibResult<StoreImageVersions> decode_all(SharedBytes image) = 0;
  // The versions an image declares, for a document whose history is never
  // read; a store may leave its changes unread (and refuse every later use
  // of them). This one reads them all.
  virtual QuibResult<StoreImageVersions> decode_versions(SharedBytes image) { return decode_all(std::move(image)); }
};

}  // namespace quib
