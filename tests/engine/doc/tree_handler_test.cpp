// The tree handler: node creation with generated positions, moves and
// deletes with their refusals, the node lookups, and attaching a tree.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/doc/doc_inner.h"
#include "tests/engine/doc/doc_fixtures.h"

namespace quib {
namespace {

// Hands f the open transaction by reference and passes its result back by value, since both auto
// return types drop references. The null check is an EXPECT because gtest's fatal ASSERT macros
// need a function returning void.
template <class F>
auto in_txn(QuibDoc& d, F&& f) {
  return with_txn(d, [&](Transaction* t) {
    EXPECT_NE(t, nullptr);
    return f(*t);
  });
}

// The tree hints recorded for `tree` in the open transaction, one line each:
// "Create t@i" or "Move t@i from j".
std::vector<std::string> tree_hints(QuibDoc& d, const TreeHandler& tree) {
  // The hints are read from the open transaction, so callers must ask before they commit. The tree
  // must be attached, because its container index is the lookup key.
  return with_txn(d, [&](Transaction* t) {
    std::vector<std::string> out;
    const auto* hints = t ? t->hints_of(tree.attached()->container_idx) : nullptr;
    if (!hints) return out;
    for (const EventHint& h : *hints) {
      const auto* item = std::get_if<EventHint::Tree>(&h.v);
      if (!item) {
        // A hint of another kind still leaves an entry, so the comparison with the expected list
        // fails instead of passing over it.
        out.push_back("?");
        continue;
      }
      // One hint may carry several diff items, and each becomes its own line.
      for (const TreeDiffItem& i : item->items->diff) {
        // Only the counter is printed. The peer is left out, which is enough while all nodes of a
        // test come from one peer.
        std::string who = std::to_string(i.target.counter);
        if (const auto* c = std::get_if<TreeDiffItem::Create>(&i.action)) {
          out.push_back("Create " + who + "@" + std::to_string(c->index));
        } else if (const auto* m = std::get_if<TreeDiffItem::Move>(&i.action)) {
          out.push_back("Move " + who + "@" + std::to_string(m->index) + " from " + std::to_string(m->old_index));
        } else {
          out.push_back("Delete " + who);
        }
      }
    }
    return out;
  });
}

TEST(TreeHandler, CreatingTakesTheNextOpIdAndOnePosition) {
  QuibDoc d = auto_doc(5);
  TreeHandler tree = child_of<TreeHandler>(d, "t");
  // Committing here keeps earlier ops out of the open transaction, so the later count covers only
  // the first create.
  d.commit();
  // Read before the create, since the new node's id must equal the id of the op that makes it.
  Counter next = in_txn(d, [](Transaction& t) { return t.next_counter(); });
  auto a = tree.create(TreeParent::Root{}, 0);
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, TreeID(5, next));
  EXPECT_EQ(tree_hints(d, tree), (std::vector<std::string>{"Create " + std::to_string(next) + "@0"}));
  EXPECT_EQ(open_ops(d), 1u);
  auto b = tree.create(TreeParent::Root{}, 0);
  auto c = tree.create(*a, 0);
  ASSERT_TRUE(b && c);
  d.commit();
  // b was also created at index 0, so it pushed a to the second place.
  EXPECT_EQ(tree.children(TreeParent::Root{}), (std::vector<TreeID>{*b, *a}));
  EXPECT_EQ(tree.children(*a), (std::vector<TreeID>{*c}));
}

TEST(TreeHandler, NoRoomBetweenSiblingsRespreadsTheFollowingOnes) {
  QuibDoc d = auto_doc(1);
  TreeHandler tree = child_of<TreeHandler>(d, "t");
  d.commit();
  // Two siblings that share one key leave no key between them.
  FractionalIndex key = *FractionalIndex::make(nullptr, nullptr);
  // create_with_position leaves both the id and the key to the caller. The id is taken from the
  // transaction's next counter to match the op about to be recorded.
  TreeID a = in_txn(d, [&](Transaction& t) {
    return *tree.create_with_position(t, TreeID(1, t.next_counter()), TreeParent::Root{}, 0, key);
  });
  TreeID b = in_txn(d, [&](Transaction& t) {
    return *tree.create_with_position(t, TreeID(1, t.next_counter()), TreeParent::Root{}, 1, key);
  });
  d.commit();
  // Index 1 lies between a and b, whose keys are equal. No key fits there, so b has to get a new
  // one as well.
  auto x = tree.create(TreeParent::Root{}, 1);
  ASSERT_TRUE(x);
  std::string xs = std::to_string(x->counter), bs = std::to_string(b.counter);
  // The move of b reports 2 for both indexes: inserting x already shifted b from 1 to 2, and the
  // new key leaves it there.
  EXPECT_EQ(tree_hints(d, tree), (std::vector<std::string>{"Create " + xs + "@1", "Move " + bs + "@2 from 2"}));
  d.commit();
  EXPECT_EQ(tree.children(TreeParent::Root{}), (std::vector<TreeID>{a, *x, b}));
}

TEST(TreeHandler, MovesAndDeletesKeepTheirIndexes) {
  QuibDoc d = auto_doc(1);
  TreeHandler tree = child_of<TreeHandler>(d, "t");
  std::vector<TreeID> n;
  for (int i = 0; i < 4; ++i) n.push_back(*tree.create(TreeParent::Root{}, static_cast<std::uint64_t>(i)));
  d.commit();
  // The target index counts the list without the moved node: taking 0 out of 0 1 2 3 leaves 1 2 3,
  // and inserting at 2 gives 1 2 0 3.
  ASSERT_TRUE(tree.mov(n[0], TreeParent::Root{}, 2));  // 1 2 0 3
  EXPECT_EQ(tree_hints(d, tree).back(), "Move " + std::to_string(n[0].counter) + "@2 from 0");
  ASSERT_TRUE(tree.mov(n[3], TreeParent::Root{}, 0));  // 3 1 2 0
  ASSERT_TRUE(tree.mov(n[2], n[3], 0));                // 3 1 0, 2 under 3
  ASSERT_TRUE(tree.delete_node(n[1]));                 // 3 0
  d.commit();
  EXPECT_EQ(tree.children(TreeParent::Root{}), (std::vector<TreeID>{n[3], n[0]}));
  EXPECT_EQ(tree.children(n[3]), (std::vector<TreeID>{n[2]}));
  // A deleted node stays known to the tree: it reports Deleted as its parent and is not absent. An
  // id the tree has never seen gives nullopt and is absent.
  EXPECT_EQ(tree.get_node_parent(n[1]), TreeParent(TreeParent::Deleted{}));
  EXPECT_EQ(tree.get_node_parent(n[2]), TreeParent(n[3]));
  EXPECT_EQ(tree.get_node_parent(n[0]), TreeParent(TreeParent::Root{}));
  EXPECT_EQ(tree.get_node_parent(TreeID(9, 9)), std::nullopt);
  EXPECT_FALSE(tree.is_node_absent(n[1]));
  EXPECT_TRUE(tree.is_node_absent(TreeID(9, 9)));
}

TEST(TreeHandler, RefusalsRecordNothing) {
  QuibDoc d = auto_doc(1);
  TreeHandler tree = child_of<TreeHandler>(d, "t");
  TreeID a = *tree.create(TreeParent::Root{}, 0);
  TreeID b = *tree.create(a, 0);
  TreeID gone = *tree.create(TreeParent::Root{}, 1);
  ASSERT_TRUE(tree.delete_node(gone));
  // The setup ops must be committed first, or the check for zero open ops after each case would
  // count them.
  d.commit();
  TreeID unknown(9, 9);
  TreeHandler detached = TreeHandler::new_detached();
  using E = MovableTreeError;
  struct Case {
    const char* name;
    std::function<QuibResult<void>(Transaction&)> edit;
    QuibError expect;
  };
  // Creating yields a node id while moving and deleting yield nothing. Dropping the id but keeping
  // the error lets all cases share one function type.
  auto as_void = [](auto r) -> QuibResult<void> {
    if (!r) return std::unexpected(r.error());
    return {};
  };
  // The bounds follow from the setup. Node a has one child, so a create accepts 0 or 1 and index 2
  // fails with {1, 2}. The root list holds only a once gone is deleted, so moving a within it
  // leaves an empty list, and index 1 fails with {0, 1}.
  std::vector<Case> cases = {
      {"index past the children", [&](Transaction& t) { return as_void(tree.create_with_txn(t, a, 2)); },
       QuibError::TreeError{E::IndexOutOfBound{1, 2}}},
      {"unknown parent", [&](Transaction& t) { return as_void(tree.create_with_txn(t, unknown, 0)); },
       QuibError::TreeError{E::TreeNodeDeletedOrNotExist{unknown}}},
      {"deleted parent", [&](Transaction& t) { return as_void(tree.create_with_txn(t, gone, 0)); },
       QuibError::TreeError{E::TreeNodeDeletedOrNotExist{gone}}},
      {"move under its own child", [&](Transaction& t) { return tree.move_with_txn(t, a, b, 0); },
       QuibError::TreeError{E::CyclicMoveError{}}},
      {"move a deleted node", [&](Transaction& t) { return tree.move_with_txn(t, gone, TreeParent::Root{}, 0); },
       QuibError::TreeError{E::TreeNodeDeletedOrNotExist{gone}}},
      {"move past the end of its own list", [&](Transaction& t) { return tree.move_with_txn(t, a, TreeParent::Root{}, 1); },
       QuibError::TreeError{E::IndexOutOfBound{0, 1}}},
      {"delete twice", [&](Transaction& t) { return tree.delete_with_txn(t, gone); },
       QuibError::TreeError{E::TreeNodeDeletedOrNotExist{gone}}},
      {"detached", [&](Transaction& t) { return as_void(detached.create_with_txn(t, TreeParent::Root{}, 0)); },
       QuibError::MisuseDetachedContainer{"inner_state"}},
  };
  for (const Case& c : cases) {
    auto r = in_txn(d, c.edit);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.expect) << c.name << ": " << r.error().message();
    // Checked inside the loop, so an op left behind by a refused edit is reported under the case
    // that caused it.
    EXPECT_EQ(open_ops(d), 0u) << c.name;
  }
}

TEST(TreeHandler, MetaMapsAreTheNodesOwnMaps) {
  QuibDoc d = auto_doc(3);
  TreeHandler tree = child_of<TreeHandler>(d, "t");
  TreeID a = *tree.create(TreeParent::Root{}, 0);
  auto meta = tree.get_meta(a);
  ASSERT_TRUE(meta);
  // The map's id is derived from the node's peer and counter, so it can be computed from the node
  // id alone.
  EXPECT_EQ(meta->id(), ContainerID::new_normal(ID(a.peer, a.counter), ContainerType::Map));
  EXPECT_EQ(meta->len(), 0u);
  ASSERT_TRUE(meta->insert("title", "x"));
  d.commit();
  // The handler is fetched anew after the commit, which shows that the value lives in the node's
  // map and not in the first handler.
  EXPECT_EQ(tree.get_meta(a)->get_value("title"), str("x"));

  TreeID unknown(7, 42);
  auto missing = tree.get_meta(unknown);
  ASSERT_FALSE(missing);
  // The lookup answers with TreeNodeNotExist, unlike create, move and delete, which report
  // TreeNodeDeletedOrNotExist for a node they cannot use.
  EXPECT_EQ(missing.error(), QuibError(QuibError::TreeError{MovableTreeError::TreeNodeNotExist{unknown}}));
  EXPECT_EQ(missing.error().message(), "Movable Tree Error: TreeID TreeID { peer: 7, counter: 42 } doesn't exist");
}

TEST(TreeHandlerDetached, EditsItsOwnNodes) {
  TreeHandler t = TreeHandler::new_detached();
  TreeID a = *t.create(TreeParent::Root{}, 0);
  TreeID b = *t.create(TreeParent::Root{}, 0);
  TreeID c = *t.create(a, 0);
  EXPECT_EQ(t.children(TreeParent::Root{}), (std::vector<TreeID>{b, a}));
  // c is a child of a, so placing a under c would close a loop. The detached tree refuses this
  // with the same error as an attached one.
  auto cycle = t.mov(a, c, 0);
  ASSERT_FALSE(cycle);
  EXPECT_EQ(cycle.error(), QuibError(QuibError::TreeError{MovableTreeError::CyclicMoveError{}}));
  // c leaves a before a is deleted, so it survives. The root list goes from b a to b c a, and then
  // to b c.
  ASSERT_TRUE(t.mov(c, TreeParent::Root{}, 1));
  ASSERT_TRUE(t.delete_node(a));
  EXPECT_EQ(t.children(TreeParent::Root{}), (std::vector<TreeID>{b, c}));
  EXPECT_EQ(t.get_node_parent(a), TreeParent(TreeParent::Deleted{}));
  EXPECT_EQ(t.get_node_parent(c), TreeParent(TreeParent::Root{}));
  EXPECT_FALSE(t.get_meta(b)->is_attached());
  EXPECT_TRUE(t.is_node_absent(TreeID(1, 1)));
}

// The ops recorded in the open transaction, one line each: "set k" for a
// map op, "create" or "move" for a tree op.
std::vector<std::string> op_kinds(QuibDoc& d) {
  // Like the hints, the ops are only there until the commit. A transaction must be open, as the
  // pointer is used without a check.
  return with_txn(d, [](Transaction* t) {
    std::vector<std::string> out;
    for (const Op& op : t->ops()) {
      if (const MapSet* m = op.content.as_map()) {
        out.push_back("set " + std::string(m->key.as_str()));
      } else if (const TreeOp* tr = op.content.as_tree()) {
        // Every tree op other than a create prints as "move".
        out.push_back(tr->get_if<TreeOp::Create>() ? "create" : "move");
      } else {
        out.push_back("list");
      }
    }
    return out;
  });
}

TEST(TreeHandlerAttach, CopiesNodesBreadthFirstWithTheirMetaMaps) {
  QuibDoc d = auto_doc(1);
  d.commit();
  TreeHandler src = TreeHandler::new_detached();
  TreeID a = *src.create(TreeParent::Root{}, 0);
  TreeID b = *src.create(TreeParent::Root{}, 1);
  // c is created last and sits under a, so a breadth-first walk gives a, b, c where a depth-first
  // one would give a, c, b.
  TreeID c = *src.create(a, 0);
  for (auto [node, name] : {std::pair{a, "A"}, std::pair{b, "B"}, std::pair{c, "C"}}) {
    ASSERT_TRUE(src.get_meta(node)->insert("name", name));
  }
  auto h = d.get_map("m").insert_container("t", Handler(src));
  ASSERT_TRUE(h);
  // Each node's create is followed directly by its map entries, before the next node. No op
  // creates the meta map itself.
  EXPECT_EQ(op_kinds(d), (std::vector<std::string>{"set t", "create", "set name", "create", "set name", "create",
                                                    "set name"}));
  TreeHandler tree = *h->get_if<TreeHandler>();
  // Taken before the commit, which closes the transaction that holds the hints.
  std::vector<std::string> hints = tree_hints(d, tree);
  d.commit();

  // Each new node's id is the id of the op that created it.
  std::vector<TreeID> top = *tree.children(TreeParent::Root{});
  ASSERT_EQ(top.size(), 2u);
  // The seven ops take counters 0 to 6: "set t" is 0, the creates are 1, 3 and 5, and each name
  // follows its create at 2, 4 and 6.
  EXPECT_EQ(top[0], TreeID(1, 1));
  EXPECT_EQ(top[1], TreeID(1, 3));
  std::vector<TreeID> under = *tree.children(top[0]);
  ASSERT_EQ(under.size(), 1u);
  EXPECT_EQ(under[0], TreeID(1, 5));
  EXPECT_EQ(hints, (std::vector<std::string>{"Create 1@0", "Create 3@1", "Create 5@0"}));
  struct Want {
    TreeID node;
    const char* name;
  };
  // The names tie each new node to its source, which the ids cannot do because the copies get
  // fresh ones.
  for (Want w : {Want{top[0], "A"}, Want{top[1], "B"}, Want{under[0], "C"}}) {
    MapHandler meta = *tree.get_meta(w.node);
    EXPECT_EQ(meta.id(), ContainerID::new_normal(ID(w.node.peer, w.node.counter), ContainerType::Map));
    EXPECT_EQ(meta.get_value("name"), str(w.name));
  }
  // The detached tree keeps its own nodes.
  EXPECT_EQ(src.children(TreeParent::Root{}), (std::vector<TreeID>{a, b}));
}

TEST(TreeHandlerAttach, AnEmptyTreeRecordsOnlyItsCreatingOp) {
  QuibDoc d = auto_doc(1);
  auto h = d.get_map("m").insert_container("t", Handler(TreeHandler::new_detached()));
  ASSERT_TRUE(h);
  EXPECT_EQ(op_kinds(d), (std::vector<std::string>{"set t"}));
  // With no nodes at all, the root's children are nullopt and not an empty list, so the result
  // must be checked before it is dereferenced.
  EXPECT_EQ(h->get_if<TreeHandler>()->children(TreeParent::Root{}), std::nullopt);
}

TEST(TreeHandlerAttach, AnAttachedTreeIsCopiedNodeByNode) {
  QuibDoc d = auto_doc(1);
  TreeHandler src = child_of<TreeHandler>(d, "src");
  TreeID a = *src.create(TreeParent::Root{}, 0);
  TreeID b = *src.create(a, 0);
  // The entry sits on a nested node, so finding it in the copy shows that both the child level and
  // its meta map were carried over.
  ASSERT_TRUE(src.get_meta(b)->insert("k", 1));
  TreeID gone = *src.create(TreeParent::Root{}, 1);
  ASSERT_TRUE(src.delete_node(gone));
  d.commit();
  // A deep snapshot of the source, compared again after the copy to show that inserting an
  // attached tree neither moves nor changes it.
  QuibValue before = deep(d).as_map()->get().at("m").as_map()->get().at("src");

  auto h = d.get_map("m").insert_container("copy", Handler(src));
  ASSERT_TRUE(h);
  d.commit();
  TreeHandler copy = *h->get_if<TreeHandler>();
  std::vector<TreeID> top = *copy.children(TreeParent::Root{});
  ASSERT_EQ(top.size(), 1u);  // the deleted node stays behind
  // The copy's nodes are created by ops of their own, so their ids differ from those in the
  // source.
  EXPECT_NE(top[0], a);
  std::vector<TreeID> under = *copy.children(top[0]);
  ASSERT_EQ(under.size(), 1u);
  EXPECT_EQ(copy.get_meta(under[0])->get_value("k"), i64(1));
  EXPECT_EQ(deep(d).as_map()->get().at("m").as_map()->get().at("src"), before);

  // A tree inserted into one of its own meta maps copies what it held.
  auto inner = src.get_meta(b)->insert_container("self", Handler(src));
  ASSERT_TRUE(inner);
  d.commit();
  TreeHandler self = *inner->get_if<TreeHandler>();
  std::vector<TreeID> self_top = *self.children(TreeParent::Root{});
  ASSERT_EQ(self_top.size(), 1u);
  // The first child of the first root node is the copy of b, the node whose map received the tree.
  MapHandler self_meta = *self.get_meta((*self.children(self_top[0]))[0]);
  // Only "k" was copied. The "self" entry that the insertion added to b's map is not part of the
  // copy, so the tree does not nest without end.
  EXPECT_EQ(self_meta.keys(), (std::vector<std::string>{"k"}));
}

}  // namespace
}  // namespace quib
