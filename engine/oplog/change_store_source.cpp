/*
 * Adapts a ChangeStore to the op log's store interface by forwarding each call and converting the
 * results. Found changes become small value summaries and decoded image versions become
 * StoreImageVersions, while the store's errors are passed on as they are.
 */
#include "engine/oplog/change_store_source.h"

#include "engine/oplog/change_store/change_block.h"

namespace quib {
namespace {

StoredChange summary(const Change& c) {
  // The fourth value is the counter where the last op begins, not where the change ends: ops at 10
  // and 14, the second with 3 atoms, give 14 although the change ends at 17. Without ops it is the
  // change's first counter.
  return StoredChange{c.id, c.lamport, static_cast<std::size_t>(c.atom_len()),
                      c.ops.empty() ? c.id.counter : c.ops.back().counter, c.timestamp};
}

QuibResult<std::optional<StoredChange>> summarise(
    const QuibResult<std::optional<BlockChangeRef>>& found) {
  if (!found) return std::unexpected(found.error());
  // A change that was not found is a successful empty result, distinct from the error above.
  if (!*found) return std::optional<StoredChange>();
  // The three dereferences unwrap the expected, the optional and the BlockChangeRef.
  return std::optional<StoredChange>(summary(***found));
}

}  // namespace

QuibResult<void> ChangeStoreSource::insert_change(Change change, bool split_when_exceeds,
                                                                bool is_local) {
  return store_.insert_change(std::move(change), split_when_exceeds, is_local);
}

QuibResult<std::optional<StoredChange>> ChangeStoreSource::change_at(ID id) {
  return summarise(store_.get_change_ref(id));
}

QuibResult<std::optional<StoredChange>> ChangeStoreSource::change_by_lamport(PeerID peer,
                                                                                           Lamport lamport) {
  return summarise(store_.get_change_by_lamport(peer, lamport));
}

QuibResult<std::optional<DagNodeList>> ChangeStoreSource::dag_nodes_of_block_at(ID id) {
  return store_.dag_nodes_of_block_at(id);
}

QuibResult<std::optional<DagNodeList>> ChangeStoreSource::dag_nodes_of_last_block(PeerID peer) {
  return store_.dag_nodes_of_last_block(peer);
}

namespace {

StoreImageVersions versions_of(DecodedStoreVersion decoded) {
  StoreImageVersions out;
  out.vv = std::move(decoded.vv);
  out.frontiers = std::move(decoded.frontiers);
  // Without a start version in the image, both start fields stay as default-constructed.
  if (decoded.start) {
    out.start_vv = std::move(decoded.start->vv);
    out.start_frontiers = std::move(decoded.start->frontiers);
  }
  return out;
}

}  // namespace

QuibResult<StoreImageVersions> ChangeStoreSource::decode_versions(SharedBytes image) {
  auto decoded = store_.decode_versions(std::move(image), true);
  if (!decoded) return std::unexpected(decoded.error());
  return versions_of(std::move(*decoded));
}

QuibResult<StoreImageVersions> ChangeStoreSource::decode_all(SharedBytes image) {
  auto decoded = store_.decode_all(std::move(image), true);
  if (!decoded) return std::unexpected(decoded.error());
  return versions_of(std::move(*decoded));
}

}  // namespace quib
