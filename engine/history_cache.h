// The per-container history that the diff calculation asks for when it
// compares two versions: every write of every map key, indexed by container,
// key and (Lamport, peer), so that the entry a key held at any version is a
// short walk over that key's writes.
//
// It is built the first time a calculator needs it (ensure_all, from every
// change of the change store) and from then on the op log feeds it every new
// change (add_change). Before it is built add_change records nothing.
//
// Movable-list and tree histories belong here too and come with those kinds;
// their parts are not built yet.
//
// Locking: the cache guards itself with one mutex; add_change, ensure_all and
// the queries each take it. The change store's lock is taken inside
// ensure_all (the visit), never the other way round.
#pragma once

#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <set>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "engine/change.h"
#include "engine/common/container_idx.h"
#include "engine/common/error.h"
#include "engine/common/id.h"
#include "engine/common/internal_string.h"
#include "engine/diff_calc/diff.h"
#include "engine/oplog/change_store.h"
#include "engine/oplog/oplog.h"
#include "engine/version.h"

namespace quib {

// One write of one map key. The written value is kept with the entry (its
// payload shared with the op), so a query needs no change-store lookup.
struct MapHistoryEntry {
  std::uint32_t container = 0;  // ContainerIdx bits
  std::uint32_t key = 0;        // index into the key table
  Lamport lamport = 0;
  PeerID peer = 0;
  Counter counter = 0;
  std::optional<QuibValue> value;  // absent: the write deleted the key

  auto order_key() const { return std::tuple(container, key, lamport, peer); }
  friend bool operator<(const MapHistoryEntry& a, const MapHistoryEntry& b) { return a.order_key() < b.order_key(); }
};

class ContainerHistoryCache : public ChangeHistorySink {
 public:
  // Shares the change store handle.
  explicit ContainerHistoryCache(ChangeStore change_store) : change_store_(std::move(change_store)) {}

  // Records the map writes of a change that the op log has just added, once
  // the map part is built.
  void add_change(const Change& change) override;

  // Builds the map part from every stored change when it is not built yet.
  // A stored block that does not decode fails; the part stays unbuilt.
  QuibResult<void> ensure_all();
  bool map_part_built() const;

  // The entry each key of `container` held at `vv`: the write with the
  // greatest (Lamport, peer) among those `vv` includes. Keys never written
  // within `vv` are left out. Requires: ensure_all succeeded.
  std::unordered_map<InternalString, MapValue> map_values_at(ContainerIdx container, const VersionVector& vv) const;

  const ChangeStore& change_store() const { return change_store_; }

 private:
  void record_locked(const Change& change);
  std::uint32_t key_index_locked(const InternalString& key);

  ChangeStore change_store_;
  mutable std::mutex mu_;
  bool map_built_ = false;
  std::vector<InternalString> keys_;
  std::unordered_map<InternalString, std::uint32_t> key_index_;
  std::set<MapHistoryEntry> map_ops_;
};

}  // namespace quib
