// The document state: the deletion test and its cache, emptiness, deep
// values over nested and corrupt containers, applying diffs by depth and the
// events recorded from them.
#include <gtest/gtest.h>

#include "engine/oplog/change_store_source.h"
#include "engine/state/app_state.h"
#include "engine/diff_calc/history_cache.h"

namespace quib {
namespace {

QuibValue str(const char* s) { return QuibValue::from_string(s); }

// A document state over its own arena, with one root map "m" registered. Member order matters:
// state is built on arena and root is registered through it, so arena must be declared before
// both.
struct Fixture {
  SharedArena arena;
  AppState state{arena, StateConfig{}, nullptr};
  ContainerIdx root = arena.register_container(ContainerID::new_root("m", ContainerType::Map));
  Counter next_counter = 0;

  // Tests pick counters from 5 upwards for these ids, clear of the few low counters that set()
  // hands out from 0 under the same peer 1.
  ContainerID child_id(Counter c) { return ContainerID::new_normal(ID(1, c), ContainerType::Map); }
  // A local set of `key` in container `idx`.
  void set(ContainerIdx idx, const char* key, std::optional<QuibValue> v) {
    // One counter serves as both op counter and lamport, so each later set in a test also carries
    // the higher lamport.
    Counter c = next_counter++;
    // A failed ASSERT here returns from this helper only; the calling test records the failure and
    // goes on with its next line.
    ASSERT_TRUE(state.apply_local_op(Op(MapSet{InternalString(key), std::move(v)}, c, idx), 1, static_cast<Lamport>(c)));
  }
  MapState& map_of(ContainerIdx idx) {
    // Creates the container if the store has none, and dereferences each result unchecked. Writes
    // through the returned reference go around apply_local_op, which lets a test plant content
    // directly in a map.
    return *(*(*state.store().get_or_create_mut(idx, StateContext{arena}))->get_state_mut(idx))->as_map();
  }
};

TEST(AppStateDeleted, AnswersAndCachesAlongTheParentChain) {
  Fixture f;
  ContainerID child = f.child_id(100);
  f.set(f.root, "k", QuibValue::from_container(child));
  ContainerIdx c = f.arena.register_container(child);
  ContainerID grand = f.child_id(101);
  f.set(c, "g", QuibValue::from_container(grand));
  ContainerIdx g = f.arena.register_container(grand);
  // This id is registered but no map refers to it and no parent is set, so nothing connects it to
  // a root.
  ContainerIdx orphan = f.arena.register_container(f.child_id(200));
  ContainerIdx unloaded_parent = f.arena.register_container(f.child_id(300));
  ContainerIdx under_unloaded = f.arena.register_container(f.child_id(301));
  // Here the parent link exists in the arena, but the parent has no state in the store that could
  // hold the child, so the link alone must not count as alive.
  f.arena.set_parent(under_unloaded, unloaded_parent);

  struct Case {
    const char* name;
    ContainerIdx idx;
    bool deleted;
  };
  const Case cases[] = {
      {"root", f.root, false},
      {"live grandchild", g, false},
      {"orphan normal id", orphan, true},
      {"parent never stored", under_unloaded, true},
  };
  // The order of cases does not affect the answers, but all of them must be asked: the orphan and
  // under_unloaded answers cached here are part of the count of 4 checked further down.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(f.state.is_deleted(c.idx), c.deleted);
  }
  // The grandchild's walk cached its ancestors too; asking again adds nothing.
  std::size_t cached = f.state.dead_cache_size();
  EXPECT_FALSE(f.state.is_deleted(c));
  EXPECT_EQ(f.state.dead_cache_size(), cached);

  // Overwriting the child with a plain value drops the alive answers.
  f.set(f.root, "k", str("plain"));
  // The map c still holds its "g" entry, so g's own parent would call it alive. The answer has to
  // come from further up, where the root's "k" no longer refers to c.
  EXPECT_TRUE(f.state.is_deleted(g));
  EXPECT_TRUE(f.state.is_deleted(c));
  // A non-checkout diff keeps the cached deletions, a checkout clears all.
  ASSERT_TRUE(f.state.apply_diff(RecordedDiffBatch{}, DiffCalcMode::Import));
  EXPECT_EQ(f.state.dead_cache_size(), 4u);  // child, grandchild, orphan, under_unloaded
  // The batch is empty as before; the mode alone decides that the cached deletions go too.
  ASSERT_TRUE(f.state.apply_diff(RecordedDiffBatch{}, DiffCalcMode::Checkout));
  EXPECT_EQ(f.state.dead_cache_size(), 0u);
}

TEST(AppStateEmpty, FreshInTxnAndWritten) {
  Fixture f;
  // The fixture has already registered the root in the arena, so registration alone does not make
  // a state non-empty.
  EXPECT_TRUE(f.state.is_empty());
  EXPECT_TRUE(f.state.check_can_import_snapshot());
  f.state.start_txn(InternalString());
  auto r = f.state.check_can_import_snapshot();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), QuibError(QuibError::DecodeError{"State is in txn"}));
  // A set without a value leaves no visible key, yet once committed the state no longer counts as
  // empty.
  f.set(f.root, "k", std::nullopt);
  // The commit must come before the second check, which would otherwise still report the open
  // transaction.
  f.state.commit_txn(Frontiers(ID(1, 0)), std::nullopt);
  r = f.state.check_can_import_snapshot();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), QuibError(QuibError::DecodeError{"State is not empty, cannot import snapshot directly"}));
}

TEST(AppStateEmpty, AShallowRootStoreIsNotEmpty) {
  Fixture f;
  f.state.set_shallow_root_store(std::make_shared<ShallowRootState>(f.arena, StateConfig{}));
  EXPECT_FALSE(f.state.is_empty());
  EXPECT_FALSE(f.state.check_can_import_snapshot());
}

TEST(AppStateDeepValue, NestsChildrenAndRefusesCycles) {
  Fixture f;
  ContainerID child = f.child_id(100);
  f.set(f.root, "k", QuibValue::from_container(child));
  ContainerIdx c = f.arena.register_container(child);
  f.set(c, "x", QuibValue::from_i64(7));
  // Nothing is ever written to this root; the arena's registration is enough for it to appear in
  // the deep value as an empty map and among the alive containers.
  f.arena.register_container(ContainerID::new_root("empty", ContainerType::Map));

  auto deep = f.state.get_deep_value();
  ASSERT_TRUE(deep) << deep.error().message();
  QuibValueMap inner{{"x", QuibValue::from_i64(7)}};
  QuibValueMap expected{{"m", QuibValue::from_map(QuibValueMap{{"k", QuibValue::from_map(inner)}})},
                        {"empty", QuibValue::from_map(QuibValueMap{})}};
  EXPECT_EQ(*deep, QuibValue::from_map(expected));
  // Building the deep value leaves the stored map alone: "k" is still a reference, not the nested
  // map.
  EXPECT_TRUE(f.map_of(f.root).get("k")->is_container());

  auto alive = f.state.get_all_alive_containers();
  ASSERT_TRUE(alive);
  // The three are "m", its child and "empty".
  EXPECT_EQ(alive->size(), 3u);

  // Stored data in which a child refers back to its ancestor.
  f.map_of(c).insert(InternalString("loop"), MapValue{QuibValue::from_container(child), 9, 1});
  // The child now holds itself under "loop", so expanding references would go m, child, child and
  // so on without end; it has to end in an error.
  auto cyclic = f.state.get_deep_value();
  ASSERT_FALSE(cyclic);
  EXPECT_TRUE(cyclic.error().is<QuibError::DecodeDataCorruptionError>());
  // Listing alive containers tolerates the same loop: meeting the child again adds nothing new, so
  // the count stays 3.
  alive = f.state.get_all_alive_containers();
  ASSERT_TRUE(alive);
  EXPECT_EQ(alive->size(), 3u);
}

TEST(AppStateApplyDiff, ChildrenComeAfterParentsAndEventsCarryPaths) {
  Fixture f;
  f.state.set_recording(true);
  ContainerID child = f.child_id(5);
  ContainerIdx c = f.arena.register_container(child);
  // The link is set by hand because the root's map does not hold the child until its diff is
  // applied, while ordering by depth needs to know the parent beforehand.
  f.arena.set_parent(c, f.root);

  MapDelta parent_delta;
  parent_delta.updated.emplace(InternalString("k"), MapValue{QuibValue::from_container(child), 5, 2});
  MapDelta child_delta;
  child_delta.updated.emplace(InternalString("x"), MapValue{str("v"), 6, 2});
  RecordedDiffBatch batch;
  batch.new_version = Frontiers(ID(2, 1));
  batch.trigger = TriggerKind::Import;
  // Given child first: the state orders by depth.
  batch.diffs.push_back(ContainerDiff{StateDiff(make_raw_map_diff(child_delta)), c, true, DiffCalcMode::Linear});
  batch.diffs.push_back(ContainerDiff{StateDiff(make_raw_map_diff(parent_delta)), f.root, false, DiffCalcMode::Linear});
  ASSERT_TRUE(f.state.apply_diff(std::move(batch), DiffCalcMode::Linear));
  EXPECT_EQ(f.state.frontiers(), Frontiers(ID(2, 1)));

  std::vector<DiffEvent> events = f.state.take_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].from.empty());
  EXPECT_EQ(events[0].to, Frontiers(ID(2, 1)));
  ASSERT_EQ(events[0].diffs.size(), 2u);  // the child once, with its whole state
  // The root was pushed second but is reported first, so events follow the depth order too.
  EXPECT_EQ(events[0].diffs[0].idx, f.root);
  const ContainerEvent& ev = events[0].diffs[1];
  EXPECT_EQ(ev.idx, c);
  // One step per level: the root's name "m", then the key "k" under which the root holds the
  // child.
  ASSERT_EQ(ev.path.size(), 2u);
  EXPECT_EQ(std::get<InternalString>(ev.path[0].second), InternalString("m"));
  EXPECT_EQ(std::get<InternalString>(ev.path[1].second), InternalString("k"));
  EXPECT_EQ(resolved_map_delta_of(ev.diff)->updated.size(), 1u);
  const ResolvedMapValue& root_k = resolved_map_delta_of(events[0].diffs[0].diff)->updated.at(InternalString("k"));
  // In an event a child container is given as a handler carrying its index, not as the bare
  // container id that the delta held.
  ASSERT_TRUE(root_k.value->as_handler());
  EXPECT_EQ(root_k.value->as_handler()->idx, c);

  // Not recording: a new child without ops is not created at all.
  Fixture g;
  ContainerIdx lonely = g.arena.register_container(g.child_id(9));
  RecordedDiffBatch b2;
  b2.diffs.push_back(ContainerDiff{StateDiff(), lonely, true, DiffCalcMode::Checkout});
  ASSERT_TRUE(g.state.apply_diff(std::move(b2), DiffCalcMode::Import));
  // The diff marks the container as new but carries no content, and the store must not gain an
  // empty entry for it.
  EXPECT_TRUE(g.state.store().loaded().empty());
}

// The containers to recompute from the history are those listed, and never
// one of unknown kind, even when listed.
TEST(AppStateSnapshot, RecomputesOnlyTheListedKnownContainers) {
  // Stands in for the history: it computes no diffs, only puts each index in asked to the wanted
  // predicate and keeps the answers in the same order.
  struct Probe : ContainerDiffSource {
    std::vector<ContainerIdx> asked;
    std::vector<bool> answers;
    QuibResult<std::vector<ContainerDiff>> diff_from_empty(OpLog&, const SharedArena&, const VersionVector&,
                                                           const Frontiers&,
                                                           const std::function<bool(ContainerIdx)>& wanted) override {
      for (ContainerIdx idx : asked) answers.push_back(wanted(idx));
      return std::vector<ContainerDiff>();
    }
  };
  SharedArena arena;
  std::shared_ptr<ChangeStoreSource> source = std::make_shared<ChangeStoreSource>(ChangeStore(arena, make_merge_interval()));
  OpLog oplog{source};
  Fixture f;
  // These indexes are packed directly and never registered, so the predicate has to decide from
  // the index alone.
  const ContainerIdx listed = ContainerIdx::pack(ContainerType::Text, 3);
  const ContainerIdx other = ContainerIdx::pack(ContainerType::Text, 4);
  const ContainerIdx unknown = ContainerIdx::from_u32(0x80000003u);
  Probe probe;
  probe.asked = {listed, other, unknown};
  ASSERT_TRUE(f.state.init_from_snapshot(oplog.frontiers(), oplog, probe, {listed, unknown}, false, InternalString()));
  // The first is listed, the second is not, and the third is listed but of unknown kind.
  EXPECT_EQ(probe.answers, (std::vector<bool>{true, false, false}));
}

TEST(AppStateSnapshot, LoadFlushesPendingEventsThenRecordsWholeStates) {
  SharedArena arena;
  std::shared_ptr<ChangeStoreSource> source = std::make_shared<ChangeStoreSource>(ChangeStore(arena, make_merge_interval()));
  OpLog oplog{source};
  Fixture f;
  f.state.set_recording(true);
  f.state.start_txn(InternalString());
  f.set(f.root, "k", str("v"));
  ResolvedMapDelta resolved;
  // The 0 and 1 match the lamport and peer of the fixture's first set, so the event describes the
  // same write.
  resolved.updated.emplace(InternalString("k"), resolve_map_value(MapValue{str("v"), 0, 1}, f.arena));
  // The local event is left untaken on purpose, so that it is still pending when the snapshot is
  // loaded.
  f.state.commit_txn(Frontiers(ID(1, 0)),
                     RecordedDiffBatch{Frontiers(ID(1, 0)),
                                       {ContainerDiff{StateDiff(make_event_map_diff(resolved)), f.root, false,
                                                      DiffCalcMode::Checkout}},
                                       InternalString(), TriggerKind::Local});

  // Without a history cache installed and nothing to recompute.
  ASSERT_TRUE(f.state.init_from_snapshot(Frontiers(ID(1, 0)), oplog, {}, false, InternalString("load")));
  std::vector<DiffEvent> events = f.state.take_events();
  // Both must be there in this order: the load neither drops the pending local event nor merges it
  // into its own.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].trigger, TriggerKind::Local);
  EXPECT_EQ(events[1].trigger, TriggerKind::Import);
  EXPECT_EQ(events[1].from, Frontiers(ID(1, 0)));
  EXPECT_EQ(events[1].origin, InternalString("load"));
  ASSERT_EQ(events[1].diffs.size(), 1u);
  // The load did not change "k", yet it is listed, because the event describes the whole state and
  // not a difference.
  EXPECT_EQ(resolved_map_delta_of(events[1].diffs[0].diff)->updated.size(), 1u);
}

}  // namespace
}  // namespace quib
