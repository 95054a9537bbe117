// The materialised document: the state of every container (as wrappers in
// the container store), the version those states show, the transaction flag,
// the recording of diffs from which events are made, and a cache of answers
// to "is this container deleted".
//
// Local edits arrive through apply_local_op between start_txn and
// commit_txn; imports and checkouts through apply_diff; snapshot loads
// through init_from_snapshot. While recording, every batch is kept and runs
// of batches with one origin and trigger become one DiffEvent.
//
// Walks over containers (deletion test, paths, deep values, the alive walk)
// guard against stored data whose parent links or values form a cycle: such
// data is reported as corrupt (or, for the deletion test, as deleted), never
// followed forever.
//
// Locking: the state has no lock of its own; every call requires the
// document's state lock held (and the op-log lock, taken before it, where
// the call takes the op log).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <functional>
#include <optional>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "engine/shared_arena/shared_arena.h"
#include "engine/common/batch_results.h"
#include "engine/common/container_id.h"
#include "engine/common/container_idx.h"
#include "engine/common/error.h"
#include "engine/common/internal_string.h"
#include "engine/common/value.h"
#include "engine/common/value_view.h"
#include "engine/diff/diff.h"
#include "engine/kv_store/shared_bytes.h"
#include "engine/change/op.h"
#include "engine/oplog/oplog.h"
#include "engine/state/container_diff_source.h"
#include "engine/state/container_store/inner_store.h"
#include "engine/state/container_wrapper.h"
#include "engine/state/diff_event.h"
#include "engine/version/version.h"

namespace quib {

// The state at a shallow root, kept beside the history cache.
struct ShallowRootState;

// Per map of a visit_maps batch: whether the document holds it, or why it
// could not be read.
using MapVisits = BatchResults<QuibError>;

using ContainerStore = InnerStore<StateStoreTraits>;

class AppState {
 public:
  // An empty state: empty frontiers, nothing recorded, not recording, not in
  // a transaction. Shares the arena, the configuration and the peer cell.
  AppState(SharedArena arena, StateConfig config, std::shared_ptr<std::atomic<PeerID>> peer);
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  const Frontiers& frontiers() const { return frontiers_; }
  void set_frontiers(Frontiers f) { frontiers_ = std::move(f); }
  bool in_txn() const { return in_txn_; }
  bool recording() const { return recording_; }
  // The document never turns recording on; tests and future callers may.
  void set_recording(bool on) { recording_ = on; }
  PeerID peer() const { return peer_->load(); }
  ContainerStore& store() { return store_; }
  // The container states at the shallow root, when the document keeps a
  // trimmed history; their presence makes the state non-empty. The history
  // cache shares them.
  const std::shared_ptr<ShallowRootState>& shallow_root_store() const { return shallow_root_; }
  void set_shallow_root_store(std::shared_ptr<ShallowRootState> s) { shallow_root_ = std::move(s); }
  const SharedArena& arena() const { return arena_; }
  std::size_t dead_cache_size() const { return dead_cache_.size(); }

  // Flushes the pending batches when the next batch's origin or trigger
  // differs from the last one's (only while recording).
  void pre_txn(const InternalString& origin, TriggerKind trigger);
  // pre_txn(origin, Local), then the transaction flag is set.
  void start_txn(const InternalString& origin);

  // Applies one local op (already converted into the arena) stamped with
  // its peer and Lamport time. Child containers the op refers to are
  // registered with the op's container as parent, even when the op fails.
  // Errors: a damaged stored state; NotImplemented for the kinds whose
  // states are not built yet.
  // `known`, when given, is the op's container state as state_mut gave it
  // under the same hold of the state lock (a handler that planned on it),
  // and saves looking it up again.
  QuibResult<void> apply_local_op(const Op& op, PeerID peer, Lamport lamport, ContainerState* known = nullptr);
  // Ends the transaction. Requires: a batch while recording.
  void commit_txn(Frontiers new_frontiers, std::optional<RecordedDiffBatch> batch);
  // Ends a transaction that recorded nothing: only the flag is cleared.
  void end_empty_txn() { in_txn_ = false; }
  // Keeps a batch for the next event; `before` is the version the state
  // showed before the batch, where an event that begins with it starts.
  void record_diff(RecordedDiffBatch batch, const Frontiers& before);

  // Whether the container can no longer be reached from a root. Cached for
  // the container and for every ancestor visited.
  bool is_deleted(ContainerIdx idx);
  bool is_empty();
  // DecodeError "State is in txn" or "State is not empty, cannot import
  // snapshot directly".
  QuibResult<void> check_can_import_snapshot();

  // The whole document: root names to deep values. Errors: damaged stored
  // data (a container that contains itself is DecodeDataCorruptionError).
  QuibResult<QuibValue> get_deep_value();
  QuibResult<QuibValue> get_container_deep_value(ContainerIdx idx);
  using MapVisit = std::function<void(std::string_view, const ValueView&)>;
  using IndexedMapVisit = std::function<void(std::size_t, std::string_view, const ValueView&)>;

  // Calls visit(key, value) for each live entry of the map `id` as the
  // state holds it now, in no particular order; a repeated key is visited
  // again and the later visit holds. A container that was not used since
  // the document was loaded is read in place from its stored bytes and
  // stays unloaded, so reading a whole document this way costs about its
  // bytes. False when the state holds no map of that id (never created, or
  // its stored entry does not parse); the map's value is then the empty
  // map. Errors: a stored value that does not decode. With `wanted`, only
  // the entries whose key it accepts are visited, and the stored values of
  // the others are checked but not made.
  using KeyFilter = std::function<bool(std::string_view)>;
  QuibResult<bool> visit_map(const ContainerID& id, const MapVisit& visit, const KeyFilter& wanted = {});
  // visit_map for each of `ids`: calls visit(i, key, value) for the entries
  // of ids[i], and result i is what visit_map(ids[i]) would give. Large
  // batches are decoded on several threads: visit runs concurrently for
  // different i (never for one i at once, whose entries come in order) and
  // must not call back into the document. With `keep_blocks`, the stored
  // blocks the batch decodes stay in the store's cache for the batches that
  // follow; without it, each thread holds only the block it reads from.
  MapVisits visit_maps(std::span<const ContainerID> ids, const IndexedMapVisit& visit, bool keep_blocks = false);

  // The positions an import's ops count in, for the list, movable list or
  // text `idx` as the state holds it: a list's elements, a movable list's
  // items with the empty ones, a text's characters and style anchors. 0 for
  // a container the state does not hold (it starts empty); none for other
  // kinds or a stored state that does not decode. Creates no container.
  std::optional<std::uint64_t> sequence_len(ContainerIdx idx);

  // Moves the states to the batch's version by applying its diffs, parents
  // first. Errors: a damaged stored state, or a sequence or text diff that
  // does not fit its state. Both are found before the first write, so a
  // failure leaves the states and the frontiers as they were.
  // Requires: not in a transaction (else the process stops).
  QuibResult<void> apply_diff(RecordedDiffBatch batch, DiffCalcMode mode);

  void flush_batches();
  std::vector<DiffEvent> take_events();

  // What the state has recorded for events and not handed out yet: a copy
  // that restore_recorded puts back, so that an operation that fails part
  // way leaves the pending events as they were.
  struct Recorded {
    std::optional<Frontiers> events_start;
    std::vector<RecordedDiffBatch> batches;
    std::vector<DiffEvent> events;
  };
  Recorded recorded() const { return Recorded{events_start_, batches_, events_}; }
  void restore_recorded(Recorded r) {
    events_start_ = std::move(r.events_start);
    batches_ = std::move(r.batches);
    events_ = std::move(r.events);
  }
  // Decodes every stored state that applying the diffs reads: each diff's
  // container and, while recording, everything under a container that comes
  // into view; a map that takes its diff in place is checked instead
  // (ContainerWrapper::check_map). apply_diff calls it before its first
  // write, so that a damaged entry fails the batch with nothing of it
  // applied. Errors: the stored state that does not decode.
  QuibResult<void> decode_states_of(const std::vector<ContainerDiff>& diffs);
  // The path from a root; none when the container cannot be reached.
  std::optional<ContainerPath> get_path(ContainerIdx idx);

  // Finishes a state whose store was just filled from a snapshot; `history`
  // recomputes the listed containers.
  QuibResult<void> init_from_snapshot(Frontiers frontiers, OpLog& oplog, ContainerDiffSource& history,
                                      std::vector<ContainerIdx> recomputed_containers, bool need_register_parents,
                                      InternalString origin);
  // The same, with the history cache the op log holds.
  // Requires: with recomputed containers, the op log has one installed.
  QuibResult<void> init_from_snapshot(Frontiers frontiers, OpLog& oplog, std::vector<ContainerIdx> recomputed_containers,
                                      bool need_register_parents, InternalString origin);
  // The containers reachable from the roots.
  QuibResult<std::unordered_set<ContainerID>> get_all_alive_containers();
  // The same, after making sure each has a wrapper in the store.
  QuibResult<std::unordered_set<ContainerID>> ensure_all_alive_containers();

 private:
  // Maps per thread below which a batch is read on fewer threads.
  static constexpr std::size_t kMapsPerThread = 256;

  StateContext context() const { return StateContext{arena_}; }
  bool is_loaded(const ContainerID& id) const;
  // Visits the entries of a map stored as `bytes` in place: an error when
  // the entry's header does not parse, none when it holds another form (which only its
  // loaded state can read). Touches nothing else, so threads can share it.
  static std::optional<QuibResult<bool>> visit_stored_map(ByteView bytes, const MapVisit& visit,
                                                          const KeyFilter& wanted = {});
  QuibResult<ContainerState*> state_mut(ContainerIdx idx);
  // Whether every sequence diff fits its container as it stands: retains
  // and deletes within its length, and no element that arrives without a
  // place or a value (engine/state/diff_fit.cpp). Diffs of ops from files
  // and peers are checked before any of them changes the state.
  QuibResult<void> check_diffs_fit(const std::vector<ContainerDiff>& diffs);
  QuibResult<void> load_all();
  QuibResult<void> init_from_snapshot_with(Frontiers frontiers, OpLog& oplog, ContainerDiffSource* history,
                                           std::vector<ContainerIdx> recomputed_containers, bool need_register_parents,
                                           InternalString origin);
  QuibResult<QuibValue> deep_value_at(ContainerIdx idx, std::unordered_set<ContainerIdx>& ancestors);
  // Adds the child containers an event brings in.
  void collect_new_children(const EventDiff& event, std::unordered_set<ContainerIdx>& set) const;
  QuibResult<EventDiff> whole_state_event(ContainerIdx idx);
  // Applies a raw diff to a state of its kind. While recording, returns its
  // event: with `whole`, the state's whole content after the diff.
  QuibResult<std::optional<EventDiff>> apply_raw_diff(ContainerState& state, const RawDiff& raw, DiffCalcMode mode,
                                                      bool recording, bool whole);
  void drop_alive_answers();

  Frontiers frontiers_;
  // The version before the first pending batch (set while batches wait).
  std::optional<Frontiers> events_start_;
  // The version the open transaction started from.
  Frontiers txn_start_;
  std::vector<RecordedDiffBatch> batches_;
  std::vector<DiffEvent> events_;
  bool recording_ = false;
  SharedArena arena_;
  StateConfig config_;
  ContainerStore store_;
  std::shared_ptr<ShallowRootState> shallow_root_;
  std::shared_ptr<std::atomic<PeerID>> peer_;
  std::unordered_map<ContainerIdx, bool> dead_cache_;
  bool in_txn_ = false;
};

// Installs on the op log the registrar that gives the child containers every
// added change refers to (map and list values, tree meta maps) their parent
// in the arena: the op's container. The document installs it when it makes
// its op log, so that imported ops wire their children like local ones.
void install_child_container_registrar(OpLog& oplog, const SharedArena& arena);

}  // namespace quib
