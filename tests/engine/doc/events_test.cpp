// Subscriber sets and event delivery: one event per commit, container
// subscribers seeing their descendants, callbacks that edit the document,
// unsubscribing, local-update blobs, and the queueing rules of the sets.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/doc/doc_inner.h"
#include "engine/doc/subscription.h"
#include "tests/engine/doc/doc_fixtures.h"

namespace quib {
namespace {

// The keys a map event sets, sorted, joined with ",".
std::string keys_of(const ContainerEvent& e) {
  // A diff that carries no resolved map delta gives "?", which matches none of the expected lists,
  // so an event of another kind shows up as a plain mismatch.
  const ResolvedMapDelta* delta = resolved_map_delta_of(e.diff);
  if (!delta) return "?";
  std::vector<std::string> keys;
  for (const auto& [k, v] : delta->updated) keys.emplace_back(k.as_str());
  // The order in which the delta yields its keys is not relied on; sorting makes "a,b" a fixed
  // value to compare with.
  std::sort(keys.begin(), keys.end());
  std::string out;
  for (const auto& k : keys) out += (out.empty() ? "" : ",") + k;
  return out;
}

TEST(DocEvents, OneEventPerCommitUntilUnsubscribed) {
  QuibDoc d = auto_doc(1);
  std::vector<std::string> seen;
  // Each call adds one line to `seen`, so its size counts the deliveries and each line shows what
  // one commit brought. The inserts of "a" and "b" share a commit and give the single line "a,b;".
  Subscription sub = d.subscribe_root([&](const DiffEventView& e) {
    // A document-wide subscriber listens to no particular container, so its target is empty; the
    // container subscriber of the next test finds its own id there.
    EXPECT_FALSE(e.current_target);
    EXPECT_EQ(e.document_event->trigger, TriggerKind::Local);
    std::string line;
    for (const ContainerEvent* c : e.events) line += keys_of(*c) + ";";
    seen.push_back(line);
  });
  MapHandler m = d.get_map("m");
  ASSERT_TRUE(m.insert("a", 1));
  ASSERT_TRUE(m.insert("b", 1));
  d.commit();
  d.commit();  // nothing recorded, nothing delivered
  ASSERT_TRUE(m.insert("c", 1));
  d.commit();
  EXPECT_EQ(seen, (std::vector<std::string>{"a,b;", "c;"}));
  sub.unsubscribe();
  ASSERT_TRUE(m.insert("d", 1));
  d.commit();
  EXPECT_EQ(seen.size(), 2u);
}

TEST(DocEvents, AContainerSubscriberSeesItsDescendants) {
  QuibDoc d = auto_doc(1);
  MapHandler root = d.get_map("root");
  auto child = root.insert_container("child", MapHandler::new_detached());
  ASSERT_TRUE(child);
  // Committed before anyone subscribes, so that the event under test carries the edit of "x" alone
  // and not the creation of the child map as well.
  d.commit();
  std::vector<std::string> on_root;
  std::vector<std::string> order;
  Subscription a = d.subscribe(root.id(), [&](const DiffEventView& e) {
    // ASSERT_TRUE leaves the lambda with a plain return, which is allowed because the lambda
    // returns void. It guards the dereference in the next line.
    ASSERT_TRUE(e.current_target);
    EXPECT_EQ(*e.current_target, root.id());
    // The target is the root map, but the events listed are those of the containers that changed:
    // "x" is a key of the child, and it arrives here because the child lies below the root.
    for (const ContainerEvent* c : e.events) on_root.push_back(keys_of(*c));
    order.push_back("root");
  });
  Subscription all = d.subscribe_root([&](const DiffEventView&) { order.push_back("document"); });
  ASSERT_TRUE(child->insert("x", 1));
  d.commit();
  EXPECT_EQ(on_root, (std::vector<std::string>{"x"}));
  EXPECT_EQ(order, (std::vector<std::string>{"root", "document"}));

  // An edit of another root does not reach it.
  ASSERT_TRUE(d.get_map("elsewhere").insert("y", 1));
  d.commit();
  EXPECT_EQ(on_root.size(), 1u);
}

TEST(DocEvents, ACallbackThatEditsGetsItsEventAfterwards) {
  QuibDoc d = auto_doc(1);
  QuibDoc* doc = &d;
  std::vector<std::string> log;
  Subscription sub = d.subscribe_root([&](const DiffEventView& e) {
    std::string keys = keys_of(*e.events.front());
    log.push_back("begin " + keys);
    // The guard ends the chain: the nested commit's event has the key "nested", so it is logged
    // without making another edit.
    if (keys == "a") {
      EXPECT_TRUE(doc->get_map("m").insert("nested", 1));
      // The commit takes effect at once, as the value read in the next line shows, while its event
      // waits until this callback has returned. That is why "end a" comes before "begin nested" in
      // the log.
      doc->commit();
      EXPECT_EQ(doc->get_map("m").get_value("nested"), i64(1));
    }
    log.push_back("end " + keys);
  });
  ASSERT_TRUE(d.get_map("m").insert("a", 1));
  d.commit();
  EXPECT_EQ(log, (std::vector<std::string>{"begin a", "end a", "begin nested", "end nested"}));
  // Peer 1 made two ops, "a" at counter 0 and "nested" at counter 1, and the end of its range is
  // exclusive, hence 2.
  EXPECT_EQ(d.oplog_vv().end_of(1), 2);
}

TEST(DocEvents, ImportsDeliverImportEvents) {
  QuibDoc a = auto_doc(1);
  ASSERT_TRUE(a.get_map("m").insert("k", 1));
  a.commit();
  auto blob = a.export_blob(ExportMode::Updates{VersionVector()});
  ASSERT_TRUE(blob);
  QuibDoc b = auto_doc(2);
  std::vector<TriggerKind> triggers;
  std::vector<std::string> origins;
  Subscription sub = b.subscribe_root([&](const DiffEventView& e) {
    triggers.push_back(e.document_event->trigger);
    origins.emplace_back(e.document_event->origin.as_str());
  });
  // The second argument comes back as the event's origin. The event has been delivered by the time
  // the import returns, so `b` needs no commit before the checks.
  ASSERT_TRUE(b.import_with(*blob, "peer-a"));
  EXPECT_EQ(triggers, (std::vector<TriggerKind>{TriggerKind::Import}));
  EXPECT_EQ(origins, (std::vector<std::string>{"peer-a"}));
}

struct Seen {
  TriggerKind by;
  Frontiers from;
  Frontiers to;
  friend bool operator==(const Seen&, const Seen&) = default;
};

// An event runs from the version the state showed before it to the one it
// shows after: on the first commit after subscribing too, and on a commit
// made while detached, where the op log holds other heads as well.
TEST(DocEvents, FromAndToAreTheStateVersionsAroundTheEvent) {
  for (bool earlier : {false, true}) {
    SCOPED_TRACE(earlier ? "with a commit before subscribing" : "a fresh document");
    QuibDoc d = auto_doc(1);
    if (earlier) {
      ASSERT_TRUE(d.get_map("m").insert("x", 0));
      d.commit();
    }
    // The earlier commit uses up counter 0. In a fresh document v1 and v2 are therefore (1, 0) and
    // (1, 1), and with the earlier commit they are (1, 1) and (1, 2).
    const Counter c = earlier ? 1 : 0;
    std::vector<Seen> seen;
    Subscription sub = d.subscribe_root([&](const DiffEventView& e) {
      seen.push_back(Seen{e.document_event->trigger, e.document_event->from, e.document_event->to});
      // The state has already moved when the callback runs, so a subscriber that reads the
      // document sees the version named by `to`.
      EXPECT_EQ(e.document_event->to, d.state_frontiers());
    });
    const Frontiers start = d.state_frontiers();
    ASSERT_TRUE(d.get_map("m").insert("a", 1));
    d.commit();
    ASSERT_TRUE(d.get_map("m").insert("b", 2));
    d.commit();
    const Frontiers v1(ID(1, c)), v2(ID(1, c + 1));
    ASSERT_EQ(d.state_frontiers(), v2);

    d.set_detached_editing(true);
    ASSERT_TRUE(d.checkout(v1));
    // The state stands at v1 here, so the next edit builds on v1 and not on v2. The new peer id
    // makes that edit (7, 0), a second branch beside v2.
    ASSERT_TRUE(d.set_peer_id(7));
    ASSERT_TRUE(d.get_map("m").insert("c", 3));
    d.commit();
    const Frontiers detached(ID(7, 0));
    ASSERT_EQ(d.state_frontiers(), detached);
    ASSERT_TRUE(d.checkout_to_latest());
    const Frontiers latest = d.oplog_frontiers();
    // Neither v2 nor (7, 0) follows the other, so the latest version has both as heads.
    ASSERT_EQ(latest.size(), 2u);

    QuibDoc other = auto_doc(2);
    std::vector<Seen> imported;
    Subscription on_other = other.subscribe_root([&](const DiffEventView& e) {
      imported.push_back(Seen{e.document_event->trigger, e.document_event->from, e.document_event->to});
    });
    ASSERT_TRUE(other.import(*d.export_blob(ExportMode::Updates{VersionVector()})));

    EXPECT_EQ(seen, (std::vector<Seen>{{TriggerKind::Local, start, v1},
                                       {TriggerKind::Local, v1, v2},
                                       {TriggerKind::Checkout, v2, v1},
                                       {TriggerKind::Local, v1, detached},
                                       {TriggerKind::Checkout, detached, latest}}));
    EXPECT_EQ(imported, (std::vector<Seen>{{TriggerKind::Import, Frontiers(), latest}}));
  }
}

TEST(DocEvents, LocalUpdatesAreBlobsOfExactlyOneCommit) {
  QuibDoc a = auto_doc(1);
  std::vector<std::vector<std::uint8_t>> blobs;
  Subscription sub = a.subscribe_local_update([&](const std::vector<std::uint8_t>& b) {
    blobs.push_back(b);
    // Returning true keeps the callback subscribed, which the second blob depends on.
    return true;
  });
  MapHandler m = a.get_map("m");
  ASSERT_TRUE(m.insert("x", 1));
  a.commit();
  a.commit();  // empty: no bytes
  ASSERT_TRUE(m.insert("y", 2));
  a.commit();
  ASSERT_EQ(blobs.size(), 2u);
  for (const auto& b : blobs) {
    auto h = parse_header(b, true);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->mode, EncodeMode::FastUpdates);
  }
  QuibDoc b = auto_doc(2);
  auto first = b.import(blobs[0]);
  ASSERT_TRUE(first);
  // The blob was made at the first commit, so it brings counter 0 of peer 1 and nothing of "y",
  // although `a` holds both by now. The second blob builds on it and is imported after it.
  EXPECT_EQ(first->success.at(1), CounterSpan(0, 1));
  EXPECT_EQ(deep(b), map_of({{"m", map_of({{"x", i64(1)}})}}));
  ASSERT_TRUE(b.import(blobs[1]));
  EXPECT_EQ(deep(b), deep(a));
}

using Set = SubscriberSetWithQueue<UnitKey, int>;

TEST(SubscriberSets, FalseRemovesASubscriber) {
  Set set;
  std::vector<int> calls;
  set.subscribe(UnitKey{}, [&](const int& v) {
       calls.push_back(v);
       // The answer is read after the call: value 2 is still logged, then the false takes the
       // callback out, and value 3 finds nobody. The handle is detached, so nothing else in the
       // test ends the subscription.
       return v < 2;
     }).detach();
  set.emit(UnitKey{}, 1);
  set.emit(UnitKey{}, 2);
  set.emit(UnitKey{}, 3);
  EXPECT_EQ(calls, (std::vector<int>{1, 2}));
  // The key keeps its (empty) entry.
  EXPECT_FALSE(set.inner().is_empty());
  EXPECT_TRUE(set.inner().has_subscriber(UnitKey{}));
}

TEST(SubscriberSets, NestedEmissionsWaitForTheOuterCallLaterFirst) {
  Set set;
  std::vector<std::string> log;
  set.subscribe(UnitKey{}, [&](const int& v) {
       log.push_back("begin " + std::to_string(v));
       if (v == 1) {
         // Both inner calls return before anything is delivered, so "end 1" directly follows
         // "begin 1". The waiting values are then taken from the back, 3 before 2.
         set.emit(UnitKey{}, 2);
         set.emit(UnitKey{}, 3);
       }
       log.push_back("end " + std::to_string(v));
       return true;
     }).detach();
  set.emit(UnitKey{}, 1);
  EXPECT_EQ(log, (std::vector<std::string>{"begin 1", "end 1", "begin 3", "end 3", "begin 2", "end 2"}));
}

TEST(SubscriberSets, ChangesDuringACallTakeEffectAfterIt) {
  Set set;
  std::vector<std::string> log;
  // Declared outside the callback so that the new subscription outlives the call that creates it.
  // It misses value 1, which was being delivered when it joined, and hears value 2.
  Subscription late;
  Subscription self = set.subscribe(UnitKey{}, [&](const int& v) {
    log.push_back("self " + std::to_string(v));
    if (v == 1) {
      late = set.subscribe(UnitKey{}, [&](const int& w) {
        log.push_back("late " + std::to_string(w));
        return true;
      });
    }
    return true;
  });
  set.emit(UnitKey{}, 1);
  set.emit(UnitKey{}, 2);
  EXPECT_EQ(log, (std::vector<std::string>{"self 1", "self 2", "late 2"}));

  // Unsubscribing from inside the call: the call finishes, then it is gone.
  log.clear();
  // The callback needs its own subscription, which does not exist until subscribe returns. The
  // pointer fills that gap and must be set before the first emission, since the callback follows
  // it unchecked.
  Subscription* me = nullptr;
  Subscription quitter = set.subscribe(UnitKey{}, [&](const int& v) {
    log.push_back("quitter " + std::to_string(v));
    me->unsubscribe();
    return true;
  });
  me = &quitter;
  self.unsubscribe();
  late.unsubscribe();
  set.emit(UnitKey{}, 3);
  set.emit(UnitKey{}, 4);
  EXPECT_EQ(log, (std::vector<std::string>{"quitter 3"}));
}

TEST(SubscriberSets, AnEmptySetCallsNothing) {
  SubscriberSet<int, std::function<void()>> set;
  EXPECT_TRUE(set.is_empty());
  EXPECT_FALSE(set.has_subscriber(1));
  int calls = 0;
  // For a key without an entry, retain returns false and does not run the predicate, which the
  // counter confirms.
  EXPECT_FALSE(set.retain(1, [&](std::function<void()>&) {
    ++calls;
    return true;
  }));
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace quib
