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

  std::expected<void, QuibError> insert_change(Change change, bool split_when_exceeds, bool is_local) override;
  std::expected<std::optional<StoredChange>, QuibError> change_at(ID id) override;
  std::expected<std::optional<StoredChange>, QuibError> change_by_lamport(PeerID peer, Lamport lamport) override;
  std::expected<std::optional<DagNodeList>, QuibError> dag_nodes_of_block_at(ID id) override;
  std::expected<std::optional<DagNodeList>, QuibError> dag_nodes_of_last_block(PeerID peer) override;
  std::expected<StoreImageVersions, QuibError> decode_all(SharedBytes image) override;

 private:
  ChangeStore store_;
};

}  // namespace quib
