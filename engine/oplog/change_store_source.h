#pragma once
// The op log's view of a ChangeStore: the lookups, node lists and image
// loading of the store, in the terms the op log and its causal graph use.

#include <memory>

#include "engine/oplog/change_store.h"
#include "engine/oplog/oplog_store.h"

namespace quib {

class ChangeStoreSource : public OpLogStore {
 public:
  // Shares `store` (a handle) with the caller.
  explicit ChangeStoreSource(ChangeStore store) : store_(std::move(store)) {}

  ChangeStore& change_store() { return store_; }

  QuibResult<void> insert_change(Change change, bool split_when_exceeds, bool is_local) override;
  QuibResult<std::optional<StoredChange>> change_at(ID id) override;
  QuibResult<std::optional<StoredChange>> change_by_lamport(PeerID peer, Lamport lamport) override;
  QuibResult<std::optional<DagNodeList>> dag_nodes_of_block_at(ID id) override;
  QuibResult<std::optional<DagNodeList>> dag_nodes_of_last_block(PeerID peer) override;
  QuibResult<StoreImageVersions> decode_all(SharedBytes image) override;
  QuibResult<StoreImageVersions> decode_versions(SharedBytes image) override;

 private:
  ChangeStore store_;
};

}  // namespace quib
