// List and movable-list handlers: bounds and misuse, the positions their
// ops and hints carry, child containers, and the edits of a movable list.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/doc/doc_inner.h"
#include "tests/engine/doc/doc_fixtures.h"

namespace quib {
namespace {

QuibValue list_of(std::vector<QuibValue> v) { return QuibValue::from_list(QuibValueList(std::move(v))); }

// The last op and hint recorded for `idx` in the open transaction.
struct LastRecord {
  std::optional<Op> op;
  std::optional<EventHint> hint;
};
// Walks the whole transaction and keeps the last op on idx, since ops of other containers may be
// mixed in. Op and hint are copied out, so the caller can use them after the transaction closes.
// Both stay empty when none is open.
LastRecord last_record(QuibDoc& d, ContainerIdx idx) {
  return with_txn(d, [&](Transaction* t) {
    LastRecord r;
    if (!t) return r;
    for (const Op& op : t->ops()) {
      if (op.container == idx) r.op = op;
    }
    if (const auto* hints = t->hints_of(idx); hints && !hints->empty()) r.hint = hints->back();
    return r;
  });
}

// Callers need a transaction to be open, because f is given a reference made from the pointer.
template <class F>
auto in_txn(QuibDoc& d, F&& f) {
  return with_txn(d, [&](Transaction* t) {
    EXPECT_NE(t, nullptr);
    return f(*t);
  });
}

TEST(ListHandler, BoundsAndMisuseAreCheckedInTheirOrder) {
  QuibDoc d = auto_doc(1);
  ListHandler list = child_of<ListHandler>(d, "l");
  // One element here and none in the movable list below, which is where the expected "len 1" and
  // "len 0" come from.
  ASSERT_TRUE(list.insert(0, i64(1)));
  MovableListHandler mlist = child_of<MovableListHandler>(d, "ml");
  ListHandler dl = ListHandler::new_detached();
  MovableListHandler dml = MovableListHandler::new_detached();
  QuibValue child = QuibValue::from_container(ContainerID::new_root("x", ContainerType::Map));

  struct Case {
    const char* name;
    std::function<QuibResult<void>(Transaction&)> edit;
    std::string expect;  // the error's variant, with its deciding field
  };
  // The rows pin which check wins when several would fail. For a detached list, position 1 of
  // length 0 gives OutOfBound, yet a container value at the valid position 0 gives Misuse: bounds
  // come first, then attachment. A detached movable list gives ArgErr for the same container
  // value, so there the value is checked before attachment.
  std::vector<Case> cases = {
      {"list past the end", [&](Transaction& t) { return list.insert_with_txn(t, 2, i64(0)); }, "OutOfBound len 1"},
      {"list container value", [&](Transaction& t) { return list.insert_with_txn(t, 0, child); }, "ArgErr"},
      {"detached list", [&](Transaction& t) { return dl.insert_with_txn(t, 0, i64(0)); }, "Misuse inner_state"},
      {"detached list past the end", [&](Transaction& t) { return dl.insert_with_txn(t, 1, i64(0)); },
       "OutOfBound len 0"},
      {"detached list, container value", [&](Transaction& t) { return dl.insert_with_txn(t, 0, child); },
       "Misuse inner_state"},
      {"detached movable list, container value", [&](Transaction& t) { return dml.insert_with_txn(t, 0, child); },
       "ArgErr"},
      {"detached movable list", [&](Transaction& t) { return dml.insert_with_txn(t, 0, i64(0)); },
       "Misuse with_state"},
      {"movable list past the end", [&](Transaction& t) { return mlist.insert_with_txn(t, 1, i64(0)); },
       "OutOfBound len 0"},
      {"list delete past the end", [&](Transaction& t) { return list.delete_with_txn(t, 0, 2); }, "OutOfBound len 1"},
      {"movable list move past the end", [&](Transaction& t) { return mlist.move_with_txn(t, 0, 0); },
       "OutOfBound len 0"},
      {"movable list set past the end", [&](Transaction& t) { return mlist.set_with_txn(t, 0, i64(1)); },
       "OutOfBound len 0"},
  };
  for (const Case& c : cases) {
    std::size_t before = open_ops(d);
    auto r = in_txn(d, c.edit);
    ASSERT_FALSE(r) << c.name;
    std::string got;
    if (const auto* e = r.error().get_if<QuibError::OutOfBound>()) {
      got = "OutOfBound len " + std::to_string(e->len);
      EXPECT_TRUE(e->info.starts_with("Position: ")) << c.name << ": " << e->info;
    } else if (const auto* e = r.error().get_if<QuibError::MisuseDetachedContainer>()) {
      got = "Misuse " + e->method;
    } else if (r.error().get_if<QuibError::ArgErr>()) {
      got = "ArgErr";
    } else {
      got = r.error().message();
    }
    EXPECT_EQ(got, c.expect) << c.name;
    EXPECT_EQ(open_ops(d), before) << c.name << " recorded an op";
  }
}

TEST(ListHandler, InsertsDeletesAndChildIds) {
  QuibDoc d = auto_doc(7);
  ListHandler list = child_of<ListHandler>(d, "l");
  ASSERT_TRUE(list.insert(0, i64(1)));
  ASSERT_TRUE(list.insert(1, i64(3)));  // appends at the length
  ASSERT_TRUE(list.insert(1, i64(2)));
  // Read just before the insert, because a child's id is the peer plus the counter of the op that
  // creates it, here 7 and this counter.
  Counter next = in_txn(d, [](Transaction& t) { return t.next_counter(); });
  auto child = list.insert_container(0, MapHandler::new_detached());
  ASSERT_TRUE(child);
  ASSERT_TRUE(child->is_attached());
  EXPECT_EQ(child->id(), ContainerID::new_normal(ID(7, next), ContainerType::Map));
  EXPECT_EQ(list.get(0), QuibValue::from_container(child->id()));
  ASSERT_TRUE(child->into_map()->insert("k", 1));
  // The list is child, 1, 2, 3 at this point; two elements from position 1 go, leaving child and
  // 3.
  ASSERT_TRUE(list.delete_range(1, 2));
  d.commit();
  EXPECT_EQ(list.to_value(), list_of({QuibValue::from_container(child->id()), i64(3)}));
  // The list's own value keeps the child as a container id, while the deep value puts the child's
  // content in its place.
  EXPECT_EQ(deep(d), map_of({{"m", map_of({{"l", list_of({map_of({{"k", i64(1)}}), i64(3)})}})}}));
}

TEST(ListHandler, ARangeDeleteCutsAtBreaksInTheIds) {
  QuibDoc d = auto_doc(1);
  ListHandler list = child_of<ListHandler>(d, "l");
  ASSERT_TRUE(list.insert(0, i64(1)));
  ASSERT_TRUE(list.insert(1, i64(2)));
  ASSERT_TRUE(list.insert(0, i64(0)));  // ids now run 3, 1, 2
  d.commit();
  // One delete op covers a run of consecutive ids. Id 3 goes first, which shifts 1 and 2 down, so
  // the second op starts at position 0 as well.
  ASSERT_TRUE(list.delete_range(0, 3));
  std::vector<std::string> ops = in_txn(d, [](Transaction& t) {
    std::vector<std::string> out;
    for (const Op& op : t.ops()) out.push_back(debug_string(op.content));
    return out;
  });
  ASSERT_EQ(ops.size(), 2u);  // [3] then [1, 2], both at position 0
  const auto* hints = with_txn(d, [&](Transaction* t) { return t->hints_of(list.attached()->container_idx); });
  ASSERT_NE(hints, nullptr);
  ASSERT_EQ(hints->size(), 1u);  // the hints join into one forward delete of 3
  EXPECT_EQ(hints->front().atom_len(), 3u);
  d.commit();
  EXPECT_EQ(list.len(), 0u);
}

// Builds slots (element 0, empty, empty, element 3). A move retires the
// slot it leaves, so holes come from concurrent moves of one element: the
// losing move's slot stays, empty. Here a second peer moves 1 and 2 before 3
// while `d` moves them to the end and wins (its peer is greater); deleting 1
// and 2 then drops the winning slots and leaves the two losing ones.
MovableListHandler slots_with_two_holes(QuibDoc& d) {
  MovableListHandler ml = child_of<MovableListHandler>(d, "ml");
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(ml.insert(static_cast<std::uint64_t>(i), i64(i)));  // 0 1 2 3
  d.commit();
  // One below d's peer id, so that d wins the concurrent moves. d must not be peer 0, where the
  // subtraction would wrap to the greatest id.
  QuibDoc other = auto_doc(d.peer_id() - 1);
  // On a repeated call with the same d, this also brings the ops this peer made in earlier rounds,
  // so its new ops continue after them.
  EXPECT_TRUE(other.import(*d.export_blob(ExportMode::Updates{other.oplog_vv()})));
  MovableListHandler theirs =
      *other.get_map("m").get_value_or_handler("ml")->as_handler()->get_if<MovableListHandler>();
  EXPECT_TRUE(theirs.mov(1, 2));  // 0 2 1 3
  EXPECT_TRUE(theirs.mov(1, 2));  // 0 1 2 3, both on new slots before 3
  other.commit();
  // The other peer's moves are not imported yet, which is what makes these concurrent with them.
  EXPECT_TRUE(ml.mov(1, 3));  // 0 2 3 1
  EXPECT_TRUE(ml.mov(1, 3));  // 0 3 1 2
  d.commit();
  // The merge leaves d's order as it was, since d's moves win, but adds the slots of the losing
  // moves.
  EXPECT_TRUE(d.import(*other.export_blob(ExportMode::Updates{VersionVector()})));
  EXPECT_EQ(ml.to_value(), list_of({i64(0), i64(3), i64(1), i64(2)}));
  EXPECT_TRUE(ml.delete_range(2, 2));  // 0 3
  d.commit();
  EXPECT_EQ(ml.to_value(), list_of({i64(0), i64(3)}));
  return ml;
}

TEST(MovableListHandler, InsertsNameSlotsWhileHintsNameElements) {
  QuibDoc d = auto_doc(2);
  struct Case {
    std::uint64_t pos;
    // Counts slots, empty ones included, where pos counts elements. With slots 0, empty, empty, 3,
    // an insert at 1 lands right before 3, at slot 3; at 2 it appends, at slot 4; at 0 both
    // numbers agree.
    std::uint64_t op_pos;
  };
  for (Case c : {Case{1, 3}, Case{2, 4}, Case{0, 0}}) {
    MovableListHandler fresh = slots_with_two_holes(d);
    ASSERT_TRUE(fresh.insert(c.pos, str("new")));
    // Has to come before the commit, as it looks only at the open transaction.
    LastRecord r = last_record(d, fresh.attached()->container_idx);
    ASSERT_TRUE(r.op && r.hint);
    const auto* ins = r.op->content.as_list()->get_if<ListOpContent::Insert>();
    ASSERT_NE(ins, nullptr);
    EXPECT_EQ(ins->pos, c.op_pos) << "insert at " << c.pos;
    const auto* hint = std::get_if<EventHint::InsertList>(&r.hint->v);
    ASSERT_NE(hint, nullptr);
    EXPECT_EQ(hint->pos, c.pos);
    EXPECT_EQ(hint->len, 1u);
    d.commit();
  }
}

TEST(MovableListHandler, MovesAndSetsFollowAModel) {
  QuibDoc d = auto_doc(3);
  MovableListHandler ml = child_of<MovableListHandler>(d, "ml");
  std::vector<std::int64_t> model;
  auto check = [&](const char* step) {
    std::vector<QuibValue> want;
    for (std::int64_t v : model) want.push_back(i64(v));
    EXPECT_EQ(ml.to_value(), list_of(want)) << step;
  };
  for (std::int64_t i = 0; i < 6; ++i) {
    ASSERT_TRUE(ml.insert(static_cast<std::uint64_t>(i), i64(i)));
    model.push_back(i);
  }
  struct Move {
    std::uint64_t from, to;
  };
  // Left, right, to either end, and back over slots that moves left empty.
  for (Move m : {Move{4, 1}, Move{0, 5}, Move{2, 3}, Move{5, 0}, Move{3, 2}, Move{1, 4}, Move{0, 5}, Move{5, 4}}) {
    // The target is the final index, counted once the element has been taken out, which is why the
    // model erases first and then inserts. Move{4, 1} turns 0 1 2 3 4 5 into 0 4 1 2 3 5.
    ASSERT_TRUE(ml.mov(m.from, m.to));
    std::int64_t v = model[m.from];
    model.erase(model.begin() + static_cast<std::ptrdiff_t>(m.from));
    model.insert(model.begin() + static_cast<std::ptrdiff_t>(m.to), v);
    check("move");
    // True for the sixth and the last move, so the first six run on uncommitted slots and the
    // seventh on committed ones.
    if (m.to == 4) d.commit();
  }
  // The list is 3 1 2 4 0 5 before this and 3 1 100 4 0 5 after; 50 then goes in at index 3, and
  // deleting three elements from index 1 leaves 3 4 0 5.
  ASSERT_TRUE(ml.set(2, i64(100)));
  model[2] = 100;
  ASSERT_TRUE(ml.insert(3, i64(50)));
  model.insert(model.begin() + 3, 50);
  ASSERT_TRUE(ml.delete_range(1, 3));
  model.erase(model.begin() + 1, model.begin() + 4);
  check("set, insert, delete");
  d.commit();
  check("after commit");
  EXPECT_EQ(deep(d).as_map()->get().at("m").as_map()->get().at("ml"), ml.to_value());
}

TEST(MovableListHandler, SettingAnEqualValueRecordsNothing) {
  QuibDoc d = auto_doc(1);
  MovableListHandler ml = child_of<MovableListHandler>(d, "ml");
  ASSERT_TRUE(ml.insert(0, i64(5)));
  // Closes the insert, so the count of open ops at the end starts from zero.
  d.commit();
  ASSERT_TRUE(ml.set(0, i64(5)));
  ASSERT_TRUE(ml.mov(0, 0));
  EXPECT_EQ(open_ops(d), 0u);
}

// The plain calls edit a detached handler, while the _with_txn forms refuse one. Bounds still
// hold: with two elements, position 3 is refused.
TEST(ListHandlerDetached, EditsItsOwnContent) {
  ListHandler l = ListHandler::new_detached();
  ASSERT_TRUE(l.insert(0, i64(1)));
  ASSERT_TRUE(l.insert(0, i64(0)));
  auto e = l.insert(3, i64(9));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().get_if<QuibError::OutOfBound>()->len, 2u);
  ASSERT_TRUE(l.delete_range(0, 1));
  EXPECT_EQ(l.to_value(), list_of({i64(1)}));
  // A detached list reports a fixed id, the greatest 64-bit peer with counter 0.
  EXPECT_EQ(l.id(), ContainerID::new_normal(ID(18446744073709551615ull, 0), ContainerType::List));

  MovableListHandler ml = MovableListHandler::new_detached();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(ml.insert(static_cast<std::uint64_t>(i), i64(i)));
  // 0 1 2 becomes 1 2 0, and the set then replaces the 1.
  ASSERT_TRUE(ml.mov(0, 2));
  ASSERT_TRUE(ml.set(0, i64(7)));
  EXPECT_EQ(ml.to_value(), list_of({i64(7), i64(2), i64(0)}));
  EXPECT_EQ(Handler(ml).debug_string(), "MovableList(MovableListHandler cid:0@18446744073709551615:MovableList)");
}

}  // namespace
}  // namespace quib
