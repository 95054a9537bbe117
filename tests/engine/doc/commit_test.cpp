// Commits: what a commit records, what an empty transaction hands on,
// timestamps, the first-commit notice, what dropping the last handle
// commits, and a transaction that cannot start.
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "engine/doc/doc_inner.h"
#include "tests/engine/doc/doc_fixtures.h"

namespace quib {
namespace {

// Plain copies of what an open transaction carries. A missing message becomes the empty string, so
// only the timestamp still tells unset from set.
struct TxnInfo {
  std::string origin;
  std::optional<std::int64_t> timestamp;
  std::string message;
};

TxnInfo open_txn_info(QuibDoc& d) {
  return with_txn(d, [](Transaction* t) {
    EXPECT_NE(t, nullptr);
    TxnInfo info;
    // EXPECT_NE records a failure but does not return, and ASSERT cannot be used in a function
    // that returns a value. This check keeps a null transaction from being dereferenced.
    if (!t) return info;
    info.origin = std::string(t->origin().as_str());
    info.timestamp = t->timestamp();
    info.message = t->message() ? *t->message() : "";
    return info;
  });
}

// Needs a document with an open transaction: the pointer is used unchecked, and the result of
// set_options is not reported.
void set_open_txn_options(QuibDoc& d, CommitOptions o) {
  with_txn(d, [&](Transaction* t) { t->set_options(std::move(o)); });
}

// The timestamp stored with the op log's latest change.
std::int64_t latest_timestamp(QuibDoc& d) {
  // One guard covers both calls, so the frontiers and the timestamp looked up for them come from
  // the same state of the op log.
  auto oplog = doc_inner(d)->oplog.lock();
  return (*oplog)->max_timestamp((*oplog)->frontiers());
}

TEST(Commit, CommittingTwiceRecordsNothingTheSecondTime) {
  QuibDoc d = auto_doc(1);
  ASSERT_TRUE(d.get_map("m").insert("k", 1));
  d.commit();
  VersionVector after_first = d.oplog_vv();
  d.commit();
  EXPECT_EQ(d.oplog_vv(), after_first);
  EXPECT_EQ(open_ops(d), 0u);
  // The second commit, which had nothing to record, must still leave a transaction open for the
  // next edit.
  EXPECT_TRUE(with_txn(d, [](Transaction* t) { return t != nullptr; }));
}

TEST(Commit, ATransactionCommitsOnceAndThenNothing) {
  QuibDoc d = QuibDoc::new_doc();
  ASSERT_TRUE(d.set_peer_id(1));
  auto txn = d.txn_with_origin("");
  ASSERT_TRUE(txn);
  ASSERT_TRUE(d.get_map("m").insert_with_txn(**txn, "k", i64(1)));
  EXPECT_FALSE((*txn)->_commit());
  EXPECT_EQ(d.oplog_vv().end_of(1), 1);
  EXPECT_FALSE((*txn)->_commit());
  // Destroying a transaction that has already committed must add nothing either, so the peer's end
  // stays at 1, one past its single op at counter 0.
  txn->reset();
  EXPECT_EQ(d.oplog_vv().end_of(1), 1);
}

// Each case sets an origin, a timestamp and a message on a transaction without ops, ends it by one
// route and reads the transaction that follows. The implicit commits around import and export must
// not lose options the caller has set, while an explicit commit uses them up.
TEST(Commit, AnEmptyTransactionHandsItsOptionsToTheNext) {
  struct Case {
    const char* name;
    void (*commit)(QuibDoc&);
    bool kept;
  };
  // The import gets no bytes and its result is ignored: the case is only about the commit and
  // renewal around it.
  const Case cases[] = {
      {"commit_then_renew", [](QuibDoc& d) { d.commit_then_renew(); }, true},
      {"import", [](QuibDoc& d) { (void)d.import(std::vector<std::uint8_t>{}); }, true},
      {"export", [](QuibDoc& d) { (void)d.export_blob(ExportMode::Updates{VersionVector()}); }, true},
      {"explicit commit", [](QuibDoc& d) { d.commit(); }, false},
  };
  for (const Case& c : cases) {
    QuibDoc d = auto_doc(1);
    CommitOptions o;
    o.origin = InternalString("sync");
    o.timestamp = 77;
    o = o.commit_msg("note");
    set_open_txn_options(d, o);
    c.commit(d);
    TxnInfo next = open_txn_info(d);
    if (c.kept) {
      EXPECT_EQ(next.origin, "sync") << c.name;
      EXPECT_EQ(next.timestamp, 77) << c.name;
      EXPECT_EQ(next.message, "note") << c.name;
    } else {
      EXPECT_EQ(next.origin, "") << c.name;
      EXPECT_FALSE(next.timestamp) << c.name;
      EXPECT_EQ(next.message, "") << c.name;
    }
    // Holds on every route: options alone, without an op, never put anything in the op log.
    EXPECT_TRUE(d.oplog_vv().empty()) << c.name;
  }
}

TEST(Commit, InternalCommitWithAnOriginDropsTheHandedBackOrigin) {
  QuibDoc d = auto_doc(1);
  CommitOptions set;
  set.origin = InternalString("old");
  set = set.commit_msg("kept");
  set_open_txn_options(d, set);
  CommitOptions given;
  given.origin = InternalString("new");
  // Declared outside the block so that the options outlive the slot, which is given back at the
  // block's end before the renewal.
  std::optional<CommitOptions> handed;
  {
    auto [options, slot] = commit_internal(d, given, true);
    EXPECT_TRUE(slot.has_value());
    handed = options;
  }
  ASSERT_TRUE(handed);
  EXPECT_FALSE(handed->origin);
  ASSERT_TRUE(handed->message);
  EXPECT_EQ(*handed->message, "kept");
  // Completes the round trip: the message set on the first transaction reaches its successor
  // through the handed-back options.
  renew_txn_if_auto_commit(d, handed);
  EXPECT_EQ(open_txn_info(d).message, "kept");
}

// The missing options and the held slot are separate results: a caller gets exclusive hold of the
// transaction slot even when there was nothing to commit. The lock is checked while slot is still
// in scope.
TEST(Commit, WithoutAutoCommitNothingIsCommittedAndTheSlotComesBackLocked) {
  QuibDoc d = QuibDoc::new_doc();
  auto [options, slot] = commit_internal(d, CommitOptions{}, true);
  EXPECT_FALSE(options);
  ASSERT_TRUE(slot.has_value());
  EXPECT_TRUE(doc_inner(d)->txn.is_locked());
}

TEST(Commit, TimestampsRoundToTheNearestSecond) {
  struct Case {
    double millis;
    std::int64_t seconds;
  };
  // Half a second rounds up: 1499.5 ms gives 1 and 1500 ms gives 2. The negative and NaN inputs
  // give 0. A value beyond the 64-bit range ends at the largest int64 divided by 1000, with the
  // remainder of 807 dropped rather than rounded up.
  const Case cases[] = {
      {1499.5, 1},
      {1500.0, 2},
      {0.0, 0},
      {-1.0, 0},  // before the epoch
      {-1e30, 0},
      {std::numeric_limits<double>::quiet_NaN(), 0},
      {1e300, std::numeric_limits<std::int64_t>::max() / 1000},
  };
  for (const Case& c : cases) EXPECT_EQ(timestamp_from_millis(c.millis), c.seconds) << c.millis;
}

TEST(Commit, ChangeTimestampsFollowOptionsClockAndDependencies) {
  QuibDoc d = auto_doc(1);
  d.set_change_merge_interval(0);  // keep every commit a change of its own
  std::vector<std::int64_t> stamped;
  Subscription watch = d.subscribe_pre_commit([&](const PreCommitPayload& p) {
    stamped.push_back(p.change_meta.timestamp);
    return true;
  });
  MapHandler m = d.get_map("m");
  auto commit_at = [&](std::int64_t value, std::optional<std::int64_t> at) {
    ASSERT_TRUE(m.insert("a", value));
    CommitOptions o;
    o.timestamp = at;
    d.commit_with(o);
  };
  commit_at(1, std::nullopt);  // the clock is not read by default
  commit_at(2, 1000);
  commit_at(3, 10);  // never earlier than what the change depends on
  // The unset timestamp gives 0 and 1000 is taken as given. The third commit asks for 10 but
  // follows a change stamped 1000, so it is raised to 1000.
  EXPECT_EQ(stamped, (std::vector<std::int64_t>{0, 1000, 1000}));

  d.set_record_timestamp(true);
  commit_at(4, std::nullopt);
  ASSERT_EQ(stamped.size(), 4u);
  // The clock's exact value is unknown to the test, so only a lower bound in seconds is checked.
  // It also rules out the 1000 inherited from the previous change.
  EXPECT_GT(stamped.back(), 1700000000);

  // A pre-commit subscriber's timestamp is taken as it is.
  Subscription modify = d.subscribe_pre_commit([](const PreCommitPayload& p) {
    p.modifier->set_timestamp(5);
    p.modifier->set_message("from subscriber");
    return true;
  });
  commit_at(5, std::nullopt);
  // The change before this one carries a clock time above 1700000000, so a stored 5 shows that the
  // timestamp is not raised to its dependency's again after the subscriber ran.
  EXPECT_EQ(latest_timestamp(d), 5);
}

TEST(Commit, ATransactionTakesTheTimestampOfTheStoredChangeItContinues) {
  // The default merge interval lets consecutive commits join one stored
  // change, which keeps the timestamp of its first.
  QuibDoc d = auto_doc(1);
  std::vector<std::int64_t> stamped;
  Subscription watch = d.subscribe_pre_commit([&](const PreCommitPayload& p) {
    stamped.push_back(p.change_meta.timestamp);
    return true;
  });
  MapHandler m = d.get_map("m");
  auto commit = [&](std::int64_t value, std::optional<std::int64_t> at, const char* message) {
    ASSERT_TRUE(m.insert("a", value));
    CommitOptions o;
    o.timestamp = at;
    if (message) o = o.commit_msg(message);
    d.commit_with(o);
  };
  commit(1, 100, nullptr);
  commit(2, 150, nullptr);  // joins the first: stored at 100
  EXPECT_EQ(latest_timestamp(d), 100);
  commit(3, 10, "m");       // a change of its own, on one stored at 100
  commit(4, 20, "m");       // joins it
  commit(5, std::nullopt, nullptr);
  // The second commit is announced with 150, but the stored change it joined keeps 100. The later
  // requests of 10, 20 and none are therefore raised to 100, not to 150.
  EXPECT_EQ(stamped, (std::vector<std::int64_t>{100, 150, 100, 100, 100}));
  EXPECT_EQ(latest_timestamp(d), 100);

  // A copy holds the same history, and its next commit starts from the same
  // stored change.
  auto snapshot = d.export_blob(ExportMode::snapshot());
  ASSERT_TRUE(snapshot);
  auto copy = QuibDoc::from_snapshot(*snapshot);
  ASSERT_TRUE(copy);
  copy->start_auto_commit();
  // Taking the same peer makes the copy continue peer 1's last change. Both documents then use the
  // same next counter for an op of their own, so neither may import from the other after this.
  ASSERT_TRUE(copy->set_peer_id(1));
  std::vector<std::int64_t> copy_stamped;
  Subscription watch_copy = copy->subscribe_pre_commit([&](const PreCommitPayload& p) {
    copy_stamped.push_back(p.change_meta.timestamp);
    return true;
  });
  ASSERT_TRUE(copy->get_map("m").insert("a", 6));
  CommitOptions o;
  // Lower than the stored 100, so the expected stamp can only come from the history.
  o.timestamp = 0;
  copy->commit_with(o.commit_msg("n"));
  ASSERT_TRUE(m.insert("a", 6));
  d.commit_with(o.commit_msg("n"));
  EXPECT_EQ(copy_stamped, (std::vector<std::int64_t>{100}));
  EXPECT_EQ(stamped.back(), 100);
}

TEST(Commit, TheFirstCommitOfAPeerIsAnnouncedOnce) {
  QuibDoc d = auto_doc(3);
  std::vector<PeerID> seen;
  Subscription sub = d.subscribe_first_commit_from_peer([&](const PeerID& p) {
    seen.push_back(p);
    return true;
  });
  MapHandler m = d.get_map("m");
  ASSERT_TRUE(m.insert("a", 1));
  d.commit();
  ASSERT_TRUE(m.insert("a", 2));
  d.commit();
  // The previous edit is already committed, so the peer changes with no op open. The notice is
  // kept per peer: 3 is announced once for two commits, then 4 once.
  ASSERT_TRUE(d.set_peer_id(4));
  ASSERT_TRUE(m.insert("a", 3));
  d.commit();
  EXPECT_EQ(seen, (std::vector<PeerID>{3, 4}));
}

// A document whose last commit is reported through a local-update
// subscriber that outlives every handle.
struct DropProbe {
  std::shared_ptr<std::vector<std::vector<std::uint8_t>>> blobs = std::make_shared<std::vector<std::vector<std::uint8_t>>>();
  void watch(QuibDoc& d) {
    // The callback holds its own share of the vector instead of a pointer to the probe, so it can
    // still write while the document is being destroyed.
    auto out = blobs;
    d.subscribe_local_update([out](const std::vector<std::uint8_t>& b) {
      out->push_back(b);
      return true;
    }).detach();
  }
};

TEST(DocDrop, TheLastHandleCommitsOnlyInAutoCommitMode) {
  {
    DropProbe probe;
    {
      QuibDoc d = auto_doc(1);
      probe.watch(d);
      ASSERT_TRUE(d.get_map("m").insert("k", 1));
    }
    // No commit was called, so this one blob comes from dropping the handle, and it must be
    // complete enough for another document to import.
    ASSERT_EQ(probe.blobs->size(), 1u);
    QuibDoc other = auto_doc(2);
    ASSERT_TRUE(other.import(probe.blobs->front()));
    EXPECT_EQ(deep(other), map_of({{"m", map_of({{"k", i64(1)}})}}));
  }
  {
    DropProbe probe;
    QuibDoc d = auto_doc(1);
    probe.watch(d);
    ASSERT_TRUE(d.get_map("m").insert("k", 1));
    { QuibDoc second = d; }
    // Dropping a copy while d is still alive is not the last drop: the op stays open and
    // uncommitted.
    EXPECT_TRUE(probe.blobs->empty());
    EXPECT_EQ(open_ops(d), 1u);
  }
  {
    // Without auto-commit the open transaction is not committed.
    DropProbe probe;
    // Captured by reference in a callback that could run while the document is destroyed, so it
    // has to be declared outside the document's scope.
    int pre_commits = 0;
    {
      QuibDoc d = QuibDoc::new_doc();
      probe.watch(d);
      d.subscribe_pre_commit([&](const PreCommitPayload&) {
        ++pre_commits;
        return true;
      }).detach();
      // Moved into the document's own slot below, so that the document itself, not this local,
      // holds an open op when it goes.
      auto txn = d.txn_with_origin("");
      ASSERT_TRUE(txn);
      ASSERT_TRUE(d.get_map("m").insert_with_txn(**txn, "k", i64(1)));
      *doc_inner(d)->txn.lock() = std::move(*txn);
    }
    EXPECT_TRUE(probe.blobs->empty());
    EXPECT_EQ(pre_commits, 0);
  }
}

// The only QuibDoc handle is gone once the lambda returns, yet the handler can still edit and read
// without being given a transaction.
TEST(DocDrop, AHandlerKeepsTheDocumentAlive) {
  MapHandler m = [] {
    QuibDoc d = auto_doc(1);
    return d.get_map("m");
  }();
  ASSERT_TRUE(m.insert("k", 1));
  EXPECT_EQ(m.get_value("k"), i64(1));
}

TEST(TxnStart, ACounterGapIsAnErrorAndLeavesNothingOpen) {
  QuibDoc d = auto_doc(1);
  ASSERT_TRUE(d.get_map("m").insert("k", 1));
  d.commit();
  d.set_detached_editing(true);
  d.commit();
  // A state that no longer shows the peer's own latest op.
  {
    // The guard has a block of its own so that the state is unlocked again before the commit. With
    // empty frontiers the state no longer covers op 0 of peer 1, while the op log still holds it.
    auto state = doc_inner(d)->state.lock();
    (*state)->set_frontiers(Frontiers());
  }
  d.commit();  // renews nothing: the next transaction cannot start
  EXPECT_TRUE(with_txn(d, [](Transaction* t) { return t == nullptr; }));
  auto txn = d.txn_with_origin("");
  ASSERT_FALSE(txn);
  EXPECT_TRUE(txn.error().is<QuibError::ConcurrentOpsWithSamePeerID>());
  {
    auto state = doc_inner(d)->state.lock();
    // A start that fails must not leave the state marked as being in a transaction.
    EXPECT_FALSE((*state)->in_txn());
  }
  auto edit = d.get_map("m").insert("k", 2);
  ASSERT_FALSE(edit);
  // An edit that finds no open transaction reports why none could start, with the same error as
  // the explicit start.
  EXPECT_TRUE(edit.error().is<QuibError::ConcurrentOpsWithSamePeerID>());
}

}  // namespace
}  // namespace quib
