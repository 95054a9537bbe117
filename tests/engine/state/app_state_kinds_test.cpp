// The document state over lists, movable lists and trees: children of these
// kinds alive and deleted, revivals, paths, deep values, and stored entries.
#include <gtest/gtest.h>

#include <vector>

#include "engine/state/app_state.h"
#include "engine/state/container_wrapper.h"
#include "tests/engine/common/hex_bytes.h"

namespace quib {
namespace {

using testing::hex;
using testing::to_hex;

struct Doc {
  SharedArena arena;
  AppState state{arena, StateConfig{}, nullptr};

  QuibResult<void> op(OpContent content, Counter c, ContainerIdx idx) {
    return state.apply_local_op(Op(std::move(content), c, idx), 1, static_cast<Lamport>(c));
  }
  SliceRange values(std::vector<QuibValue> v) { return arena.alloc_values(v); }
};

TEST(AppStateKinds, AChildOfAListIsAliveUntilItsEntryGoes) {
  for (ContainerType kind : {ContainerType::List, ContainerType::MovableList}) {
    SCOPED_TRACE(kind.to_u8());
    Doc d;
    ContainerIdx list = d.arena.register_container(ContainerID::new_root("l", kind));
    ContainerID child = ContainerID::new_normal(ID(1, 1), ContainerType::Map);
    ASSERT_TRUE(d.op(ListOpContent::Insert{d.values({QuibValue::from_i64(7), QuibValue::from_container(child)}), 0}, 0, list));
    ContainerIdx c = d.arena.register_container(child);
    EXPECT_FALSE(d.state.is_deleted(c));
    auto path = d.state.get_path(c);
    ASSERT_TRUE(path);
    ASSERT_EQ(path->size(), 2u);
    EXPECT_EQ(std::get<std::uint64_t>((*path)[1].second), 1u);
    auto alive = d.state.get_all_alive_containers();
    ASSERT_TRUE(alive);
    EXPECT_TRUE(alive->contains(child));
    auto deep = d.state.get_deep_value();
    ASSERT_TRUE(deep);
    EXPECT_TRUE(deep->as_map()->get().at("l").as_list()->get()[1].as_map() != nullptr);

    ASSERT_TRUE(d.op(ListOpContent::Delete{DeleteSpanWithId{ID(1, 1), DeleteSpan{1, 1}}}, 2, list));
    EXPECT_TRUE(d.state.is_deleted(c));
    EXPECT_FALSE(d.state.get_path(c));
    EXPECT_FALSE(d.state.get_all_alive_containers()->contains(child));
  }
}

TEST(AppStateKinds, ATreeNodeRevivedByAnImportIsAliveAgain) {
  Doc d;
  ContainerIdx tree = d.arena.register_container(ContainerID::new_root("t", ContainerType::Tree));
  TreeID node(1, 0);
  ContainerID meta = ContainerID::new_normal(node.id(), ContainerType::Map);
  ASSERT_TRUE(d.op(TreeOp(TreeOp::Create{node, std::nullopt, FractionalIndex()}), 0, tree));
  ContainerIdx m = d.arena.register_container(meta);
  EXPECT_FALSE(d.state.is_deleted(m));
  EXPECT_EQ(std::get<TreeID>(d.state.get_path(m)->back().second), node);
  ASSERT_TRUE(d.op(TreeOp(TreeOp::Delete{node}), 1, tree));
  EXPECT_TRUE(d.state.is_deleted(m));  // and cached

  // A move back under the root arrives in an import: the cached answer
  // must not outlive it.
  TreeDelta revive{{TreeDeltaItem{node, TreeDeltaItem::Move{TreeParent::Root{}, FractionalIndex()}, IdFull(2, 5, 0)}}};
  RecordedDiffBatch batch{Frontiers(), {}, InternalString(), TriggerKind::Import};
  batch.diffs.push_back(ContainerDiff{StateDiff(make_raw_tree_diff(revive)), tree, false, DiffCalcMode::Import});
  ASSERT_TRUE(d.state.apply_diff(std::move(batch), DiffCalcMode::Import));
  EXPECT_FALSE(d.state.is_deleted(m));

  // A refused move (a cycle) is skipped by an import; a checkout, whose
  // moves must all apply, fails with the refusal. Neither changes the node.
  TreeDelta cycle{{TreeDeltaItem{node, TreeDeltaItem::Move{TreeParent(node), FractionalIndex()}, IdFull(2, 6, 1)}}};
  RecordedDiffBatch guarded{Frontiers(), {}, InternalString(), TriggerKind::Import};
  guarded.diffs.push_back(ContainerDiff{StateDiff(make_raw_tree_diff(cycle)), tree, false, DiffCalcMode::Import});
  ASSERT_TRUE(d.state.apply_diff(std::move(guarded), DiffCalcMode::Import));
  EXPECT_FALSE(d.state.is_deleted(m));
  RecordedDiffBatch unguarded{Frontiers(), {}, InternalString(), TriggerKind::Checkout};
  unguarded.diffs.push_back(ContainerDiff{StateDiff(make_raw_tree_diff(cycle)), tree, false, DiffCalcMode::Checkout});
  auto refused = d.state.apply_diff(std::move(unguarded), DiffCalcMode::Checkout);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), QuibError::TreeError{MovableTreeError::CyclicMoveError{}});
  EXPECT_FALSE(d.state.is_deleted(m));

  // The deep value puts the meta map's content in place of its reference.
  ASSERT_TRUE(d.op(MapSet{InternalString("k"), QuibValue::from_i64(3)}, 2, m));
  auto deep = d.state.get_container_deep_value(tree);
  ASSERT_TRUE(deep);
  const QuibValueMap& top = deep->as_list()->get().at(0).as_map()->get();
  EXPECT_EQ(top.at("meta").as_map()->get().at("k"), QuibValue::from_i64(3));
  EXPECT_TRUE(d.state.get_all_alive_containers()->contains(meta));
}

TEST(AppStateKinds, StoredEntriesOfTheNewKinds) {
  struct Case {
    const char* name;
    const char* entry;  // header, then a body
    ContainerType kind;
    std::size_t len;
  };
  // The list and movable-list bodies hold a non-minimal column (a literal
  // run of two equal values where the encoder writes a repeat), so that only
  // an untouched entry reproduces them.
  const Case cases[] = {
      {"empty list of an older file", "01 01 00 00", ContainerType::List, 0},
      {"empty movable list of an older file", "04 01 00 00", ContainerType::MovableList, 0},
      {"empty tree of an older file", "03 01 00", ContainerType::Tree, 0},
      {"list", "01 01 00 02 03 02 03 04 01 09 00 00 00 00 00 00 00 01 03 03 03 00 00 02 04 00 02 04 00",
       ContainerType::List, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SharedArena arena;
    ContainerIdx idx = arena.register_container(ContainerID::new_root("x", c.kind));
    auto w = ContainerWrapper::new_from_bytes(SharedBytes(hex(c.entry)));
    ASSERT_TRUE(w);
    auto value = w->get_value(idx);
    ASSERT_TRUE(value) << value.error().message();
    EXPECT_EQ(value->as_list()->get().size(), c.len);
    auto state = w->get_state(idx);
    ASSERT_TRUE(state) << state.error().message();
    EXPECT_EQ(to_hex(w->encode().view()), to_hex(hex(c.entry)));
    // Once taken for change, the entry is written in its own form, which
    // decodes to the same value.
    ASSERT_TRUE(w->get_state_mut(idx));
    SharedBytes fresh = w->encode();
    auto again = ContainerWrapper::new_from_bytes(fresh);
    ASSERT_TRUE(again);
    auto value_again = again->get_value(idx);
    ASSERT_TRUE(value_again);
    EXPECT_EQ(*value_again, *value);
  }
}

}  // namespace
}  // namespace quib
