// Map handlers: what an edit records in the open transaction, child maps and
// their ids, detached maps and their attach, and the errors.
#include <gtest/gtest.h>

#include <functional>

#include <cmath>
#include <limits>

#include "engine/doc/doc_inner.h"
#include "tests/engine/doc/doc_fixtures.h"

namespace quib {
namespace {

// Exercises map handlers, and the text handler where it shares a rule, in two states: attached to
// a document, where an edit is recorded in the open transaction, and detached, where it only
// changes data held by the handle. Most attached cases start from auto_doc, whose argument becomes
// the peer in the ids, and count pending operations with open_ops, so each document starts at
// counter 0. Detached maps are then nested and inserted under a root map, which turns their
// content into operations. Tests that compare deep document values commit first, while handler
// reads such as get_value see pending edits at once.
TEST(MapHandlerInsert, EqualValuesRecordNoOp) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    QuibValue first;
    QuibValue second;
    std::size_t ops;  // recorded by the two inserts
  };
  // The first insert always records, since even null differs from an absent key; the second
  // records only if the value differs from the stored one. So 1 then 2 gives two ops, while -0.0
  // over 0.0 gives one because they compare equal. NaN never equals itself, so writing it again
  // records a second op.
  const Case cases[] = {
      {"same integer", i64(1), i64(1), 1},
      {"other integer", i64(1), i64(2), 2},
      {"same string", str("a"), str("a"), 1},
      {"integer then string", i64(1), str("1"), 2},
      {"-0.0 over 0.0", QuibValue::from_double(0.0), QuibValue::from_double(-0.0), 1},
      {"NaN over NaN", QuibValue::from_double(nan), QuibValue::from_double(nan), 2},
      {"null over null", QuibValue::null(), QuibValue::null(), 1},
  };
  for (const Case& c : cases) {
    // A fresh document for each case keeps the counts apart; with a shared one, the value left
    // under "k" would also decide whether the next first insert records.
    QuibDoc d = auto_doc(1);
    MapHandler m = d.get_map("m");
    ASSERT_TRUE(m.insert("k", c.first)) << c.name;
    ASSERT_TRUE(m.insert("k", c.second)) << c.name;
    EXPECT_EQ(open_ops(d), c.ops) << c.name;
  }
}

TEST(MapHandlerInsert, KeysOfSevenAndEightBytesBehaveAlike) {
  QuibDoc d = auto_doc(1);
  MapHandler m = d.get_map("m");
  for (const char* key : {"sevenbt", "eightbyt"}) {
    ASSERT_TRUE(m.insert(key, key));
    EXPECT_EQ(m.get_value(key), str(key));
    ASSERT_TRUE(m.delete_key(key));
    EXPECT_FALSE(m.get_value(key));
  }
  // Each key costs one insert and one delete, and reads record nothing, so two keys give 2 * 2 =
  // 4.
  EXPECT_EQ(open_ops(d), 4u);
}

TEST(MapHandlerInsert, DeletingAnAbsentKeyRecordsOnlyWhenAttached) {
  QuibDoc d = auto_doc(1);
  // An attached delete is recorded without first checking that the key exists, unlike an insert,
  // which skips an equal value. A detached map has no transaction to record in, so there the
  // delete just succeeds.
  ASSERT_TRUE(d.get_map("m").delete_key("nothing"));
  EXPECT_EQ(open_ops(d), 1u);
  MapHandler detached = MapHandler::new_detached();
  EXPECT_TRUE(detached.delete_key("nothing"));
}

TEST(MapHandlerInsert, AContainerValueIsRefused) {
  QuibDoc d = auto_doc(1);
  auto r = d.get_map("m").insert("k", QuibValue::from_container(ContainerID::new_normal(ID(1, 0), ContainerType::Map)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), QuibError(QuibError::ArgErr{"Cannot insert a QuibValue::Container directly. To create child "
                                                   "container, use insert_container"}));
  // The refusal must come before anything is recorded, or the map would hold an id that no
  // creating op backs.
  EXPECT_EQ(open_ops(d), 0u);
}

// A document from new_doc gets no explicit transaction here, so the insert itself has to open one.
// The single op takes counter 0, and since the version vector stores an exclusive end, the peer's
// end after the commit is 1.
TEST(MapHandlerInsert, TheFirstEditStartsAutoCommit) {
  QuibDoc d = QuibDoc::new_doc();
  ASSERT_TRUE(d.get_map("m").insert("k", 1));
  EXPECT_TRUE(d.is_auto_commit());
  d.commit();
  EXPECT_EQ(d.oplog_vv().end_of(d.peer_id()), 1);
}

TEST(MapHandlerInsert, AHandlerOfAnotherDocumentIsRefused) {
  QuibDoc a = auto_doc(1);
  QuibDoc b = auto_doc(2);
  MapHandler other = b.get_map("m");
  auto r = with_txn(a, [&](Transaction* t) { return other.insert_with_txn(*t, "k", i64(1)); });
  ASSERT_FALSE(r);
  // The error carries the transaction's document first and the handler's second, here peers 1 and
  // 2.
  EXPECT_EQ(r.error(), QuibError(QuibError::UnmatchedContext{1, 2}));
  EXPECT_EQ(open_ops(a), 0u);
  EXPECT_EQ(open_ops(b), 0u);
}

TEST(TextHandlerEdit, AHandlerOfAnotherDocumentIsRefused) {
  QuibDoc a = auto_doc(1);
  QuibDoc b = auto_doc(2);
  TextHandler other = b.get_text("t");
  ASSERT_TRUE(other.insert(0, "abc"));
  // Committing the setup text empties b's open transaction, so a later count of 0 shows that the
  // refused edit did not leak into b.
  b.commit();
  struct Case {
    const char* name;
    std::function<QuibResult<void>(Transaction&)> edit;
  };
  const Case cases[] = {
      {"insert", [&](Transaction& t) -> QuibResult<void> {
         // This insert's result type differs from QuibResult<void>, so the wrapper passes on the
         // error and drops the success value.
         auto r = other.insert_with_txn(t, 1, "x", nullptr, PosType::Event);
         if (!r) return std::unexpected(r.error());
         return {};
       }},
      {"delete", [&](Transaction& t) { return other.delete_with_txn(t, 0, 2, PosType::Event); }},
  };
  for (const Case& c : cases) {
    auto r = with_txn(a, [&](Transaction* t) { return c.edit(*t); });
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), QuibError(QuibError::UnmatchedContext{1, 2})) << c.name;
    EXPECT_EQ(open_ops(a), 0u) << c.name;
    EXPECT_EQ(open_ops(b), 0u) << c.name;
    EXPECT_EQ(other.to_string(), "abc") << c.name;
  }
}

TEST(MapHandlerChild, ChildIdIsItsCreatingOpId) {
  QuibDoc d = auto_doc(9);
  MapHandler m = d.get_map("m");
  ASSERT_TRUE(m.insert("a", 1));
  ASSERT_TRUE(m.insert("b", 2));
  auto child = m.insert_container("c", MapHandler::new_detached());
  ASSERT_TRUE(child);
  // "a" and "b" take counters 0 and 1, so the op that creates the child is counter 2 of peer 9,
  // and that pair is the child's id.
  EXPECT_EQ(child->id(), ContainerID::new_normal(ID(9, 2), ContainerType::Map));
  EXPECT_EQ(m.get_value("c"), QuibValue::from_container(child->id()));
  auto got = m.get("c");
  ASSERT_TRUE(got && got->as_map());
  EXPECT_EQ(got->as_map()->id(), child->id());
}

TEST(MapHandlerChild, GetOrCreateTwiceGivesOneChildAndOneOp) {
  QuibDoc d = auto_doc(1);
  MapHandler m = d.get_map("m");
  auto first = m.get_or_create_container("c", MapHandler::new_detached());
  auto second = m.get_or_create_container("c", MapHandler::new_detached());
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->id(), second->id());
  EXPECT_EQ(open_ops(d), 1u);
  // Both handles name the same container, so a write through one is read through the other.
  ASSERT_TRUE(second->insert("x", 1));
  EXPECT_EQ(first->get_value("x"), i64(1));
}

TEST(MapHandlerChild, GetOrCreateRefusesOtherKindsAndReplacesNull) {
  QuibDoc d = auto_doc(1);
  MapHandler m = d.get_map("m");
  ASSERT_TRUE(m.insert("flag", true));
  ASSERT_TRUE(m.insert("nothing", QuibValue::null()));
  // The generic Handler overload takes the transaction explicitly, hence with_txn here instead of
  // the plain insert_container used for maps.
  auto list = with_txn(d, [&](Transaction* t) {
    return m.insert_container_with_txn(*t, "list", Handler(ListHandler::new_detached()));
  });
  ASSERT_TRUE(list);
  EXPECT_EQ(list->kind(), ContainerType::List);

  auto on_list = m.get_or_create_container("list", MapHandler::new_detached());
  ASSERT_FALSE(on_list);
  EXPECT_EQ(on_list.error(), QuibError(QuibError::ArgErr{"Expected value type Map but found List"}));

  auto on_bool = m.get_or_create_container("flag", MapHandler::new_detached());
  ASSERT_FALSE(on_bool);
  const auto* arg = on_bool.error().get_if<QuibError::ArgErr>();
  ASSERT_TRUE(arg);
  // Only the prefix is compared, which leaves the rendering of the value after the parenthesis
  // free to change.
  EXPECT_TRUE(arg->text.starts_with("Expected value type Map but found Value(")) << arg->text;

  // Null counts as an empty slot, so the call creates a child there with one op. The count is
  // taken after the two refusals, so the difference covers this call alone.
  std::size_t before = open_ops(d);
  auto on_null = m.get_or_create_container("nothing", MapHandler::new_detached());
  ASSERT_TRUE(on_null);
  EXPECT_EQ(open_ops(d), before + 1);
  EXPECT_EQ(m.get_value("nothing"), QuibValue::from_container(on_null->id()));
}

TEST(MapHandlerDetached, StoresWithoutOpsAndReadsPlaceholderIds) {
  MapHandler parent = MapHandler::new_detached();
  ASSERT_TRUE(parent.insert("k", 1));
  ASSERT_TRUE(parent.insert("k", 1));
  MapHandler child = MapHandler::new_detached();
  auto stored = parent.insert_container("c", child);
  ASSERT_TRUE(stored);
  // A detached parent keeps the given child itself and not a copy, which is why the later insert
  // through child shows up in the parent's entry.
  EXPECT_TRUE(stored->same_detached(child));
  // A detached child has no creating op, so its id is a placeholder with the largest 64-bit peer
  // and counter 0. All detached maps share it, so it can't tell them apart.
  EXPECT_EQ(parent.get_value("c"),
            QuibValue::from_container(ContainerID::new_normal(ID(18446744073709551615ull, 0), ContainerType::Map)));
  // The entry shares the child's data.
  ASSERT_TRUE(child.insert("late", 2));
  auto entry = parent.get_value_or_handler("c");
  ASSERT_TRUE(entry && entry->as_handler());
  EXPECT_EQ(entry->as_handler()->into_map()->get_value("late"), i64(2));
  // Keys come back sorted, not in insertion order: "k" went in first but "c" leads.
  EXPECT_EQ(parent.keys(), (std::vector<std::string>{"c", "k"}));
}

TEST(MapHandlerDetached, AMapCannotGoInsideItself) {
  MapHandler a = MapHandler::new_detached();
  MapHandler b = MapHandler::new_detached();
  MapHandler c = MapHandler::new_detached();
  // These two inserts build the chain a, b, c. Putting a inside any of them would close a loop
  // that a recursive attach could never finish walking.
  ASSERT_TRUE(a.insert_container("b", b));
  ASSERT_TRUE(b.insert_container("c", c));
  struct Case {
    const char* name;
    MapHandler parent;
    MapHandler child;
  };
  // The clone is refused too, so the check goes by the shared data behind a handle and not by the
  // handle object.
  const Case cases[] = {{"itself", a, a}, {"its child", b, a}, {"its grandchild", c, a}, {"a clone", a, a.clone()}};
  for (const Case& k : cases) {
    MapHandler parent = k.parent;
    auto r = parent.insert_container("loop", k.child);
    ASSERT_FALSE(r) << k.name;
    EXPECT_TRUE(r.error().is<QuibError::ArgErr>()) << k.name;
  }
  // Not a cycle: a shared child under two keys, which attaches twice.
  ASSERT_TRUE(a.insert_container("c_again", c));
  QuibDoc d = auto_doc(1);
  auto attached = d.get_map("root").insert_container("a", a);
  ASSERT_TRUE(attached);
  d.commit();
  // No "loop" key appears, so the refused inserts left the maps unchanged. The shared c shows up
  // as two separate empty maps, one below "b" and one under "c_again".
  EXPECT_EQ(deep(d), map_of({{"root", map_of({{"a", map_of({{"b", map_of({{"c", map_of({})}})},
                                                             {"c_again", map_of({})}})}})}}));
}

TEST(MapHandlerDetached, NestedDetachedMapsAttachCreatingOpFirst) {
  MapHandler outer = MapHandler::new_detached();
  MapHandler inner = MapHandler::new_detached();
  ASSERT_TRUE(inner.insert("leaf", 7));
  ASSERT_TRUE(outer.insert_container("inner", inner));

  QuibDoc d = auto_doc(4);
  MapHandler root = d.get_map("root");
  ASSERT_TRUE(root.insert("first", 1));
  auto attached = root.insert_container("outer", outer);
  ASSERT_TRUE(attached);
  // "first" takes counter 0, so the attach creates outer at 1 and inner at 2, and the leaf value
  // follows at 3.
  ContainerID outer_id = ContainerID::new_normal(ID(4, 1), ContainerType::Map);
  ContainerID inner_id = ContainerID::new_normal(ID(4, 2), ContainerType::Map);
  EXPECT_EQ(attached->id(), outer_id);

  // Each child's creating op comes before the ops that fill it.
  with_txn(d, [&](Transaction* t) {
    // A failed ASSERT returns only from this lambda, which guards the indexing below but lets the
    // checks after with_txn still run.
    ASSERT_EQ(t->op_count(), 4u);
    const auto& ops = t->ops();
    auto set_of = [&](std::size_t i) { return *ops[i].content.as_map(); };
    EXPECT_EQ(set_of(1), (MapSet{InternalString("outer"), QuibValue::from_container(outer_id)}));
    EXPECT_EQ(set_of(2), (MapSet{InternalString("inner"), QuibValue::from_container(inner_id)}));
    EXPECT_EQ(set_of(3), (MapSet{InternalString("leaf"), i64(7)}));
    EXPECT_EQ(ops[3].counter, 3);
  });
  // The detached handles keep their own content.
  EXPECT_EQ(inner.get_value("leaf"), i64(7));
  // Attaching does not convert the handle that was passed in. Edits meant for the document have to
  // go through the returned handle.
  EXPECT_EQ(outer.id(), detached_placeholder_id(ContainerType::Map));
  d.commit();
  EXPECT_EQ(*attached->get_deep_value(), map_of({{"inner", map_of({{"leaf", i64(7)}})}}));
}

TEST(MapHandlerDetached, AnAttachedMapInsertedElsewhereIsCopiedDeeply) {
  QuibDoc d = auto_doc(1);
  MapHandler root = d.get_map("root");
  auto src = root.insert_container("src", MapHandler::new_detached());
  ASSERT_TRUE(src);
  auto grandchild = src->insert_container("g", MapHandler::new_detached());
  ASSERT_TRUE(grandchild && grandchild->insert("v", 1));
  auto copy = root.insert_container("copy", *src);
  ASSERT_TRUE(copy);
  // The source already belongs to the document, so the insert creates a new container with its own
  // id and copies the nested content into it; the source stays where it was.
  EXPECT_NE(copy->id(), src->id());
  d.commit();
  QuibValue value = *root.get_deep_value();
  // Deep values hold content and no container ids, so the copy and its source compare equal
  // although their ids differ.
  EXPECT_EQ(value.as_map()->get().at("copy"), value.as_map()->get().at("src"));
  EXPECT_EQ(grandchild->get_value("v"), i64(1));
}

TEST(MapHandlerRead, KeysAndForEachSeeLiveEntriesInOrder) {
  QuibDoc d = auto_doc(1);
  MapHandler m = d.get_map("m");
  ASSERT_TRUE(m.insert("b", 2));
  ASSERT_TRUE(m.insert("a", 1));
  ASSERT_TRUE(m.insert("gone", 0));
  ASSERT_TRUE(m.delete_key("gone"));
  auto child = m.insert_container("c", MapHandler::new_detached());
  ASSERT_TRUE(child);
  // The deleted "gone" is left out of the keys, the length and the iteration, and the order is by
  // key although "b" was inserted before "a".
  EXPECT_EQ(m.keys(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(m.len(), 3u);
  std::vector<std::string> seen;
  m.for_each([&](std::string_view k, const ValueOrHandlerEntry& e) {
    // as_handler is empty for a plain value, so the suffix shows which entries reach the callback
    // as a child handler.
    seen.push_back(std::string(k) + (e.as_handler() ? ":child" : ":value"));
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"a:value", "b:value", "c:child"}));
}

}  // namespace
}  // namespace quib
