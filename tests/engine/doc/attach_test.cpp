// Inserting containers as children: detached content replayed in op order,
// attached containers copied deeply, and containers inserted into
// themselves or their own descendants.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/doc/doc_inner.h"
#include "tests/engine/doc/doc_fixtures.h"

namespace quib {
namespace {

QuibValue list_of(std::vector<QuibValue> v) { return QuibValue::from_list(QuibValueList(std::move(v))); }

// Dereferences as_map() unchecked, so v has to be a map value.
QuibValue at(const QuibValue& v, const std::string& key) { return v.as_map()->get().at(key); }

// The ops of the open transaction, one line each: the container's kind
// initial (M, L, ML, T) and what the op does.
std::vector<std::string> op_lines(QuibDoc& d) {
  // Reads the transaction while it is still open, so callers ask for the lines before they commit.
  return with_txn(d, [&](Transaction* t) {
    std::vector<std::string> out;
    for (const Op& op : t->ops()) {
      // The leading counter shows how far an op reaches: "1 insert 2 at 0" covers counters 1 and
      // 2, so the next line starts at 3.
      std::string line = std::to_string(op.counter) + " ";
      if (const MapSet* m = op.content.as_map()) {
        line += "set " + std::string(m->key.as_str());
      } else if (const ListOpContent* l = op.content.as_list()) {
        if (const auto* ins = l->get_if<ListOpContent::Insert>()) {
          line += "insert " + std::to_string(ins->slice.len()) + " at " + std::to_string(ins->pos);
        } else {
          line += "list op";
        }
      } else {
        line += "tree op";
      }
      out.push_back(line);
    }
    return out;
  });
}

TEST(Attach, DetachedContentIsRecordedAfterItsCreatingOp) {
  QuibDoc d = auto_doc(1);
  d.commit();
  ListHandler list = ListHandler::new_detached();
  MapHandler child = MapHandler::new_detached();
  ASSERT_TRUE(child.insert("a", 2));
  ASSERT_TRUE(list.insert(0, i64(1)));
  // The map is filled before it goes in, so attaching the list has to replay content nested two
  // levels deep.
  ASSERT_TRUE(list.insert_container(1, Handler(child)));
  ASSERT_TRUE(list.insert(2, str("x")));
  // Counter 0 sets the key and creates the list. The replay then gives 1 to the value 1, 2 to the
  // child map, 3 to the child's key a and 4 to "x".
  auto h = d.get_map("m").insert_container("l", Handler(list));
  ASSERT_TRUE(h);
  // Inserts of one list at consecutive positions join into one op; the
  // child's insert is cut off by the child's own op.
  EXPECT_EQ(op_lines(d), (std::vector<std::string>{"0 set l", "1 insert 2 at 0", "3 set a", "4 insert 1 at 2"}));
  ListHandler attached = *h->get_if<ListHandler>();
  // A child's id is the counter of its own element, not of the op's start: the joined insert
  // begins at 1 and the map is its second element, hence (1, 2).
  EXPECT_EQ(attached.get(1), QuibValue::from_container(ContainerID::new_normal(ID(1, 2), ContainerType::Map)));
  d.commit();
  EXPECT_EQ(at(deep(d), "m"), map_of({{"l", list_of({i64(1), map_of({{"a", i64(2)}}), str("x")})}}));
  // The detached handle keeps its content and its placeholder id.
  EXPECT_EQ(list.len(), 3u);
  EXPECT_EQ(list.id(), ContainerID::new_normal(ID(18446744073709551615ull, 0), ContainerType::List));
}

TEST(Attach, AnAttachedContainerIsCopiedDeeplyAndLeftAsItWas) {
  QuibDoc d = auto_doc(1);
  ListHandler src = child_of<ListHandler>(d, "src");
  ASSERT_TRUE(src.insert(0, i64(1)));
  auto inner = src.insert_container(1, Handler(MapHandler::new_detached()));
  ASSERT_TRUE(inner);
  ASSERT_TRUE(inner->into_map()->insert("k", "v"));
  d.commit();
  QuibValue src_value = src.to_value();

  auto copy = d.get_map("m").insert_container("copy", Handler(src));
  ASSERT_TRUE(copy);
  d.commit();
  ListHandler c = *copy->get_if<ListHandler>();
  EXPECT_NE(c.id(), src.id());
  // Element 1 is a container value carrying the child's id, so equal values here would mean that
  // both lists share one map.
  EXPECT_NE(c.get(1), src.get(1));  // a new child map
  // Deep values hold contents instead of ids, so the two compare equal although their containers
  // differ.
  EXPECT_EQ(at(at(deep(d), "m"), "copy"), at(at(deep(d), "m"), "src"));
  EXPECT_EQ(src.to_value(), src_value);
}

// A container holding the value 1 and a child map {k: v}, of each kind
// that holds children, with a way to insert a handler into it or into its
// child map.
struct Nest {
  const char* name;
  std::function<Handler(QuibDoc&)> make;
  std::function<QuibResult<Handler>(const Handler& into, const Handler& what)> insert;
};

// The handler is taken by value but still addresses the same container, so callers may drop the
// result.
MapHandler fill_child(MapHandler m) {
  EXPECT_TRUE(m.insert("k", "v"));
  return m;
}

std::vector<Nest> nests() {
  auto insert_any = [](const Handler& into, const Handler& what) -> QuibResult<Handler> {
    // Neither the nest nor its child map uses the key "self", so this insert overwrites nothing.
    if (const MapHandler* m = into.get_if<MapHandler>()) return MapHandler(*m).insert_container("self", what);
    // Going in at index 0 shifts what the list held: its child map moves from index 1 to 2.
    if (const ListHandler* l = into.get_if<ListHandler>()) return ListHandler(*l).insert_container(0, what);
    if (const MovableListHandler* l = into.get_if<MovableListHandler>()) {
      return MovableListHandler(*l).insert_container(0, what);
    }
    return std::unexpected(QuibError::ArgErr{"no way in"});
  };
  return {
      {"map",
       [](QuibDoc& d) {
         MapHandler m = child_of<MapHandler>(d, "c");
         EXPECT_TRUE(m.insert("one", 1));
         fill_child(*m.insert_container("child", MapHandler::new_detached()));
         return Handler(m);
       },
       insert_any},
      {"list",
       [](QuibDoc& d) {
         ListHandler l = child_of<ListHandler>(d, "c");
         EXPECT_TRUE(l.insert(0, i64(1)));
         fill_child(*l.insert_container(1, Handler(MapHandler::new_detached()))->into_map());
         return Handler(l);
       },
       insert_any},
      {"movable list",
       [](QuibDoc& d) {
         MovableListHandler l = child_of<MovableListHandler>(d, "c");
         EXPECT_TRUE(l.insert(0, i64(1)));
         fill_child(*l.insert_container(1, Handler(MapHandler::new_detached()))->into_map());
         return Handler(l);
       },
       insert_any},
  };
}

// The child map of a nest.
Handler child_map(const Handler& nest) {
  // Looks the child up where make() put it, key "child" or index 1. For the lists this holds only
  // until something is inserted in front of it.
  if (const MapHandler* m = nest.get_if<MapHandler>()) return *m->get_value_or_handler("child")->as_handler();
  if (const ListHandler* l = nest.get_if<ListHandler>()) return *l->get_value_or_handler(1)->as_handler();
  return *nest.get_if<MovableListHandler>()->get_value_or_handler(1)->as_handler();
}

TEST(Attach, AContainerInsertedIntoItselfCopiesWhatItHeldBefore) {
  for (const Nest& n : nests()) {
    for (bool into_child : {false, true}) {
      SCOPED_TRACE(std::string(n.name) + (into_child ? " into its child" : " into itself"));
      QuibDoc d = auto_doc(1);
      Handler nest = n.make(d);
      d.commit();
      // Taken before the insert, since afterwards the nest also contains the copy.
      QuibValue before = at(at(deep(d), "m"), "c");
      Handler target = into_child ? child_map(nest) : nest;
      // The source grows while it is being copied, so the copy must stop at the earlier content.
      // The list [1, {k: v}] put into itself becomes [[1, {k: v}], 1, {k: v}].
      auto copy = n.insert(target, nest);
      ASSERT_TRUE(copy) << copy.error().message();
      d.commit();
      // The copy, read back where it went in, is the nest as it was.
      QuibValue now = at(at(deep(d), "m"), "c");
      const QuibValue* holder = &now;
      // With the child as target the nest's own elements have not shifted, so a list still has the
      // child at index 1. The pointer refers into now, which has to outlive it.
      if (into_child) holder = now.as_map() ? &now.as_map()->get().at("child") : &now.as_list()->get().at(1);
      // A child target is a map for all three nests, so the list branch is taken just when a list
      // went into itself.
      QuibValue copy_deep = holder->as_map() ? holder->as_map()->get().at("self") : holder->as_list()->get().at(0);
      EXPECT_EQ(copy_deep, before);
    }
  }
}

TEST(Attach, ADetachedContainerCannotGoInsideItself) {
  ListHandler list = ListHandler::new_detached();
  MapHandler map = MapHandler::new_detached();
  // The list now holds the map, which makes the second case below an indirect cycle: list, map,
  // list.
  ASSERT_TRUE(list.insert_container(0, Handler(map)));
  struct Case {
    const char* name;
    std::function<QuibResult<Handler>()> insert;
  };
  std::vector<Case> cases = {
      {"list into itself", [&] { return list.insert_container(0, Handler(list)); }},
      {"list into the map it holds", [&] { return map.insert_container("l", Handler(list)); }},
      {"map into itself", [&] { return map.insert_container("m", Handler(map)); }},
  };
  for (const Case& c : cases) {
    auto r = c.insert();
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().get_if<QuibError::ArgErr>()) << c.name << ": " << r.error().message();
  }
  // The refused inserts must leave no trace: the list still holds just the map, and the map is
  // still empty.
  EXPECT_EQ(list.len(), 1u);
  EXPECT_EQ(map.len(), 0u);
}

TEST(Attach, AnEmptyDetachedContainerRecordsOnlyItsCreatingOp) {
  QuibDoc d = auto_doc(1);
  d.commit();
  for (Handler h : {Handler(ListHandler::new_detached()), Handler(MovableListHandler::new_detached()),
                    Handler(MapHandler::new_detached())}) {
    // Reusing the key "x" replaces the previous container, which still takes a single set op.
    ASSERT_TRUE(d.get_map("m").insert_container("x", h));
    EXPECT_EQ(open_ops(d), 1u) << h.debug_string();
    // Closes the transaction so that the next kind's ops are counted from zero.
    d.commit();
  }
}

}  // namespace
}  // namespace quib
