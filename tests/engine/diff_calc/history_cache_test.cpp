// The container history cache over a real op log: map entries at a version
// (built on demand, then fed every change; base entries from the shallow
// root), movable-list elements at a version and the completion of element
// deltas, and tree ops.
#include <gtest/gtest.h>

#include <memory>

#include "engine/diff_calc/history_cache.h"
#include "engine/oplog/change_store_source.h"
#include "engine/state/app_state.h"

namespace quib {
namespace {

QuibValue i(std::int64_t v) { return QuibValue::from_i64(v); }

// Members are initialised in declaration order, and the order matters: the arena must exist before
// the change store and the container registrations, and `source` before the op log and the cache,
// which are both built from it.
struct Log {
  SharedArena arena;
  std::shared_ptr<ChangeStoreSource> source = std::make_shared<ChangeStoreSource>(ChangeStore(arena, make_merge_interval()));
  OpLog oplog{source};
  std::shared_ptr<ContainerHistoryCache> history = std::make_shared<ContainerHistoryCache>(source->change_store());
  ContainerIdx map = arena.register_container(ContainerID::new_root("m", ContainerType::Map));
  ContainerIdx list = arena.register_container(ContainerID::new_root("l", ContainerType::MovableList));
  ContainerIdx tree = arena.register_container(ContainerID::new_root("t", ContainerType::Tree));

  // The cache is attached before any change is pushed, so that the op log can feed it the changes
  // that arrive after a part has been built.
  Log() { oplog.set_history_cache(history); }

  // A change of `peer` at `counter` whose ops follow each other.
  void add(PeerID peer, Counter counter, Frontiers deps, std::vector<std::pair<OpContent, ContainerIdx>> ops) {
    // The Lamport time is not set here; expectations such as IdFull(1, 3, 3) rely on the op log
    // working it out from `deps`.
    Change c;
    c.id = ID(peer, counter);
    c.deps = std::move(deps);
    Counter ctr = counter;
    for (auto& [content, idx] : ops) {
      Op op(std::move(content), ctr, idx);
      // Counters advance by the length of an op, not by one per op: an insert of two values at
      // counter 0 puts the next op at 2.
      ctr = op.ctr_end();
      c.ops.push_back(std::move(op));
    }
    // A failed assertion returns from `add` only, so the calling test carries on after it.
    ASSERT_TRUE(oplog.push_pending_changes({std::move(c)}));
  }
  OpContent set(const char* key, QuibValue v) { return MapSet{InternalString(key), std::move(v)}; }
  std::optional<QuibValue> value_at(const char* key, const VersionVector& vv) {
    auto entries = history->map_values_at(map, vv);
    auto it = entries.find(InternalString(key));
    if (it == entries.end()) return std::nullopt;
    return it->second.value;
  }
};

TEST(HistoryCacheMaps, BuiltOnDemandThenFedEveryChange) {
  Log l;
  l.add(1, 0, Frontiers(), {{l.set("a", i(1)), l.map}});
  EXPECT_FALSE(l.history->map_part_built());
  ASSERT_TRUE(l.history->ensure_all());
  EXPECT_EQ(l.value_at("a", l.oplog.vv()), i(1));

  // After the build a new change is visible at once.
  l.add(1, 1, Frontiers(ID(1, 0)), {{l.set("a", i(2)), l.map}});
  // A concurrent write with the same Lamport time: the greater peer wins.
  l.add(2, 0, Frontiers(), {{l.set("b", i(5)), l.map}});
  l.add(3, 0, Frontiers(), {{l.set("b", i(6)), l.map}});
  struct Case {
    const char* name;
    VersionVector vv;
    std::optional<QuibValue> a, b;
  };
  // A version vector holds an exclusive end counter per peer: {1, 1} includes only peer 1's op at
  // counter 0, and {1, 2} those at counters 0 and 1.
  const Case cases[] = {
      {"none of the ops", VersionVector(), std::nullopt, std::nullopt},
      {"first write only", VersionVector{{1, 1}}, i(1), std::nullopt},
      {"both writes of a", VersionVector{{1, 2}}, i(2), std::nullopt},
      {"lower peer alone", VersionVector{{2, 1}}, std::nullopt, i(5)},
      {"equal Lamport, greater peer", VersionVector{{1, 2}, {2, 1}, {3, 1}}, i(2), i(6)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(l.value_at("a", c.vv), c.a);
    EXPECT_EQ(l.value_at("b", c.vv), c.b);
  }
}

TEST(HistoryCacheMaps, ShallowRootEntriesCountAtEveryVersion) {
  Log l;
  auto shallow = std::make_shared<ShallowRootState>(l.arena, StateConfig{});
  ContainerWrapper& w = **shallow->store.get_or_create_mut(l.map, StateContext{l.arena});
  (*w.get_state_mut(l.map))->as_map()->insert(InternalString("old"), MapValue{i(3), 7, 9});
  l.history->set_shallow_root_state(shallow);
  l.add(1, 0, Frontiers(), {{l.set("new", i(1)), l.map}});
  ASSERT_TRUE(l.history->ensure_all());
  // The empty version includes no op, so the one entry can only come from the shallow root, and it
  // keeps its own stamp of Lamport 7 and peer 9.
  auto at_start = l.history->map_values_at(l.map, VersionVector());
  ASSERT_EQ(at_start.size(), 1u);
  EXPECT_EQ(at_start.at(InternalString("old")), (MapValue{i(3), 7, 9}));
  EXPECT_EQ(l.history->map_values_at(l.map, l.oplog.vv()).size(), 2u);
}

TEST(HistoryCacheMovableLists, ElementsAtAVersionAndTheirDeltas) {
  Log l;
  ContainerID child = ContainerID::new_normal(ID(1, 0), ContainerType::Map);
  QuibValue values[] = {i(10), QuibValue::from_container(child)};
  SliceRange slice = l.arena.alloc_values(values);
  // An element is named by the peer and Lamport time of its insertion. One insert op covers both
  // values here, so they get Lamport times 0 and 1.
  IdLp e0(1, 0), e1(1, 1);
  // Insert two elements, then set the second and move it to the front.
  l.add(1, 0, Frontiers(), {{ListOpContent::Insert{slice, 0}, l.list}});
  l.add(1, 2, Frontiers(ID(1, 1)),
        {{ListOpContent::Set{e1, i(99)}, l.list}, {ListOpContent::Move{1, e1, 0}, l.list}});
  ASSERT_TRUE(l.history->ensure_all());
  // Counters 0 and 1 are the insert, 2 is the set and 3 the move, so `inserted` stops before both
  // edits of e1 and `all` takes them in.
  VersionVector none, inserted{{1, 2}}, all{{1, 4}};

  EXPECT_EQ(l.history->last_move_at(e0, all, l.oplog), IdFull(1, 0, 0));  // only inserted
  EXPECT_EQ(l.history->last_move_at(e1, inserted, l.oplog), IdFull(1, 1, 1));
  // The move at counter 3 is the latest one; the set at counter 2 does not count as a move.
  EXPECT_EQ(l.history->last_move_at(e1, all, l.oplog), IdFull(1, 3, 3));
  EXPECT_EQ(l.history->last_move_at(e1, none, l.oplog), std::nullopt);
  auto v0 = l.history->last_value_at(e0, all, l.oplog, l.arena);
  ASSERT_TRUE(v0);
  // An element that was never set takes its value from the insertion, so the value's id equals the
  // element's own id.
  EXPECT_EQ(*v0, std::optional(std::pair(i(10), e0)));
  auto v1 = l.history->last_value_at(e1, all, l.oplog, l.arena);
  ASSERT_TRUE(v1);
  EXPECT_EQ(*v1, std::optional(std::pair(i(99), IdLp(1, 2))));

  // resolve_element_deltas fills in and erases entries of the map it is given, so each of the
  // three runs starts from a new map with blank deltas.
  auto elements = [&] {
    std::unordered_map<CompactIdLp, ElementDelta> m;
    m.emplace(e0.compact(), ElementDelta{});
    m.emplace(e1.compact(), ElementDelta{});
    return m;
  };
  std::vector<ContainerID> new_children;
  auto on_new = [&](const ContainerID& id) {
    new_children.push_back(id);
    return l.arena.register_container(id);
  };

  // From nothing: both elements are new, and the container value is reported.
  auto created = elements();
  ASSERT_TRUE(resolve_element_deltas(created, *l.history, l.oplog, l.arena, none, inserted, on_new));
  EXPECT_EQ(created.at(e0.compact()), (ElementDelta{e0, i(10), true, e0}));
  EXPECT_TRUE(created.at(e1.compact()).value_updated);
  EXPECT_EQ(new_children, std::vector<ContainerID>{child});

  // From the insert to the end: only the second element's value changed.
  auto later = elements();
  ASSERT_TRUE(resolve_element_deltas(later, *l.history, l.oplog, l.arena, inserted, all, on_new));
  EXPECT_FALSE(later.at(e0.compact()).value_updated);
  // Position and value carry separate ids: the move gives the position Lamport 3, and the earlier
  // set gives the value Lamport 2.
  EXPECT_EQ(later.at(e1.compact()), (ElementDelta{IdLp(1, 3), i(99), true, IdLp(1, 2)}));
  // The new value 99 is not a container, so the callback has nothing to report and the count stays
  // at one.
  EXPECT_EQ(new_children.size(), 1u);

  // Back to nothing: neither element exists at the target.
  auto gone = elements();
  ASSERT_TRUE(resolve_element_deltas(gone, *l.history, l.oplog, l.arena, all, none, on_new));
  EXPECT_TRUE(gone.empty());
}

TEST(HistoryCacheTrees, OpsAreRecordedOnceTheTreePartIsBuilt) {
  Log l;
  auto create = [](Counter c) { return OpContent(TreeOp::Create{TreeID(1, c), std::nullopt, FractionalIndex()}); };
  l.add(1, 0, Frontiers(), {{create(0), l.tree}});
  EXPECT_FALSE(l.history->tree_part_built());
  ASSERT_TRUE(l.history->ensure_trees());
  // ensure_trees builds the tree part on its own, while the map test above gets its part through
  // ensure_all.
  EXPECT_FALSE(l.history->map_part_built());
  l.add(1, 1, Frontiers(ID(1, 0)), {{create(1), l.tree}});
  l.history->with_tree_ops(l.tree, [](const TreeOpGroup* g) {
    ASSERT_NE(g, nullptr);
    ASSERT_EQ(g->ops.size(), 2u);
    // Ops are ordered by Lamport time and then peer, so the first create is at (0, 1). The mapped
    // pair holds the op and its counter.
    EXPECT_EQ(g->ops.begin()->first, (std::pair<Lamport, PeerID>(0, 1)));
    EXPECT_EQ(g->ops.rbegin()->second.second, 1);
    EXPECT_EQ(g->ops.rbegin()->second.first->target(), TreeID(1, 1));
  });
}

}  // namespace
}  // namespace quib
