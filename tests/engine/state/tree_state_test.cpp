// The tree state: moves and their refusals, the children index in both
// forms, diffs with their events, child positions, and the snapshot body.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "engine/columnar/records.h"
#include "engine/common/leb128.h"
#include "engine/encoding/position_arena.h"
#include "engine/state/tree_state.h"
#include "tests/engine/common/hex_bytes.h"

namespace quib {
namespace {

using testing::hex;
using testing::to_hex;

const ContainerIdx kIdx = ContainerIdx::pack(ContainerType::Tree, 0);

FractionalIndex key(const char* bytes) { return FractionalIndex::from_vec(hex(bytes)); }

// A local op of peer 9 at counter c, Lamport 10 + c.
IdFull op(Counter c) { return IdFull(9, static_cast<Lamport>(10 + c), c); }

QuibResult<std::vector<ContainerID>> create(TreeState& t, TreeID id, std::optional<TreeID> parent, const char* k,
                                            Counter c) {
  return t.apply_local_op(TreeOp(TreeOp::Create{id, parent, key(k)}), op(c));
}

std::vector<TreeID> children_of(const TreeState& t, const TreeParent& p) {
  std::vector<TreeID> out;
  if (const TreeNodeChildren* list = t.get_children(p)) list->for_each([&](const TreeChild& c) { out.push_back(c.id); });
  return out;
}

const TreeID A(9, 0), B(9, 1), C(9, 2), D(9, 3);

// A (key 80) with child B under the root; C (key C0) with child D deleted.
TreeState fixture() {
  TreeState t(kIdx, 9);
  EXPECT_TRUE(create(t, A, std::nullopt, "80", 0));
  EXPECT_TRUE(create(t, B, A, "80", 1));
  EXPECT_TRUE(create(t, C, std::nullopt, "C0", 2));
  EXPECT_TRUE(create(t, D, C, "80", 3));
  auto deleted = t.apply_local_op(TreeOp(TreeOp::Delete{C}), op(4));
  EXPECT_TRUE(deleted);
  EXPECT_EQ(*deleted, std::vector<ContainerID>{ContainerID::new_normal(C.id(), ContainerType::Map)});
  return t;
}

TEST(TreeStateMoves, RefusedMovesChangeNothing) {
  struct Case {
    const char* name;
    TreeID target;
    std::optional<TreeID> parent;
    QuibError error;
  };
  const Case cases[] = {
      {"under itself", A, A, QuibError::TreeError{MovableTreeError::CyclicMoveError{}}},
      {"under its own child", A, B, QuibError::TreeError{MovableTreeError::CyclicMoveError{}}},
      {"under a missing node", B, TreeID(5, 5),
       QuibError::TreeError{MovableTreeError::TreeNodeParentNotFound{TreeID(5, 5)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TreeState t = fixture();
    std::vector<std::uint8_t> before;
    t.encode_snapshot(before);
    auto r = t.apply_local_op(TreeOp(TreeOp::Move{c.target, c.parent, key("90")}), op(9));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    std::vector<std::uint8_t> after;
    t.encode_snapshot(after);
    EXPECT_EQ(after, before);
  }
  // Moving under a deleted node is allowed, and deletes the node.
  TreeState t = fixture();
  ASSERT_TRUE(t.apply_local_op(TreeOp(TreeOp::Move{B, D, key("80")}), op(9)));
  EXPECT_EQ(t.is_node_deleted(B), true);
}

TEST(TreeStateMoves, DeletionKeepsTheSubtreeAndAMoveRevivesIt) {
  TreeState t = fixture();
  EXPECT_EQ(t.is_node_deleted(C), true);
  EXPECT_EQ(t.is_node_deleted(D), true);
  EXPECT_EQ(t.is_node_deleted(TreeID(1, 1)), std::nullopt);
  EXPECT_EQ(children_of(t, TreeParent::Deleted{}), std::vector<TreeID>{C});
  EXPECT_FALSE(t.contains(ContainerID::new_normal(D.id(), ContainerType::Map)));
  EXPECT_TRUE(t.contains(ContainerID::new_normal(B.id(), ContainerType::Map)));
  // The value lists only what hangs under the root.
  QuibValue value = t.get_value();
  const QuibValueList& top = value.as_list()->get();
  ASSERT_EQ(top.size(), 1u);
  const QuibValueMap& a = top[0].as_map()->get();
  EXPECT_EQ(a.at("id"), QuibValue::from_string("0@9"));
  EXPECT_TRUE(a.at("parent").is_null());
  EXPECT_EQ(a.at("meta"), QuibValue::from_container(ContainerID::new_normal(A.id(), ContainerType::Map)));
  EXPECT_EQ(a.at("fractional_index"), QuibValue::from_string("80"));
  const QuibValueList& kids = a.at("children").as_list()->get();
  ASSERT_EQ(kids.size(), 1u);
  EXPECT_EQ(kids[0].as_map()->get().at("parent"), QuibValue::from_string("0@9"));

  ASSERT_TRUE(t.apply_local_op(TreeOp(TreeOp::Move{C, std::nullopt, key("A0")}), op(9)));
  EXPECT_EQ(t.is_node_deleted(D), false);
  EXPECT_EQ(children_of(t, TreeParent::Root{}), (std::vector<TreeID>{A, C}));
  EXPECT_TRUE(children_of(t, TreeParent::Deleted{}).empty());
}

TEST(TreeChildren, OrderAndTheSwitchToTheTreeForm) {
  // Equal key bytes order by Lamport, then peer; a prefix sorts first.
  TreeNodeChildren list;
  list.insert_child(NodePosition{key("80"), IdLp(2, 5)}, TreeID(1, 1));
  list.insert_child(NodePosition{key("80"), IdLp(1, 5)}, TreeID(1, 2));
  list.insert_child(NodePosition{key("80"), IdLp(9, 4)}, TreeID(1, 3));
  list.insert_child(NodePosition{key("8000"), IdLp(0, 0)}, TreeID(1, 4));
  std::vector<TreeID> order;
  list.for_each([&](const TreeChild& c) { order.push_back(c.id); });
  EXPECT_EQ(order, (std::vector<TreeID>{TreeID(1, 3), TreeID(1, 2), TreeID(1, 1), TreeID(1, 4)}));

  // The children index against a sorted vector, across the switch at the
  // 17th child and through removals afterwards.
  std::mt19937 rng(7);
  TreeNodeChildren wide;
  std::vector<TreeChild> model;
  for (int i = 0; i < 200; ++i) {
    TreeChild c{NodePosition{FractionalIndex::from_vec({static_cast<std::uint8_t>(rng() % 256)}),
                             IdLp(1, static_cast<Lamport>(i))},
                TreeID(2, i)};
    wide.insert_child(c.key, c.id);
    model.insert(std::lower_bound(model.begin(), model.end(), c), c);
    ASSERT_EQ(wide.is_tree_form(), model.size() > TreeNodeChildren::kMaxSmall) << i;
    if (i % 3 == 2) {
      TreeID gone = model[rng() % model.size()].id;
      wide.delete_child(gone);
      std::erase_if(model, [&](const TreeChild& m) { return m.id == gone; });
    }
    ASSERT_EQ(wide.len(), model.size());
  }
  for (std::size_t i = 0; i < model.size(); ++i) {
    ASSERT_EQ(wide.get_elem_at(i)->id, model[i].id);
    ASSERT_EQ(wide.index_of(model[i].id), i);
  }
  EXPECT_EQ(wide.index_of(TreeID(7, 7)), std::nullopt);
  EXPECT_EQ(wide.get_elem_at(model.size()), nullptr);

  // Sixteen children stay small; the seventeenth switches, and emptying the
  // list keeps the tree form.
  TreeNodeChildren sixteen;
  for (int i = 0; i < 16; ++i) sixteen.push_child(NodePosition{key("80"), IdLp(1, static_cast<Lamport>(i))}, TreeID(3, i));
  EXPECT_FALSE(sixteen.is_tree_form());
  sixteen.insert_child(NodePosition{key("70"), IdLp(1, 99)}, TreeID(3, 99));
  EXPECT_TRUE(sixteen.is_tree_form());
  EXPECT_EQ(sixteen.index_of(TreeID(3, 99)), 0u);
  EXPECT_EQ(sixteen.index_of(TreeID(3, 15)), 16u);
  for (int i = 0; i < 16; ++i) sixteen.delete_child(TreeID(3, i));
  sixteen.delete_child(TreeID(3, 99));
  EXPECT_TRUE(sixteen.is_tree_form());
  EXPECT_EQ(sixteen.len(), 0u);
}

TEST(TreeChildren, WideListsMatchASortedVector) {
  // Many children of one parent under random inserts and removals, with
  // keys from a small alphabet so that equal bytes, prefixes and equal
  // Lamport times of different peers are common: after every step the list
  // holds the model's order, and every child is found at its index.
  std::mt19937 rng(2026);
  TreeNodeChildren list;
  std::vector<TreeChild> model;
  const std::vector<std::vector<std::uint8_t>> keys = {{}, {0x80}, {0x80, 0x00}, {0x80, 0x80}, {0x40},
                                                       {0x40, 0xFF}, {0xC0}, {0xFF}, {0xFF, 0x01}};
  for (int step = 0; step < 3000; ++step) {
    if (!model.empty() && rng() % 5 < 2) {
      TreeID gone = model[rng() % model.size()].id;
      list.delete_child(gone);
      std::erase_if(model, [&](const TreeChild& m) { return m.id == gone; });
    } else {
      TreeChild c{NodePosition{FractionalIndex::from_vec(keys[rng() % keys.size()]),
                               IdLp(rng() % 3, static_cast<Lamport>(rng() % 4))},
                  TreeID(5, step)};
      list.insert_child(c.key, c.id);
      model.insert(std::lower_bound(model.begin(), model.end(), c), c);
    }
    ASSERT_EQ(list.len(), model.size()) << step;
    if (!model.empty()) {
      std::size_t probe = rng() % model.size();
      ASSERT_EQ(list.index_of(model[probe].id), probe) << step;
      ASSERT_EQ(list.get_elem_at(probe)->id, model[probe].id) << step;
      ASSERT_EQ(list.last()->id, model.back().id) << step;
    }
    if (step % 100 == 99) {
      std::vector<TreeID> got, want;
      list.for_each([&](const TreeChild& c) { got.push_back(c.id); });
      for (const TreeChild& c : model) want.push_back(c.id);
      ASSERT_EQ(got, want) << step;
    }
  }
  EXPECT_TRUE(list.is_tree_form());
}

TEST(TreeStateChildren, AParentWithoutChildrenHasNone) {
  TreeState t = fixture();
  ASSERT_NE(t.get_children(TreeParent::Root{}), nullptr);
  EXPECT_EQ(t.get_children(TreeParent::Root{})->len(), 1u);
  // B is a leaf node: never a parent.
  EXPECT_EQ(t.get_children(TreeParent(B)), nullptr);
  // A's only child leaves: A is a leaf node again.
  ASSERT_TRUE(t.apply_local_op(TreeOp(TreeOp::Move{B, std::nullopt, key("C8")}), op(5)));
  EXPECT_EQ(t.get_children(TreeParent(A)), nullptr);
  EXPECT_EQ(children_of(t, TreeParent::Root{}), (std::vector<TreeID>{A, B}));
  // Once a child comes back, the list is there again.
  ASSERT_TRUE(t.apply_local_op(TreeOp(TreeOp::Move{B, A, key("80")}), op(6)));
  ASSERT_NE(t.get_children(TreeParent(A)), nullptr);
  EXPECT_EQ(t.get_children(TreeParent(A))->index_of(B), 0u);
}

TreeDeltaItem item(TreeID target, TreeDeltaItem::Action action, Counter c) { return TreeDeltaItem{target, std::move(action), op(c)}; }

TEST(TreeStateDiff, EventsFollowWhatTheStateDid) {
  TreeState t = fixture();
  TreeDelta delta{{
      // Revive C at the root: a Create of a node that was deleted, and one
      // of its child D, which a subscriber dropped with C.
      item(C, TreeDeltaItem::Move{TreeParent::Root{}, key("A0")}, 10),
      // A cycle, in an import: skipped without an event.
      item(A, TreeDeltaItem::Move{TreeParent(B), key("80")}, 11),
      // A missing parent: skipped.
      item(D, TreeDeltaItem::Move{TreeParent(TreeID(5, 5)), key("80")}, 12),
      // An alive move within the root.
      item(C, TreeDeltaItem::Move{TreeParent::Root{}, key("70")}, 13),
      item(B, TreeDeltaItem::Delete{TreeParent::Deleted{}, std::nullopt}, 14),
      // Gone again (UnCreate) while deleted: no event, and no trace in the
      // deleted root's list.
      item(B, TreeDeltaItem::UnCreate{}, 15),
  }};
  auto converted = t.apply_diff_and_convert(delta, DiffCalcMode::Import);
  ASSERT_TRUE(converted);
  EventDiff event = std::move(*converted);
  const TreeDiff* d = tree_diff_of(event);
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(d->diff.size(), 4u);
  const auto* revived = std::get_if<TreeDiffItem::Create>(&d->diff[0].action);
  ASSERT_NE(revived, nullptr);
  EXPECT_EQ(d->diff[0].target, C);
  EXPECT_EQ(revived->index, 1u);
  const auto* child = std::get_if<TreeDiffItem::Create>(&d->diff[1].action);
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(d->diff[1].target, D);
  EXPECT_EQ(child->parent, TreeParent(C));
  EXPECT_EQ(child->index, 0u);
  const auto* moved = std::get_if<TreeDiffItem::Move>(&d->diff[2].action);
  ASSERT_NE(moved, nullptr);
  EXPECT_EQ(moved->old_index, 1u);
  EXPECT_EQ(moved->index, 0u);
  const auto* deleted = std::get_if<TreeDiffItem::Delete>(&d->diff[3].action);
  ASSERT_NE(deleted, nullptr);
  EXPECT_EQ(deleted->old_parent, TreeParent(A));
  EXPECT_EQ(t.nodes().count(B), 0u);
  EXPECT_TRUE(children_of(t, TreeParent::Deleted{}).empty());
  EXPECT_EQ(t.nodes().at(A).parent, TreeParent::Root{});
  EXPECT_EQ(t.nodes().at(D).parent, TreeParent(C));

  // The whole tree as events: top level first, indexes restarting per parent.
  EventDiff whole = t.to_diff();
  const TreeDiff* all = tree_diff_of(whole);
  ASSERT_EQ(all->diff.size(), 3u);
  EXPECT_EQ(all->diff[0].target, C);
  EXPECT_EQ(all->diff[1].target, A);
  EXPECT_EQ(std::get<TreeDiffItem::Create>(all->diff[1].action).index, 1u);
  EXPECT_EQ(all->diff[2].target, D);
  EXPECT_EQ(std::get<TreeDiffItem::Create>(all->diff[2].action).index, 0u);
}

TEST(TreeStateDiff, ApplicationModes) {
  // Imports skip a create or move that would break the tree (a linear
  // import too: its items are the peers' ops as they came); a checkout must
  // apply every item, and a move inside the deleted area must apply in
  // every mode: there a cycle is an error, and the refused item changes
  // nothing. An item that puts a node under a node the tree never had is
  // skipped in every mode: the move cache keeps such crafted ops, and the
  // node stays where every import order leaves it.
  const QuibError cycle = QuibError::TreeError{MovableTreeError::CyclicMoveError{}};
  const TreeID X(9, 50);
  struct Case {
    const char* name;
    TreeDeltaItem item;
    std::optional<QuibError> guarded;    // Import, ImportGreaterUpdates, Linear
    std::optional<QuibError> unguarded;  // Checkout
  };
  const Case cases[] = {
      {"move under its own child", item(A, TreeDeltaItem::Move{TreeParent(B), key("80")}, 20), std::nullopt, cycle},
      {"move under a missing node", item(B, TreeDeltaItem::Move{TreeParent(TreeID(5, 5)), key("80")}, 20),
       std::nullopt, std::nullopt},
      {"create under a missing node", item(X, TreeDeltaItem::Create{TreeParent(TreeID(5, 5)), key("80")}, 20),
       std::nullopt, std::nullopt},
      {"move inside the deleted area under a missing node",
       item(D, TreeDeltaItem::MoveInDelete{TreeParent(TreeID(5, 5)), key("80")}, 20), std::nullopt, std::nullopt},
      {"delete under a missing node", item(B, TreeDeltaItem::Delete{TreeParent(TreeID(5, 5)), std::nullopt}, 20),
       std::nullopt, std::nullopt},
      {"move inside the deleted area into a cycle", item(C, TreeDeltaItem::MoveInDelete{TreeParent(D), key("80")}, 20),
       cycle, cycle},
  };
  const DiffCalcMode modes[] = {DiffCalcMode::Checkout, DiffCalcMode::Import, DiffCalcMode::ImportGreaterUpdates,
                                DiffCalcMode::Linear};
  for (const Case& c : cases) {
    for (DiffCalcMode mode : modes) {
      for (bool convert : {false, true}) {
        SCOPED_TRACE(std::string(c.name) + ", mode " + std::to_string(static_cast<int>(mode)) +
                     (convert ? ", with events" : ""));
        const bool guarded = mode != DiffCalcMode::Checkout;
        const std::optional<QuibError>& want = guarded ? c.guarded : c.unguarded;
        TreeState t = fixture();
        std::vector<std::uint8_t> before;
        t.encode_snapshot(before);
        TreeDelta delta{{c.item}};
        std::optional<QuibError> got;
        if (convert) {
          auto r = t.apply_diff_and_convert(delta, mode);
          if (!r) got = r.error();
          if (r) EXPECT_TRUE(tree_diff_of(*r)->diff.empty());
        } else {
          auto r = t.apply_diff(delta, mode);
          if (!r) got = r.error();
        }
        EXPECT_EQ(got, want);
        std::vector<std::uint8_t> after;
        t.encode_snapshot(after);
        EXPECT_EQ(after, before);
      }
    }
  }

  // A delete and a sound move apply in every mode.
  for (DiffCalcMode mode : modes) {
    SCOPED_TRACE(static_cast<int>(mode));
    TreeState t = fixture();
    TreeDelta delta{{item(D, TreeDeltaItem::Move{TreeParent::Root{}, key("A0")}, 20),
                     item(B, TreeDeltaItem::Delete{TreeParent::Deleted{}, std::nullopt}, 21)}};
    ASSERT_TRUE(t.apply_diff(delta, mode));
    EXPECT_EQ(children_of(t, TreeParent::Root{}), (std::vector<TreeID>{A, D}));
    EXPECT_EQ(t.is_node_deleted(B), true);
  }
}

TEST(TreeStateDiff, ACreateOfALiveNodeIsNoMove) {
  // The subscriber has A under the root with its child B; a create puts A
  // under the live node E. It is reported as leaving its old place and
  // being created at the new one, its live subtree with it.
  const TreeID E(9, 60);
  for (DiffCalcMode mode : {DiffCalcMode::Checkout, DiffCalcMode::Import, DiffCalcMode::Linear}) {
    SCOPED_TRACE(static_cast<int>(mode));
    TreeState t = fixture();
    ASSERT_TRUE(create(t, E, std::nullopt, "90", 30));
    TreeDelta delta{{item(A, TreeDeltaItem::Create{TreeParent(E), key("80")}, 31)}};
    auto r = t.apply_diff_and_convert(delta, mode);
    ASSERT_TRUE(r);
    const TreeDiff* d = tree_diff_of(*r);
    ASSERT_EQ(d->diff.size(), 3u);
    const auto* left = std::get_if<TreeDiffItem::Delete>(&d->diff[0].action);
    ASSERT_NE(left, nullptr);
    EXPECT_EQ(d->diff[0].target, A);
    EXPECT_EQ(left->old_parent, TreeParent::Root{});
    EXPECT_EQ(left->old_index, 0u);
    const auto* created = std::get_if<TreeDiffItem::Create>(&d->diff[1].action);
    ASSERT_NE(created, nullptr);
    EXPECT_EQ(created->parent, TreeParent(E));
    EXPECT_EQ(created->index, 0u);
    EXPECT_EQ(d->diff[2].target, B);
    EXPECT_EQ(std::get<TreeDiffItem::Create>(d->diff[2].action).parent, TreeParent(A));

    // Created again where it already is: nothing for the subscriber.
    auto again = t.apply_diff_and_convert(delta, mode);
    ASSERT_TRUE(again);
    EXPECT_TRUE(tree_diff_of(*again)->diff.empty());
  }
}

TEST(TreeStatePositions, KeysBetweenNeighboursAndRespread) {
  TreeState t(kIdx, 9);
  // Keys as the engine makes them, each ending in the terminator 80.
  const char* keys[] = {"40 80", "80", "80", "80", "C0 80"};  // A, B, B, B, C
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(t.apply_local_op(TreeOp(TreeOp::Create{TreeID(1, i), std::nullopt, key(keys[i])}), op(i)));
  }
  const TreeID target(2, 0);
  auto respread = t.generate_position_at(target, TreeParent::Root{}, 2, WhenOff::Plain);
  const auto* r = std::get_if<PositionResult::Respread>(&respread.v);
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(r->keys.size(), 3u);
  EXPECT_EQ(r->keys[0].first, target);
  EXPECT_EQ(r->keys[1].first, TreeID(1, 2));
  EXPECT_EQ(r->keys[2].first, TreeID(1, 3));
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_LT(key("80"), r->keys[i].second);
    EXPECT_LT(r->keys[i].second, key("C0 80"));
    if (i > 0) {
      EXPECT_LT(r->keys[i - 1].second, r->keys[i].second);
    }
  }

  auto at = [&](std::size_t index) { return std::get<PositionResult::Position>(t.generate_position_at(target, TreeParent::Root{}, index, WhenOff::Plain).v).key; };
  EXPECT_LT(at(0), key("40 80"));
  EXPECT_LT(key("40 80"), at(1));
  EXPECT_LT(at(1), key("80"));
  EXPECT_LT(key("C0 80"), at(5));

  // A, B, B at index 2: the second B is moved, both keys above B.
  TreeState two(kIdx, 9);
  const char* short_keys[] = {"40 80", "80", "80"};
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(two.apply_local_op(TreeOp(TreeOp::Create{TreeID(1, i), std::nullopt, key(short_keys[i])}), op(i)));
  }
  auto tail = std::get<PositionResult::Respread>(two.generate_position_at(target, TreeParent::Root{}, 2, WhenOff::Plain).v);
  ASSERT_EQ(tail.keys.size(), 2u);
  EXPECT_EQ(tail.keys[1].first, TreeID(1, 2));
  EXPECT_LT(key("80"), tail.keys[0].second);

  // Off: Fail refuses, Default gives the default key even among children;
  // jitter appends random bytes to the key of an empty parent.
  t.position_setting().v = PositionSetting::Off{};
  EXPECT_TRUE(std::holds_alternative<PositionResult::NotEnabled>(
      t.generate_position_at(target, TreeParent::Root{}, 0, WhenOff::Fail).v));
  EXPECT_EQ(std::get<PositionResult::Position>(t.generate_position_at(target, TreeParent::Root{}, 2, WhenOff::Default).v).key,
            FractionalIndex());
  TreeState jittered(kIdx, 9);
  jittered.position_setting().v = PositionSetting::Generate{3, TreeRng(0)};
  FractionalIndex first =
      std::get<PositionResult::Position>(jittered.generate_position_at(target, TreeParent::Root{}, 0, WhenOff::Plain).v).key;
  ASSERT_EQ(first.bytes().size(), 4u);
  EXPECT_EQ(first.bytes()[0], 0x80);
}

}  // namespace
}  // namespace quib

namespace quib {
namespace {

// The fixture's body, worked out by hand from the column formats:
const char* const kFixtureBody =
    "01 09 00 00 00 00 00 00 00"  // one peer, 9
    " 04"                          // four fields
    " 02 02 08 00 04 01 00 06 02"  // ids: peer index 0 x4; counters 0, 1, 2, 3
    " 05 05 07 00 04 01 06"        // parents: root, row 0, deleted, row 2
    " 02 08 00"                    // mover peer index 0 x4
    " 05 07 00 02 06 01"           // mover counters 0, 1, 4, 3
    " 04 01 14 06 00"              // Lamport - counter: 10 x4
    " 05 04 00 00 00 00"           // position index 0 x4
    " 09 01 02 02 01 00 03 01 01 80"  // one position: 80
    " 00";                         // reserved, empty

TEST(TreeStateSnapshot, FixtureBytesRoundTrip) {
  TreeState t = fixture();
  std::vector<std::uint8_t> bytes;
  t.encode_snapshot(bytes);
  EXPECT_EQ(to_hex(bytes), to_hex(hex(kFixtureBody)));

  auto back = TreeState::decode_snapshot(bytes, kIdx, 9);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->node_count(), 4u);
  EXPECT_EQ(back->is_node_deleted(D), true);
  EXPECT_EQ(back->nodes().at(B).parent, TreeParent(A));
  EXPECT_EQ(back->nodes().at(C).last_move_op, op(4));
  // C was deleted without a position: it reads back with the default key.
  EXPECT_EQ(back->nodes().at(C).position, FractionalIndex());
  std::vector<std::uint8_t> again;
  back->encode_snapshot(again);
  EXPECT_EQ(again, bytes);

  // The empty body older files hold for a never-edited tree.
  auto empty = TreeState::decode_snapshot({}, kIdx, 9);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->is_empty());
  std::vector<std::uint8_t> fresh;
  TreeState(kIdx, 9).encode_snapshot(fresh);
  auto fresh_back = TreeState::decode_snapshot(fresh, kIdx, 9);
  ASSERT_TRUE(fresh_back);
  EXPECT_TRUE(fresh_back->is_empty());
}

// A body from rows; keys are the position table, in the order given.
std::vector<std::uint8_t> body(std::vector<PeerID> peers, std::vector<TreeNodeIdRow> ids,
                               std::vector<TreeNodeRow> nodes, std::vector<std::vector<std::uint8_t>> keys,
                               std::optional<std::vector<PositionRow>> rows = std::nullopt) {
  std::vector<std::span<const std::uint8_t>> views(keys.begin(), keys.end());
  std::vector<std::uint8_t> positions = PositionArena::encode(rows ? *rows : PositionArena::encode_positions(views));
  std::vector<std::uint8_t> out;
  write_varint_u64(out, peers.size());
  for (PeerID p : peers) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(p >> (8 * i)));
  }
  encode_tree_state_columns(TreeStateRecord{std::move(ids), std::move(nodes), positions, {}}, out);
  return out;
}

const std::uint8_t kKey80[] = {0x80};
const std::uint8_t kKey90[] = {0x90};

TEST(TreeStateSnapshot, CorruptBodiesAreErrors) {
  // Two root nodes (peer 9, counters 0 and 1) with keys 80 and 90.
  auto node = [](std::uint64_t parent, std::uint64_t position) { return TreeNodeRow{parent, 0, 0, 1, position}; };
  const std::vector<TreeNodeIdRow> ids{{0, 0}, {0, 1}};
  const std::vector<std::vector<std::uint8_t>> keys{{0x80}, {0x90}};
  ASSERT_TRUE(TreeState::decode_snapshot(body({9}, ids, {node(0, 0), node(0, 1)}, keys), kIdx, 9));

  std::string fixture_hex = to_hex(hex(kFixtureBody));
  auto replace = [&](const std::string& from, const std::string& to) {
    std::string s = fixture_hex;
    auto at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return hex(s.replace(at, from.size(), to));
  };
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
  };
  const Case cases[] = {
      {"peer count beyond the bytes", hex("FF FF 03 04")},
      {"three fields", hex("00 03 02 00 00 05 00 00 00 00 01 00")},
      {"a row its own parent", body({9}, ids, {node(0, 0), node(3, 1)}, keys)},
      {"a parent at a later row", body({9}, ids, {node(3, 0), node(0, 1)}, keys)},
      {"rows naming each other", body({9}, ids, {node(3, 0), node(2, 1)}, keys)},
      {"duplicate ids", body({9}, {{0, 1}, {0, 1}}, {node(0, 0), node(0, 1)}, keys)},
      {"the deleted root's id", body({kPeerIdMax}, {{0, kCounterMax}}, {node(1, 0)}, {{0x80}})},
      {"peer index past the table", body({9}, {{0, 0}, {1, 1}}, {node(0, 0), node(0, 1)}, keys)},
      {"mover peer index past the table", body({9}, ids, {node(0, 0), TreeNodeRow{0, 4, 0, 1, 1}}, keys)},
      {"position index past the table", body({9}, ids, {node(0, 0), node(0, 2)}, keys)},
      {"positions not ascending", body({9}, ids, {node(0, 0), node(0, 1)}, {{0x90}, {0x80}})},
      {"a repeated position", body({9}, ids, {node(0, 0), node(0, 1)}, {{0x80}, {0x80}})},
      {"siblings out of order", body({9}, ids, {node(0, 1), node(0, 0)}, keys)},
      {"a prefix longer than the position before",
       body({9}, ids, {node(0, 0), node(0, 1)}, {}, std::vector<PositionRow>{{0, kKey80}, {2, kKey90}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(TreeState::decode_snapshot(c.bytes, kIdx, 9));
  }

  // Unequal columns and tables are read up to the shortest: the surplus rows are not nodes.
  struct Shorter {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::size_t nodes;
  };
  const Shorter shorter[] = {
      {"more ids than nodes", body({9}, ids, {node(0, 0)}, keys), 1},
      {"more nodes than ids", body({9}, {{0, 0}}, {node(0, 0), node(0, 1)}, keys), 1},
      {"a short node column", replace("05 04 00 00 00 00", "04 03 00 00 00"), 3},
      {"a short id column", replace("02 02 08 00 04 01 00 06 02", "02 02 06 00 04 01 00 06 02"), 3},
      {"a prefix column longer than the suffixes",
       replace("09 01 02 02 01 00 03 01 01 80", "09 01 02 02 04 00 03 01 01 80"), 4},
  };
  for (const Shorter& c : shorter) {
    SCOPED_TRACE(c.name);
    auto state = TreeState::decode_snapshot(c.bytes, kIdx, 9);
    ASSERT_TRUE(state) << state.error().message();
    EXPECT_EQ(state->node_count(), c.nodes);
  }
  // Every proper prefix of a good body is an error.
  std::vector<std::uint8_t> good = hex(kFixtureBody);
  for (std::size_t n = 1; n < good.size(); ++n) {
    EXPECT_FALSE(TreeState::decode_snapshot(std::span(good).first(n), kIdx, 9)) << n;
  }
}

}  // namespace
}  // namespace quib
