#include "engine/doc/snapshot_export.h"

#include <set>
#include <utility>

#include "engine/common/assert.h"
#include "engine/common/debug.h"
#include "engine/blob/blob_header.h"
#include "engine/doc/doc_inner.h"
#include "engine/blob/fast_snapshot.h"
#include "engine/blob/fast_updates.h"
#include "engine/blob/shallow_snapshot.h"
#include "engine/oplog/version_ops.h"
#include "engine/state/container_store/inner_store.h"
#include "engine/utils/kv_wrapper.h"

namespace quib {
namespace {

using KeySet = std::set<SharedBytes, BytesLess>;

// What an export gives back when it is done: the version the state showed,
// the detached flag and the pending events.
class RestorePoint {
 public:
  explicit RestorePoint(QuibDoc& doc) : doc_(doc) {
    DocInner& d = *doc_inner(doc);
    frontiers_ = doc.state_frontiers();
    detached_ = d.detached.load();
    auto state = d.state.lock();
    recorded_ = (*state)->recorded();
  }

  // Moves the state back. A checkout that fails leaves the document
  // detached wherever it stands, since it then does not show the latest
  // version.
  QuibResult<void> restore() {
    DocInner& d = *doc_inner(doc_);
    QuibResult<void> back = checkout_without_emitting(doc_, frontiers_, false);
    d.detached.store(detached_ || !back);
    auto state = d.state.lock();
    (*state)->restore_recorded(std::move(recorded_));
    return back;
  }

 private:
  QuibDoc& doc_;
  Frontiers frontiers_;
  bool detached_ = false;
  AppState::Recorded recorded_;
};

// Runs `build` (which may move the state) and then restores the document;
// the first error wins.
template <class Build>
ExportResult with_restore(QuibDoc& doc, Build&& build) {
  RestorePoint point(doc);
  ExportResult blob = build();
  QuibResult<void> back = point.restore();
  if (!blob) return blob;
  if (!back) return std::unexpected(back.error());
  return blob;
}

ExportResult blob_of(const FastSnapshotBody& body) {
  return encode_with_header(EncodeMode::FastSnapshot,
                            [&](std::vector<std::uint8_t>& out) { return encode_snapshot_sections(body, out); });
}

// The containers alive at the version the state shows, and a private copy of
// the state's key-value store with every changed container written.
struct StateCopy {
  KvWrapper kv;
  KeySet alive;
};

std::expected<StateCopy, QuibEncodeError> copy_state(DocInner& d, bool refuse_unknown) {
  auto state = d.state.lock();
  auto alive = (*state)->ensure_all_alive_containers();
  if (!alive) return std::unexpected(alive.error());
  StateCopy out;
  for (const ContainerID& id : *alive) {
    if (refuse_unknown && id.container_type().is_unknown()) {
      return std::unexpected(QuibEncodeError::UnknownContainer{});
    }
    out.alive.insert(SharedBytes(id.to_bytes()));
  }
  (*state)->store().flush();
  out.kv = (*state)->store().kv().clone_store();
  return out;
}

QuibResult<SharedBytes> root_image(KvWrapper& kv, const KeySet& keep, const Frontiers& root) {
  kv.retain_keys(keep);
  kv.set(as_bytes(kFrontiersKey), SharedBytes(root.encode()));
  return kv.export_all();
}

}  // namespace

ExportResult export_snapshot(QuibDoc& doc) {
  DocInner& d = *doc_inner(doc);
  std::optional<Frontiers> shallow_root;
  {
    auto oplog = d.oplog.lock();
    auto state = d.state.lock();
    if ((*state)->shallow_root_store()) {
      shallow_root = (*oplog)->dag().shallow_root_frontiers();
    } else if (!d.detached.load()) {
      return encode_snapshot_blob(**oplog, **state);
    }
  }
  // A snapshot of a shallow document is a shallow snapshot at its own root.
  if (shallow_root) return export_shallow_snapshot(doc, *shallow_root);
  // A detached document encodes its latest version, not the one it shows.
  return with_restore(doc, [&]() -> ExportResult {
    if (auto r = checkout_without_emitting(doc, doc.oplog_frontiers(), false); !r) return std::unexpected(r.error());
    auto oplog = d.oplog.lock();
    auto state = d.state.lock();
    return encode_snapshot_blob(**oplog, **state);
  });
}

ExportResult export_shallow_snapshot(QuibDoc& doc, const Frontiers& frontiers) {
  DocInner& d = *doc_inner(doc);
  Frontiers start;
  Frontiers latest;
  SharedBytes oplog_bytes;
  std::uint64_t ops_after_root = 0;
  {
    auto oplog = d.oplog.lock();
    auto root = calc_shallow_doc_start(**oplog, frontiers);
    if (!root) return std::unexpected(root.error());
    start = std::move(*root);
    VersionVector start_vv = shallow_start_vv(**oplog, start);
    latest = (*oplog)->frontiers();
    auto bytes = change_store_of(**oplog).export_from(start_vv, start, (*oplog)->vv(), latest);
    if (!bytes) return std::unexpected(bytes.error());
    oplog_bytes = std::move(*bytes);
    ops_after_root = count_ops_beyond((*oplog)->vv(), start_vv);
  }
  return with_restore(doc, [&]() -> ExportResult {
    if (auto r = checkout_without_emitting(doc, start, false); !r) return std::unexpected(r.error());
    auto root = copy_state(d, true);
    if (!root) return std::unexpected(root.error());
    if (auto r = checkout_without_emitting(doc, latest, false); !r) return std::unexpected(r.error());
    FastSnapshotBody body;
    body.oplog_bytes = std::move(oplog_bytes);
    KeySet keep = std::move(root->alive);
    if (ops_after_root > kShallowStateOpThreshold) {
      // Past the threshold the importer would replay too much: the latest
      // state goes along, as the entries that differ from the root's.
      auto state = d.state.lock();
      if (auto alive = (*state)->ensure_all_alive_containers(); !alive) return std::unexpected(alive.error());
      (*state)->store().flush();
      if (auto r = (*state)->store().load_all(); !r) return std::unexpected(r.error());
      for (const auto& [idx, wrapper] : (*state)->store().loaded()) {
        std::optional<ContainerID> id = d.arena.idx_to_id(idx);
        QUIB_ASSERT_MSG(id.has_value(), "every stored container is registered in the arena");
        // A container created by the root op itself is in the root's state.
        if (const ContainerID::Normal* n = id->as_normal(); n && start.contains(n->id())) continue;
        keep.insert(SharedBytes(id->to_bytes()));
      }
      KvWrapper latest_kv = (*state)->store().kv().clone_store();
      if (!start.empty()) latest_kv.remove_same(root->kv);
      latest_kv.retain_keys(keep);
      auto image = latest_kv.export_all();
      if (!image) return std::unexpected(image.error());
      body.state_bytes = std::move(*image);
    }
    // Rooted at the empty version the history is whole and needs no root
    // state.
    if (!start.empty()) {
      auto image = root_image(root->kv, keep, start);
      if (!image) return std::unexpected(image.error());
      body.shallow_root_state_bytes = std::move(*image);
    }
    return blob_of(body);
  });
}

ExportResult export_state_only(QuibDoc& doc, const Frontiers& frontiers) {
  DocInner& d = *doc_inner(doc);
  Frontiers start;
  SharedBytes oplog_bytes;
  {
    auto oplog = d.oplog.lock();
    auto root = calc_shallow_doc_start(**oplog, frontiers);
    if (!root) return std::unexpected(root.error());
    start = std::move(*root);
    VersionVector start_vv = shallow_start_vv(**oplog, start);
    // The history ends exactly at the asked version, so that the importer's
    // replay from the root reaches its state. The root lies below that
    // version unless it was moved past a style start.
    auto end = shrink_frontiers(frontiers, (*oplog)->dag());
    QUIB_ASSERT_MSG(end.has_value(), "an exported version is one the op log holds");
    std::optional<VersionVector> end_vv = (*oplog)->dag().frontiers_to_vv(*end);
    QUIB_ASSERT_MSG(end_vv.has_value(), "an exported version is one the op log holds");
    bool root_below_end = true;
    for (ID id : start.to_vec()) root_below_end = root_below_end && end_vv->includes_id(id);
    if (!root_below_end) {
      end = start;
      end_vv = start_vv;
      for (ID id : start.to_vec()) end_vv->insert(id.peer, id.counter + 1);
    }
    auto bytes = change_store_of(**oplog).export_from(start_vv, start, *end_vv, *end);
    if (!bytes) return std::unexpected(bytes.error());
    oplog_bytes = std::move(*bytes);
  }
  return with_restore(doc, [&]() -> ExportResult {
    if (auto r = checkout_without_emitting(doc, start, false); !r) return std::unexpected(r.error());
    auto root = copy_state(d, false);
    if (!root) return std::unexpected(root.error());
    FastSnapshotBody body;
    body.oplog_bytes = std::move(oplog_bytes);
    if (!start.empty()) {
      auto image = root_image(root->kv, root->alive, start);
      if (!image) return std::unexpected(image.error());
      body.shallow_root_state_bytes = std::move(*image);
    }
    return blob_of(body);
  });
}

ExportResult export_snapshot_at(QuibDoc& doc, const Frontiers& version) {
  DocInner& d = *doc_inner(doc);
  return with_restore(doc, [&]() -> ExportResult {
    if (auto r = checkout_without_emitting(doc, version, true); !r) return std::unexpected(r.error());
    FastSnapshotBody body;
    {
      auto oplog = d.oplog.lock();
      auto state = d.state.lock();
      QUIB_ASSERT_MSG(!(*state)->in_txn(), "assertion failed: !state.is_in_txn()");
      QuibDag& dag = (*oplog)->dag();
      Frontiers at = (*state)->frontiers();
      std::optional<VersionVector> vv = dag.frontiers_to_vv(at);
      if (!vv) {
        return std::unexpected(QuibEncodeError::FrontiersNotFound{
            fmt::format("frontiers: {} when export in SnapshotAt mode", debug_string(version))});
      }
      const ChangeStore& changes = change_store_of(**oplog);
      // A shallow document keeps its root: the history from it up to the
      // version, and the state at it as the third section.
      std::shared_ptr<ShallowRootState> shallow = (*state)->shallow_root_store();
      auto bytes = shallow ? changes.export_from(dag.shallow_root_vv().to_vv(), dag.shallow_root_frontiers(), *vv, at)
                           : changes.export_range_encoded(dag.shallow_root_vv(), at, *vv);
      if (!bytes) return std::unexpected(bytes.error());
      body.oplog_bytes = std::move(*bytes);
      if (shallow) {
        std::lock_guard lock(shallow->mu);
        shallow->store.flush();
        KvWrapper root = shallow->store.kv().clone_store();
        root.set(as_bytes(kFrontiersKey), SharedBytes(dag.shallow_root_frontiers().encode()));
        auto image = root.export_all();
        if (!image) return std::unexpected(image.error());
        body.shallow_root_state_bytes = std::move(*image);
      }
    }
    auto copy = copy_state(d, true);
    if (!copy) return std::unexpected(copy.error());
    copy->kv.retain_keys(copy->alive);
    auto image = copy->kv.export_all();
    if (!image) return std::unexpected(image.error());
    body.state_bytes = std::move(*image);
    return blob_of(body);
  });
}

}  // namespace quib
