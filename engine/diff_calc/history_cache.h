// The per-container history that the diff calculation asks for when it
// compares two versions: every write of every map key, every move and value
// set of every movable-list element, and every op of every tree, indexed so
// that the entry a key or element held at any version is a short walk over
// that key's or element's writes.
//
// Each part is built the first time a calculator needs it (ensure_all,
// ensure_trees, from every change of the change store and from the states at
// the shallow root) and from then on the op log feeds it every new change
// (add_change). Before a part is built add_change records nothing into it.
//
// Locking: the cache guards itself with one mutex (the op log's history-cache
// lock); add_change, the ensure calls and the queries each take it. The
// shallow-root state's own lock is taken after it, and the change store's
// lock inside the visit, never the other way round.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/shared_arena/shared_arena.h"
#include "engine/change/change.h"
#include "engine/common/container_idx.h"
#include "engine/common/error.h"
#include "engine/common/id.h"
#include "engine/common/internal_string.h"
#include "engine/diff/diff.h"
#include "engine/diff_calc/tree_move_cache.h"
#include "engine/oplog/change_store.h"
#include "engine/oplog/oplog.h"
#include "engine/state/container_diff_source.h"
#include "engine/state/container_store/inner_store.h"
#include "engine/state/container_wrapper.h"
#include "engine/version/version.h"

namespace quib {

// The container states at the shallow root (where a trimmed history
// starts), shared between the document state and the history cache behind
// their own lock.
struct ShallowRootState {
  ShallowRootState(SharedArena arena, StateConfig config) : store(std::move(arena), std::move(config)) {}
  std::mutex mu;
  InnerStore<StateStoreTraits> store;
};

// One write of one map key. The written value is kept with the entry (its
// payload shared with the op), so a query needs no change-store lookup. A
// base entry holds the key's entry at the shallow root and counts at every
// version.
struct MapHistoryEntry {
  std::uint32_t container = 0;  // ContainerIdx bits
  std::uint32_t key = 0;        // index into the key table
  Lamport lamport = 0;
  PeerID peer = 0;
  Counter counter = 0;
  std::optional<QuibValue> value;  // absent: the write deleted the key
  bool base = false;

  auto order_key() const { return std::tuple(container, key, lamport, peer); }
  friend bool operator<(const MapHistoryEntry& a, const MapHistoryEntry& b) { return a.order_key() < b.order_key(); }
};

// One move of one movable-list element (a base entry: its place at the
// shallow root).
struct ListMoveEntry {
  IdLp elem;
  Lamport lamport = 0;
  PeerID peer = 0;
  Counter counter = 0;
  bool base = false;

  auto order_key() const { return std::tuple(elem.lamport, elem.peer, lamport, peer); }
  friend bool operator<(const ListMoveEntry& a, const ListMoveEntry& b) { return a.order_key() < b.order_key(); }
};

// One value set of one movable-list element, with the value set.
struct ListValueEntry {
  IdLp elem;
  Lamport lamport = 0;
  PeerID peer = 0;
  Counter counter = 0;
  QuibValue value;
  bool base = false;

  auto order_key() const { return std::tuple(elem.lamport, elem.peer, lamport, peer); }
  friend bool operator<(const ListValueEntry& a, const ListValueEntry& b) { return a.order_key() < b.order_key(); }
};

// The ops of one tree container by (lamport, peer), each with its content
// (shared with the op) and its counter, and the tree's move cache: the
// replay the tree diff calculator keeps between computations, at the
// version the last one left it. Lock order: the history-cache lock, then
// `move_cache_mu`.
struct TreeOpGroup {
  std::map<std::pair<Lamport, PeerID>, std::pair<std::shared_ptr<const TreeOp>, Counter>> ops;
  std::mutex move_cache_mu;
  TreeMoveCache move_cache;
};

class ContainerHistoryCache : public ChangeHistorySink, public ContainerDiffSource {
 public:
  // Shares the change store handle.
  explicit ContainerHistoryCache(ChangeStore change_store) : change_store_(std::move(change_store)) {}

  // Uses the states at the shallow root as base entries. Requires: called
  // before any part is built.
  void set_shallow_root_state(std::shared_ptr<ShallowRootState> state);
  const std::shared_ptr<ShallowRootState>& shallow_root_state() const { return shallow_root_; }

  // Records the ops of a change that the op log has just added into the
  // parts that are built.
  void add_change(const Change& change) override { add_change(change, true, true); }
  void add_change(const Change& change, bool for_map_and_list, bool for_trees);

  // The diffs from the empty version to `to` of the containers `wanted`
  // accepts, on a new single-use diff calculator over this cache.
  QuibResult<std::vector<ContainerDiff>> diff_from_empty(OpLog& oplog, const SharedArena& arena,
                                                         const VersionVector& to_vv, const Frontiers& to,
                                                         const std::function<bool(ContainerIdx)>& wanted) override;

  // Builds every part that is not built yet. A stored block or a shallow
  // state that does not decode fails; the part stays unbuilt.
  QuibResult<void> ensure_all();
  // Builds only the tree part. Tree states at the shallow root become
  // creates at each node's place, stamped with its last move, and fill the
  // move cache of their group.
  QuibResult<void> ensure_trees();
  bool map_part_built() const;
  bool tree_part_built() const;

  // The entry each key of `container` held at `vv`: the write with the
  // greatest (Lamport, peer) among those `vv` includes, or the base entry.
  // Keys never written within `vv` are left out. Requires: ensure_all
  // succeeded.
  std::unordered_map<InternalString, MapValue> map_values_at(ContainerIdx container, const VersionVector& vv) const;

  // The op that last placed a movable-list element as of `vv`; the element's
  // own insert when no move counts; none when `vv` does not include the
  // insert either, or when no op inserted it (a move of a missing element).
  // Requires: ensure_all succeeded.
  std::optional<IdFull> last_move_at(IdLp elem, const VersionVector& vv, OpLog& oplog) const;
  // The element's value as of `vv` and the op that set it (its insert when
  // no set counts); none when `vv` does not include an insert of it. Errors:
  // a stored block that does not decode; an element id that names an op
  // which inserted no value (DecodeDataCorruptionError).
  QuibResult<std::optional<std::pair<QuibValue, IdLp>>> last_value_at(IdLp elem, const VersionVector& vv, OpLog& oplog,
                                                                     const SharedArena& arena) const;

  // One insert item (holding its value) per list element or movable-list
  // item of `container` whose id lies in `span`, read from the shallow-root
  // state, in counter (and so Lamport) order; none without a shallow root
  // or when the container has no state there. A movable-list item carries
  // the element it holds.
  std::vector<SliceWithId> shallow_list_values(ContainerIdx container, const IdSpan& span) const;
  // The text chunks of `container` at the shallow root that overlap `span`,
  // each cut to the overlap, by counter; none without a shallow root or
  // when the container has no state there.
  std::vector<TextChunk> shallow_text_chunks(ContainerIdx container, const IdSpan& span) const;

  // Calls f with the container's tree ops (null when it has none).
  // Requires: the tree part is built.
  template <class F>
  decltype(auto) with_tree_ops(ContainerIdx container, F&& f) const {
    std::lock_guard lock(mu_);
    auto it = trees_.find(container);
    return f(it == trees_.end() ? static_cast<const TreeOpGroup*>(nullptr) : &it->second);
  }

  // Calls f with the container's tree group (null when it has none), under
  // the history-cache lock. Requires: the tree part is built.
  template <class F>
  decltype(auto) with_tree_group(ContainerIdx container, F&& f) {
    std::lock_guard lock(mu_);
    auto it = trees_.find(container);
    return f(it == trees_.end() ? static_cast<TreeOpGroup*>(nullptr) : &it->second);
  }

  const ChangeStore& change_store() const { return change_store_; }

 private:
  void record_locked(const Change& change, bool map_and_list, bool trees);
  std::uint32_t key_index_locked(const InternalString& key);
  QuibResult<void> build_locked(bool map_and_list, bool trees);
  QuibResult<void> add_shallow_bases_locked(bool map_and_list);
  QuibResult<void> add_shallow_tree_bases_locked();

  ChangeStore change_store_;
  std::shared_ptr<ShallowRootState> shallow_root_;
  mutable std::mutex mu_;
  bool map_built_ = false;
  bool trees_built_ = false;
  std::vector<InternalString> keys_;
  std::unordered_map<InternalString, std::uint32_t> key_index_;
  std::set<MapHistoryEntry> map_ops_;
  std::set<ListMoveEntry> list_moves_;
  std::set<ListValueEntry> list_values_;
  std::unordered_map<ContainerIdx, TreeOpGroup> trees_;
};

// Completes the element entries of a movable-list diff between two versions:
// each element gets its target place, value and value setter, and whether
// the value changed; an element missing at the target is removed. A
// container value of an element new since `from_vv` goes to
// `on_new_container`. Errors: a stored block that does not decode; an
// element placed at a version without a value there, which only crafted
// moves and sets can cause (DecodeDataCorruptionError).
// Requires: history.ensure_all succeeded.
QuibResult<void> resolve_element_deltas(std::unordered_map<CompactIdLp, ElementDelta>& elements,
                                        const ContainerHistoryCache& history, OpLog& oplog, const SharedArena& arena,
                                        const VersionVector& from_vv, const VersionVector& to_vv,
                                        const std::function<ContainerIdx(const ContainerID&)>& on_new_container);

}  // namespace quib
