/*
 * Drives the op log over a fake store and checks its version, frontiers, graph nodes and Lamport
 * times after each kind of input. Changes go in through the fixture or through import_batch, which
 * plays the importer: it applies ready changes, releases waiting ones, then files the rest.
 * Hand-traced cases cover insertion, trimming, counter checks and lookups; a randomized test
 * compares shuffled arrivals with a reference log; the last test makes block reads fail. In the
 * comments A, B and C are peers 1, 2 and 3, and ranges exclude their end.
 */
#include "engine/oplog/oplog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>

#include "engine/blob/import_changes.h"
#include "tests/engine/oplog/oplog_fixtures.h"

namespace quib {
namespace {

using testing::FakeStore;
using testing::make_change;
using testing::RandomHistory;

// The store and the flag are declared before the op log because members are initialized in that
// order and the op log is built from both. A failed ASSERT in insert returns from insert alone, so
// the test runs on with the failure recorded.
struct Fixture {
  std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>();
  std::shared_ptr<std::atomic<bool>> detached = std::make_shared<std::atomic<bool>>(false);
  OpLog oplog{store, detached};
  void insert(Change c) { ASSERT_TRUE(oplog.insert_new_change(std::move(c), false)); }
};

// What an import does with a batch of decoded changes: drop what is known,
// apply what is ready (with the Lamport time its deps give), release what
// waited, and file the rest.
void import_batch(OpLog& oplog, std::vector<Change> batch, AppliedSpans* spans = nullptr) {
  std::vector<ID> tail_ids;
  std::vector<Change> waiting;
  for (Change& c : batch) {
    // Drops a change only when it is known to its end; one that overlaps the known ops goes on and
    // is trimmed below.
    if (oplog.vv().end_of(c.id.peer) >= c.ctr_end()) continue;
    tail_ids.push_back(change_last_id(c));
    std::optional<Lamport> lamport = oplog.dag().try_next_lamport_for(c.deps);
    // A change waits when a dep is absent, so that no Lamport time can be given, or when its
    // peer's earlier ops are. With A known up to 3, a change at A 5 waits even if its deps are
    // present.
    if (!lamport || oplog.vv().end_of(c.id.peer) < c.id.counter) {
      waiting.push_back(std::move(c));
      continue;
    }
    // Set before trimming, because trimming moves the Lamport time along with the counter: a
    // change at counter 0 and Lamport time 0, with 4 ops known, goes on as counter 4 and Lamport
    // time 4.
    c.lamport = *lamport;
    std::optional<Change> trimmed = oplog.trim_known_ops(std::move(c));
    if (!trimmed) continue;
    // Measured on the trimmed change, so the span covers ops this import adds and not known ones
    // it carried again.
    if (spans) widen_applied_span(*spans, trimmed->id.peer, trimmed->id.counter, trimmed->ctr_end());
    ASSERT_TRUE(oplog.insert_new_change(std::move(*trimmed), false));
  }
  // Releasing after the loop lets deps from anywhere in the batch count. The batch's own waiting
  // changes are filed last, so push_pending_changes must itself apply those whose deps the release
  // has just brought in.
  ASSERT_TRUE(oplog.apply_pending_changes(std::move(tail_ids), spans));
  ASSERT_TRUE(oplog.push_pending_changes(std::move(waiting), spans));
}

TEST(OpLogInsert, Sequence) {
  struct Step {
    Change change;
    VersionVector vv;
    Frontiers frontiers;
    std::size_t nodes;
  };
  std::vector<Step> steps;
  steps.push_back({make_change(1, 0, 3, 0, {}), VersionVector{{1, 3}}, Frontiers(ID(1, 2)), 1});
  // Depends on A's last op alone and continues its Lamport times, so it extends A's node and the
  // count stays 1.
  steps.push_back({make_change(1, 3, 2, 3, Frontiers(ID(1, 2))), VersionVector{{1, 5}}, Frontiers(ID(1, 4)), 1});
  steps.push_back({make_change(2, 0, 1, 0, {}), VersionVector{{1, 5}, {2, 1}}, Frontiers::from_ids({ID(1, 4), ID(2, 0)}), 2});
  // Joins both heads: A 4 has Lamport time 4 and B 0 has 0, so this starts at 5. With a dep
  // besides B's own last op it needs a node of its own, and B 2 becomes the single head.
  steps.push_back({make_change(2, 1, 2, 5, Frontiers::from_ids({ID(2, 0), ID(1, 4)})), VersionVector{{1, 5}, {2, 3}},
                   Frontiers(ID(2, 2)), 3});
  // Follows A 4 but opens a fourth node: B 1 already builds on A 4, and Lamport time 7 leaves a
  // gap after 4.
  steps.push_back({make_change(1, 5, 1, 7, Frontiers(ID(1, 4))), VersionVector{{1, 6}, {2, 3}},
                   Frontiers::from_ids({ID(2, 2), ID(1, 5)}), 4});
  Fixture f;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    f.insert(steps[i].change);
    EXPECT_EQ(f.oplog.vv(), steps[i].vv);
    EXPECT_EQ(f.oplog.frontiers(), steps[i].frontiers);
    EXPECT_EQ(f.oplog.dag().parsed_node_count(), steps[i].nodes);
  }
  EXPECT_EQ(f.oplog.next_id(1), ID(1, 6));
  EXPECT_EQ(f.oplog.next_id(9), ID(9, 0));
}

TEST(OpLogInsert, LocalCommitThroughThePendingNode) {
  Fixture f;
  f.insert(make_change(1, 0, 2, 0, {}));
  QuibDag& dag = f.oplog.dag();
  // The steps of a local commit: take the Lamport time from the current frontiers, check the
  // counter, enter the ops as the pending node, then insert a change with the same counter, length
  // and deps. A 0..2 ends at Lamport time 1, so the new ops get 2 and 3. The insert has to use up
  // the pending node.
  Lamport lamport = dag.next_lamport_for_deps(f.oplog.frontiers());
  ASSERT_TRUE(f.oplog.check_counter_continuity(1, 2, f.oplog.frontiers()));
  dag.extend_pending_txn_node(f.oplog.frontiers(), 1, 2, lamport, 2);
  ASSERT_TRUE(f.oplog.insert_new_change(make_change(1, 2, 2, lamport, Frontiers(ID(1, 1))), true));
  EXPECT_EQ(f.oplog.vv(), (VersionVector{{1, 4}}));
  EXPECT_EQ(f.oplog.frontiers(), Frontiers(ID(1, 3)));
  EXPECT_EQ(dag.pending_txn_node(), nullptr);
  EXPECT_EQ(f.oplog.get_lamport_at(ID(1, 3)), 3u);
}

TEST(OpLogInsert, FeedsTheHistoryCacheAndTheRegistrar) {
  struct Recorder : ChangeHistorySink {
    std::vector<ID> seen;
    void add_change(const Change& c) override { seen.push_back(c.id); }
  };
  Fixture f;
  auto cache = std::make_shared<Recorder>();
  std::vector<ID> registered;
  // Inserted before the cache and the registrar are set, so neither hears of it: setting them
  // replays nothing.
  f.insert(make_change(1, 0, 1, 0, {}));
  f.oplog.set_history_cache(cache);
  f.oplog.set_child_container_registrar([&](const Change& c) { registered.push_back(c.id); });
  f.insert(make_change(1, 1, 1, 1, Frontiers(ID(1, 0))));
  EXPECT_EQ(cache->seen, std::vector<ID>{ID(1, 1)});
  EXPECT_EQ(registered, std::vector<ID>{ID(1, 1)});
}

TEST(OpLogTrimKnownOps, Table) {
  struct Case {
    std::optional<Counter> have;
    std::optional<std::pair<Counter, Counter>> left;  // first counter, length
  };
  // The change offered is A 0..10 each time. With 4 ops known 4..10 is left, with 10 or 12
  // nothing. A known length of 0 inserts an empty change first and must act like an unknown peer.
  const Case cases[] = {
      {std::nullopt, std::pair(0, 10)}, {0, std::pair(0, 10)}, {4, std::pair(4, 6)}, {10, std::nullopt}, {12, std::nullopt},
  };
  for (const Case& c : cases) {
    Fixture f;
    if (c.have) f.insert(make_change(1, 0, static_cast<std::uint32_t>(*c.have), 0, {}));
    std::optional<Change> left = f.oplog.trim_known_ops(make_change(1, 0, 10, 0, {}));
    ASSERT_EQ(left.has_value(), c.left.has_value()) << c.have.value_or(-1);
    if (left) {
      EXPECT_EQ(left->id.counter, c.left->first);
      EXPECT_EQ(left->atom_len(), c.left->second);
      EXPECT_EQ(left->lamport, static_cast<Lamport>(c.left->first));
    }
  }
}

TEST(OpLogCounterContinuity, Table) {
  Fixture f;
  f.insert(make_change(1, 0, 3, 0, {}));                       // A 0..3
  f.insert(make_change(2, 0, 1, 3, Frontiers(ID(1, 2))));      // B depends on A 2
  f.insert(make_change(1, 3, 3, 3, Frontiers(ID(1, 2))));      // A 3..6
  struct Case {
    bool detached;
    Counter counter;
    Frontiers deps;
    std::optional<std::pair<Counter, Counter>> error;  // last_counter, current
  };
  // Attached, 5 passes although B 0 has seen A only up to 3. Detached, the counter may not exceed
  // the end of peer 1 in the version the deps name: after B 0 that end is 3, so 0 and 3 pass and 5
  // reports last counter 2. Empty deps give an end of 0, hence last counter -1.
  const Case cases[] = {
      {false, 5, Frontiers(ID(2, 0)), std::nullopt},
      {true, 0, Frontiers(ID(2, 0)), std::nullopt},
      {true, 3, Frontiers(ID(2, 0)), std::nullopt},
      {true, 5, Frontiers(ID(2, 0)), std::pair(2, 5)},
      {true, 6, Frontiers(ID(1, 5)), std::nullopt},
      {true, 1, Frontiers(), std::pair(-1, 1)},
  };
  for (const Case& c : cases) {
    // The op log shares this flag, so one op log serves both modes.
    f.detached->store(c.detached);
    auto got = f.oplog.check_counter_continuity(1, c.counter, c.deps);
    ASSERT_EQ(got.has_value(), !c.error.has_value()) << c.counter;
    if (c.error) {
      EXPECT_EQ(got.error(), QuibError(QuibError::ConcurrentOpsWithSamePeerID{1, c.error->first, c.error->second}));
    }
  }
}

TEST(OpLogLookups, ByIdLamportAndFrontiers) {
  Fixture f;
  f.insert(make_change(1, 0, 4, 0, {}, 100));
  f.insert(make_change(2, 0, 2, 4, Frontiers(ID(1, 3)), 250));
  EXPECT_EQ(f.oplog.idlp_to_id(IdLp(1, 0)), ID(1, 0));
  EXPECT_EQ(f.oplog.idlp_to_id(IdLp(1, 3)), ID(1, 3));
  // A has Lamport times 0 to 3. Asked for 4, the fake store still returns A's change, so the op
  // log has to notice that it ends before that.
  EXPECT_EQ(f.oplog.idlp_to_id(IdLp(1, 4)), std::nullopt);
  EXPECT_EQ(f.oplog.idlp_to_id(IdLp(2, 5)), ID(2, 1));
  EXPECT_EQ(f.oplog.idlp_to_id(IdLp(3, 0)), std::nullopt);
  EXPECT_EQ(f.oplog.get_lamport_at(ID(2, 1)), 5u);
  EXPECT_EQ(f.oplog.get_lamport_at(ID(2, 2)), std::nullopt);
  // These answer per change or op, not per atom: B's change is one op of two atoms starting at 4,
  // so its last op is at 4, not 5. An unknown id gives 0 here but the largest 32-bit value from
  // last_op_lamport.
  EXPECT_EQ(f.oplog.change_lamport(ID(2, 1)), 4u);
  EXPECT_EQ(f.oplog.change_lamport(ID(9, 0)), 0u);
  EXPECT_EQ(f.oplog.last_op_lamport(ID(2, 0)), 4u);
  EXPECT_EQ(f.oplog.last_op_lamport(ID(9, 0)), 4294967295u);
  EXPECT_EQ(f.oplog.max_timestamp(Frontiers()), 0);
  EXPECT_EQ(f.oplog.max_timestamp(Frontiers::from_ids({ID(1, 2), ID(2, 0)})), 250);
  // The second argument is the starting value of the fold: 100, B's 4 and A's 0 give 0. In the
  // maximum below, an unknown id's 4294967295 wins.
  EXPECT_EQ(f.oplog.min_change_lamport({ID(2, 1), ID(1, 3)}, 100), 0u);
  EXPECT_EQ(f.oplog.min_change_lamport({ID(2, 1)}, 100), 4u);
  EXPECT_EQ(f.oplog.max_last_op_lamport({ID(2, 1), ID(1, 0)}, 0), 4u);
  EXPECT_EQ(f.oplog.max_last_op_lamport({ID(7, 0)}, 0), 4294967295u);
}

TEST(PendingChanges, ReleaseCases) {
  Fixture f;
  const Change a0 = make_change(1, 0, 5, 0, {});           // A 0..5
  const Change a1 = make_change(1, 5, 3, 5, Frontiers(ID(1, 4)));  // A 5..8
  // The claimed 99 must not survive the release: A 4 has Lamport time 4, so B 0 gets 5.
  const Change b = make_change(2, 0, 1, 99, Frontiers(ID(1, 4)));  // waits for A 4
  const Change c = make_change(3, 0, 1, 0, Frontiers::from_ids({ID(1, 4), ID(2, 5)}));  // A 4 and B 5

  // Shared by both imports. Waiting changes add nothing to it, and A's two changes then widen one
  // span to 0..8.
  AppliedSpans spans;
  import_batch(f.oplog, {b, c}, &spans);
  EXPECT_EQ(f.oplog.pending_changes().size(), 2u);
  EXPECT_TRUE(spans.empty());

  // A's ops up to 7 arrive: B (filed under A 4) is released in the same import
  // with the Lamport time its deps give; C moves on to wait for B 5.
  import_batch(f.oplog, {a0, a1}, &spans);
  EXPECT_EQ(f.oplog.vv(), (VersionVector{{1, 8}, {2, 1}}));
  EXPECT_EQ(f.oplog.get_lamport_at(ID(2, 0)), 5u);
  ASSERT_EQ(f.oplog.pending_changes().size(), 1u);
  EXPECT_EQ(f.oplog.pending_changes().entries()[0].first, ID(2, 5));
  EXPECT_EQ(spans.at(1), CounterSpan(0, 8));
  EXPECT_EQ(spans.at(2), CounterSpan(0, 1));
}

TEST(PendingChanges, ReleasedDuplicatesAreDroppedOrTrimmed) {
  Fixture f;
  const Change whole = make_change(2, 0, 4, 0, Frontiers(ID(1, 0)));  // B 0..4
  const Change part = make_change(2, 0, 2, 0, Frontiers(ID(1, 0)));   // B 0..2
  const Change tail = make_change(2, 2, 4, 0, Frontiers(ID(2, 1)));   // B 2..6
  import_batch(f.oplog, {whole, part, tail});
  EXPECT_EQ(f.oplog.pending_changes().size(), 3u);
  // A 0 arrives: B 0..4 is applied, the copy of B 0..2 is covered by then and
  // dropped, and B 2..6 is applied from B 4 on.
  f.insert(make_change(1, 0, 1, 0, {}));
  ASSERT_TRUE(f.oplog.apply_pending_changes({ID(1, 0)}));
  EXPECT_EQ(f.oplog.pending_changes().size(), 0u);
  EXPECT_EQ(f.oplog.vv(), (VersionVector{{1, 1}, {2, 6}}));
  // A 0 has Lamport time 0, so B 0..4 gets 1 to 4. The tail depends on B 1 at 2 and would start at
  // 3; cutting its two known ops moves it to B 4 at 5, and B 5 gets 6.
  EXPECT_EQ(f.oplog.get_lamport_at(ID(2, 5)), 6u);
}

TEST(PendingChanges, ChangeFiledAfterItsDependencyWasReleasedIsApplied) {
  Fixture f;
  // B 0 waits for A 0. Then one import brings A 0 and C (which needs B 0):
  // releasing B 0 happens before C is filed, so C must not wait forever.
  import_batch(f.oplog, {make_change(2, 0, 1, 0, Frontiers(ID(1, 0)))});
  // C stands first, so it is set aside before A 0 is applied and is still in import_batch's own
  // list while B 0 is released.
  import_batch(f.oplog, {make_change(3, 0, 1, 0, Frontiers(ID(2, 0))), make_change(1, 0, 1, 0, {})});
  EXPECT_EQ(f.oplog.pending_changes().size(), 0u);
  EXPECT_EQ(f.oplog.vv(), (VersionVector{{1, 1}, {2, 1}, {3, 1}}));
  EXPECT_EQ(f.oplog.get_lamport_at(ID(3, 0)), 2u);
}

TEST(PendingChanges, NothingPendingOnlyClearsTheWorklist) {
  Fixture f;
  // ID(5, 5) was never inserted; the call must succeed without entering it in the version.
  ASSERT_TRUE(f.oplog.apply_pending_changes({ID(5, 5)}));
  EXPECT_TRUE(f.oplog.vv().empty());
}

// Whatever the order in which the changes of a history arrive, and however
// the batches split them, the op log ends in the same state.
TEST(OpLogConvergence, AnyArrivalOrderGivesTheSameHistory) {
  // At most 3 atoms per change make 90 ops, below kMaxOps, so the generator is not cut short.
  RandomHistory history(7, 3, 30, 0.5);
  ASSERT_GE(history.changes().size(), 30u);

  auto snapshot = [](const FakeStore& store) {
    std::map<ID, std::pair<Lamport, Counter>> changes;
    for (const Change* c : store.all_changes()) changes[c->id] = {c->lamport, c->atom_len()};
    return changes;
  };
  Fixture ref;
  // The generator lists changes after their deps and with final Lamport times, so the reference
  // takes them in order and nothing waits.
  for (const Change& c : history.changes()) ref.insert(c);
  const auto want = snapshot(*ref.store);
  for (const auto& op : history.ops()) ASSERT_EQ(ref.oplog.get_lamport_at(op.id), op.lamport);

  std::mt19937 rng(99);
  int rounds_that_waited = 0;
  for (int round = 0; round < 1000; ++round) {
    bool waited = false;
    std::vector<Change> order = history.changes();
    std::shuffle(order.begin(), order.end(), rng);
    for (Change& c : order) c.lamport = rng() % 1000;  // claimed Lamport times are not trusted
    Fixture f;
    std::size_t i = 0;
    while (i < order.size()) {
      std::size_t n = 1 + rng() % 5;
      std::vector<Change> batch(order.begin() + static_cast<long>(i),
                                order.begin() + static_cast<long>(std::min(order.size(), i + n)));
      // `i` is still the start of this batch, so the repeat comes from an earlier one and is by
      // now applied or waiting. The i > 0 test also avoids a remainder by zero.
      if (i > 0 && rng() % 4 == 0) batch.push_back(order[rng() % i]);  // a repeat
      i += n;
      import_batch(f.oplog, std::move(batch));
      waited = waited || f.oplog.pending_changes().size() > 0;
      // Nothing that could be applied is left waiting after an import.
      for (auto [missing, change] : f.oplog.pending_changes().entries())
        ASSERT_FALSE(f.oplog.vv().includes_id(missing)) << "round " << round;
    }
    // Every change has arrived by now, so a leftover would be a lost release or a repeat that was
    // not dropped.
    ASSERT_EQ(f.oplog.pending_changes().size(), 0u) << "round " << round;
    ASSERT_EQ(f.oplog.vv(), ref.oplog.vv()) << "round " << round;
    ASSERT_EQ(f.oplog.frontiers(), ref.oplog.frontiers()) << "round " << round;
    for (const auto& op : history.ops()) ASSERT_EQ(f.oplog.get_lamport_at(op.id), op.lamport) << "round " << round;
    ASSERT_EQ(f.oplog.dag().frontiers_to_vv(f.oplog.frontiers()), ref.oplog.vv());
    std::map<ID, std::pair<Lamport, Counter>> got;
    // Compared op by op, so the result does not depend on how ops are cut into changes: 3 atoms
    // from Lamport time 8 become entries with 8, 9 and 10.
    for (const Change* c : f.store->all_changes())
      for (Counter k = 0; k < c->atom_len(); ++k) got[c->id.inc(k)] = {c->lamport + k, 1};
    std::map<ID, std::pair<Lamport, Counter>> want_ops;
    for (const auto& [id, v] : want)
      for (Counter k = 0; k < v.second; ++k) want_ops[id.inc(k)] = {v.first + k, 1};
    ASSERT_EQ(got, want_ops) << "round " << round;
    rounds_that_waited += waited;
  }
  // Checks the test itself: if few orders made changes wait, the pending path would hardly run. A
  // round counts once however often it waited.
  EXPECT_GT(rounds_that_waited, 900) << "the orders should make changes wait";
}

// A stored block whose node list cannot be read fails the operation that
// needs it, with the store's error: an import, a diff walk, a version query,
// a local change's counter check. The op log keeps its version.
TEST(OpLogStoredBlocks, AnUnreadableBlockFailsTheOperationThatNeedsIt) {
  // Peer 1: 0..2, 2..4 (a block each); peer 2: 0..2 on (1, 3). Peer 1's
  // blocks cannot be read; the nodes of peer 2 can.
  const std::vector<Change> stored = {make_change(1, 0, 2, 0, {}), make_change(1, 2, 2, 2, Frontiers(ID(1, 1))),
                                      make_change(2, 0, 2, 4, Frontiers(ID(1, 3)))};
  const VersionVector stored_vv{{1, 4}, {2, 2}};
  const Frontiers top(ID(2, 1));
  // Reduces a result to its error text, or to nothing on success, so results of different types
  // fit one table of cases.
  auto message = [](const auto& r) { return r ? std::string() : std::string(r.error().message()); };
  struct Case {
    const char* name;
    std::function<std::string(OpLog&)> run;
  };
  const Case cases[] = {
      {"an import on an op of the unreadable peer",
       [&](OpLog& o) { return message(sort_changes_for_import({make_change(3, 0, 1, 0, Frontiers(ID(1, 3)))}, o)); }},
      {"an import that continues the unreadable peer",
       [&](OpLog& o) { return message(sort_changes_for_import({make_change(1, 4, 1, 0, top)}, o)); }},
      {"the walk from the empty version",
       [&](OpLog& o) { return message(o.iter_causal_from_common_ancestor(VersionVector(), Frontiers(), stored_vv, top)); }},
      {"a walk along one node whose history is unread",
       [&](OpLog& o) {
         // The start version already has B 0, so only B 1 is left to walk, in the middle of a node
         // whose dep A 3 is unread.
         return message(o.iter_causal_from_common_ancestor(VersionVector{{1, 4}, {2, 1}}, Frontiers(ID(2, 0)),
                                                           stored_vv, top));
       }},
      {"a version query",
       [&](OpLog& o) {
         // These queries return optionals and cannot carry the store's error. The mark must be
         // taken before them, since failed_since reports read failures that come after it. The
         // check then ties the two together: no answer exactly when a read failed.
         const std::uint64_t mark = o.dag().load_failures();
         const bool answered = o.dag().frontiers_to_vv(top).has_value() && o.dag().vv_including(ID(2, 0)).has_value();
         auto read = o.dag().failed_since(mark);
         EXPECT_EQ(answered, read.has_value());
         return message(read);
       }},
      {"a detached local change's counter check",
       [&](OpLog& o) { return message(o.check_counter_continuity(1, 4, top)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh store and op log for each case, as nodes parsed in one would spare the next the read
    // that has to fail. One change per block keeps A's two changes in separate blocks.
    auto store = std::make_shared<FakeStore>(1);
    Frontiers frontiers;
    for (const Change& change : stored) {
      update_on_new_change(frontiers, change.id_last(), change.deps);
      ASSERT_TRUE(store->insert_change(change, true, false));
    }
    store->image = StoreImageVersions{stored_vv, frontiers, std::nullopt, {}};
    // Detached, because only then does the counter check depend on the version its deps name.
    OpLog oplog(store, std::make_shared<std::atomic<bool>>(true));
    // The fake store ignores the bytes and serves `image`. Blocks turn unreadable only after the
    // load, so the version and frontiers are already in place when a read fails.
    ASSERT_TRUE(oplog.dag().load_from_change_store(SharedBytes()));
    store->unreadable = {1};
    EXPECT_EQ(c.run(oplog), "Decode error: (unreadable block)");
    EXPECT_EQ(oplog.vv(), stored_vv);
    EXPECT_EQ(oplog.frontiers(), top);
    // Read again, the block gives its nodes and the same call succeeds.
    store->unreadable.clear();
    // Runs on the same op log, so a failed read must not be remembered as the block's answer.
    EXPECT_EQ(c.run(oplog), "");
  }
}

}  // namespace
}  // namespace quib
