// Moving a document to earlier versions and back: the states it passes
// through, the detached flag, the events subscribers see, and the refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "tests/engine/doc/doc_fixtures.h"
#include "tests/engine/doc/random_edits.h"

namespace quib {
namespace {

struct Version {
  Frontiers frontiers;
  VersionVector vv;
};

Version version_of(const QuibDoc& d) { return Version{d.oplog_frontiers(), d.oplog_vv()}; }

void set(QuibDoc& d, std::string_view key, std::int64_t v) {
  ASSERT_TRUE(d.get_map("m").insert(key, v));
  d.commit();
}

// Three versions of one key and a key that only the last one has:
// v0 {k: 1}, v1 {k: 2, j: 5}, v2 {k: 3, j: 5, x: 9}.
struct ThreeVersions {
  QuibDoc d = auto_doc(1);
  Version v[3];
  ThreeVersions() {
    set(d, "k", 1);
    v[0] = version_of(d);
    set(d, "k", 2);
    set(d, "j", 5);
    v[1] = version_of(d);
    set(d, "k", 3);
    set(d, "x", 9);
    v[2] = version_of(d);
  }
};

TEST(Checkout, StateFlagAndTransactionsFollowTheVersion) {
  ThreeVersions t;
  QuibDoc& d = t.d;

  // Checking out the version the state shows changes nothing.
  ASSERT_TRUE(d.checkout(t.v[2].frontiers));
  EXPECT_FALSE(d.is_detached());
  EXPECT_TRUE(d.can_edit());

  ASSERT_TRUE(d.checkout(t.v[0].frontiers));
  EXPECT_TRUE(d.is_detached());
  EXPECT_EQ(deep(d), map_of({{"m", map_of({{"k", i64(1)}})}}));
  EXPECT_EQ(d.state_frontiers(), t.v[0].frontiers);
  // Detached: no transaction, edits refused.
  EXPECT_FALSE(d.can_edit());
  EXPECT_FALSE(d.txn_with_origin(""));
  EXPECT_FALSE(d.get_map("m").insert("k", 7));

  // The own version again: still detached.
  ASSERT_TRUE(d.checkout(t.v[0].frontiers));
  EXPECT_TRUE(d.is_detached());

  // The latest version through checkout stays detached; only
  // checkout_to_latest attaches.
  ASSERT_TRUE(d.checkout(t.v[2].frontiers));
  EXPECT_TRUE(d.is_detached());
  EXPECT_EQ(deep(d), map_of({{"m", map_of({{"k", i64(3)}, {"j", i64(5)}, {"x", i64(9)}})}}));
  ASSERT_TRUE(d.checkout(t.v[1].frontiers));
  ASSERT_TRUE(d.checkout_to_latest());
  EXPECT_FALSE(d.is_detached());
  EXPECT_EQ(deep(d), map_of({{"m", map_of({{"k", i64(3)}, {"j", i64(5)}, {"x", i64(9)}})}}));
  ASSERT_TRUE(d.get_map("m").insert("k", 4));
  d.commit();
  EXPECT_EQ(d.oplog_vv().end_of(1), 6);
}

// An edit at an older version of the peer's own history cannot take the
// peer's next counter (its later ops are not below it): every checkout and
// the return to the latest version take a fresh peer.
TEST(Checkout, DetachedEditingRenewsThePeerOnEveryMove) {
  ThreeVersions t;
  t.d.set_detached_editing(true);
  ASSERT_TRUE(t.d.checkout(t.v[0].frontiers));
  EXPECT_TRUE(t.d.can_edit());
  const PeerID detached = t.d.peer_id();
  EXPECT_NE(detached, 1u);
  ASSERT_TRUE(t.d.get_map("m").insert("k", 7));
  t.d.commit();
  EXPECT_EQ(deep(t.d), map_of({{"m", map_of({{"k", i64(7)}})}}));
  EXPECT_EQ(t.d.state_frontiers(), Frontiers(ID(detached, 0)));
  EXPECT_EQ(t.d.oplog_vv().end_of(1), t.v[2].vv.end_of(1));

  ASSERT_TRUE(t.d.checkout(t.v[1].frontiers));
  EXPECT_NE(t.d.peer_id(), detached);
  ASSERT_TRUE(t.d.get_map("m").insert("j", 6));
  t.d.commit();
  EXPECT_EQ(deep(t.d), map_of({{"m", map_of({{"k", i64(2)}, {"j", i64(6)}})}}));

  ASSERT_TRUE(t.d.checkout_to_latest());
  EXPECT_NE(t.d.peer_id(), 1u);
  EXPECT_EQ(t.d.oplog_frontiers().size(), 3u);
}

TEST(Checkout, ImportsIntoADetachedDocumentOnlyReachItsOpLog) {
  ThreeVersions t;
  QuibDoc other = auto_doc(2);
  ASSERT_TRUE(other.import(*t.d.export_blob(ExportMode::snapshot())));
  set(other, "y", 1);

  ASSERT_TRUE(t.d.checkout(t.v[0].frontiers));
  ASSERT_TRUE(t.d.import(*other.export_blob(ExportMode::updates(t.d.oplog_vv()))));
  EXPECT_EQ(deep(t.d), map_of({{"m", map_of({{"k", i64(1)}})}}));
  EXPECT_EQ(t.d.oplog_vv().end_of(2), 1);
  ASSERT_TRUE(t.d.checkout_to_latest());
  EXPECT_EQ(deep(t.d), deep(other));
}

TEST(Checkout, Refusals) {
  ThreeVersions t;
  QuibDoc& d = t.d;
  ASSERT_TRUE(d.checkout(t.v[1].frontiers));
  struct Case {
    const char* name;
    Frontiers target;
    QuibError expected;
  };
  const Case cases[] = {
      // The peer's end in the version vector is one past its last op.
      {"counter at the peer's end", Frontiers(ID(1, 5)), QuibError::FrontiersNotFound{ID(1, 5)}},
      {"unknown peer", Frontiers(ID(7, 0)), QuibError::FrontiersNotFound{ID(7, 0)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = d.checkout(c.target);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.expected);
    EXPECT_TRUE(d.is_detached());
    EXPECT_EQ(d.state_frontiers(), t.v[1].frontiers);
  }
}

TEST(Checkout, ShrinkingKeepsTheDescendantAlone) {
  ThreeVersions t;
  Frontiers with_ancestor = Frontiers::from_ids({ID(1, 0), ID(1, 2)});
  ASSERT_TRUE(t.d.checkout(with_ancestor));
  EXPECT_EQ(t.d.state_frontiers(), t.v[1].frontiers);
  EXPECT_EQ(deep(t.d), map_of({{"m", map_of({{"k", i64(2)}, {"j", i64(5)}})}}));
}

TEST(Checkout, WithoutTheSlotTheProcessStops) {
  ThreeVersions t;
  EXPECT_DEATH((void)checkout_without_emitting(t.d, t.v[0].frontiers, false), "self.txn.is_locked");
}

// Each checkout's diff replaces what an earlier one in the same event wrote:
// going back to v1 and then to v0 writes older entries and removes keys.
TEST(Checkout, SuccessiveCheckoutsComposeToTheLaterVersion) {
  ThreeVersions t;
  QuibDoc& d = t.d;
  std::vector<DiffEvent> seen;
  Subscription sub = d.subscribe_root([&](const DiffEventView& e) { seen.push_back(*e.document_event); });

  auto map_event = [&](const DiffEvent& e) {
    EXPECT_EQ(e.trigger, TriggerKind::Checkout);
    EXPECT_EQ(e.origin.as_str(), "checkout");
    EXPECT_EQ(e.diffs.size(), 1u);
    const ResolvedMapDelta* m = resolved_map_delta_of(e.diffs.at(0).diff);
    EXPECT_NE(m, nullptr);
    std::map<std::string, std::optional<QuibValue>> out;
    for (const auto& [key, entry] : m->updated) {
      const QuibValue* plain = entry.value ? entry.value->as_value() : nullptr;
      out[std::string(key.as_str())] = plain ? std::optional<QuibValue>(*plain) : std::nullopt;
    }
    return out;
  };

  // One event per call when each checkout emits.
  ASSERT_TRUE(d.checkout(t.v[1].frontiers));
  ASSERT_TRUE(d.checkout(t.v[0].frontiers));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(map_event(seen[0]), (std::map<std::string, std::optional<QuibValue>>{{"k", i64(2)}, {"x", std::nullopt}}));
  EXPECT_EQ(map_event(seen[1]), (std::map<std::string, std::optional<QuibValue>>{{"k", i64(1)}, {"j", std::nullopt}}));

  // Two checkouts recorded before one delivery become one event from the
  // first version to the last.
  ASSERT_TRUE(d.checkout_to_latest());
  seen.clear();
  {
    auto [options, slot] = commit_internal(d, CommitOptions{}, true);
    ASSERT_TRUE(checkout_without_emitting(d, t.v[1].frontiers, false));
    ASSERT_TRUE(checkout_without_emitting(d, t.v[0].frontiers, false));
    d.emit_events();
  }
  renew_txn_if_auto_commit(d, std::nullopt);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].from, t.v[2].frontiers);
  EXPECT_EQ(seen[0].to, t.v[0].frontiers);
  EXPECT_EQ(map_event(seen[0]), (std::map<std::string, std::optional<QuibValue>>{
                                    {"k", i64(1)}, {"j", std::nullopt}, {"x", std::nullopt}}));
}

// ---- Random histories of every kind ----

using namespace random_edits;

// A fresh document that imported only the changes inside `vv`.
QuibDoc fresh_doc_at(QuibDoc& source, const VersionVector& vv) {
  std::vector<IdSpan> spans;
  for (auto [peer, end] : vv) spans.emplace_back(peer, 0, end);
  auto blob = source.export_blob(ExportMode::UpdatesInRange{spans});
  EXPECT_TRUE(blob) << blob.error().message();
  QuibDoc fresh = auto_doc(99);
  fresh.set_hide_empty_root_containers(true);
  if (blob) {
    auto status = fresh.import(*blob);
    EXPECT_TRUE(status) << status.error().message();
  }
  return fresh;
}

struct KindCase {
  const char* name;
  void (*edit)(QuibDoc&, std::mt19937&);
};

void PrintTo(const KindCase& c, std::ostream* out) { *out << c.name; }

class RandomHistory : public ::testing::TestWithParam<KindCase> {};

// Three peers edit one kind of container (one or two edits per change) and
// sync now and then. Every version any of them saw is checked out in the
// order they were seen, backwards, and shuffled, and compared with a
// document that imported only the changes up to it; now and then a snapshot
// at that version, loaded, must show the same.
TEST_P(RandomHistory, CheckoutEqualsADocumentThatImportedTheChangesUpToTheVersion) {
  for (std::uint32_t seed = 1; seed <= 8; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    std::vector<QuibDoc> docs;
    for (PeerID p = 1; p <= 3; ++p) docs.push_back(auto_doc(p));
    std::vector<Version> versions;
    for (int step = 0; step < 60; ++step) {
      QuibDoc& d = docs[rng() % docs.size()];
      if (rng() % 5 == 0) {
        QuibDoc& from = docs[rng() % docs.size()];
        if (&from != &d) {
          auto status = d.import(*from.export_blob(ExportMode::updates(d.oplog_vv())));
          ASSERT_TRUE(status) << status.error().message();
        }
      } else {
        for (std::uint32_t n = 1 + rng() % 2; n > 0; --n) ASSERT_NO_FATAL_FAILURE(GetParam().edit(d, rng));
        d.commit();
      }
      versions.push_back(version_of(d));
    }
    QuibDoc& all = docs[0];
    // A root that a checkout emptied is still there; one that was never
    // written is not: compare contents only.
    all.set_hide_empty_root_containers(true);
    for (std::size_t i = 1; i < docs.size(); ++i) ASSERT_TRUE(all.import(*docs[i].export_blob(ExportMode::snapshot())));
    const Seen latest = seen_in(all);

    std::vector<std::pair<Version, Seen>> expected;
    for (const Version& v : versions) expected.emplace_back(v, seen_in(fresh_doc_at(all, v.vv)));
    std::vector<std::size_t> order(expected.size());
    std::iota(order.begin(), order.end(), 0);
    std::vector<std::size_t> visits = order;
    visits.insert(visits.end(), order.rbegin(), order.rend());
    std::shuffle(order.begin(), order.end(), rng);
    visits.insert(visits.end(), order.begin(), order.end());

    for (std::size_t n = 0; n < visits.size(); ++n) {
      const auto& [v, want] = expected[visits[n]];
      ASSERT_TRUE(all.checkout(v.frontiers));
      const Seen got = seen_in(all);
      ASSERT_EQ(got, want) << debug_string(v.frontiers);
      if (n % 7 != 0) continue;
      auto blob = all.export_blob(ExportMode::SnapshotAt{v.frontiers});
      ASSERT_TRUE(blob) << blob.error().message();
      auto loaded = QuibDoc::from_snapshot(*blob);
      ASSERT_TRUE(loaded) << loaded.error().message();
      loaded->set_hide_empty_root_containers(true);
      ASSERT_EQ(seen_in(*loaded), want) << "snapshot at " << debug_string(v.frontiers);
      ASSERT_EQ(all.state_frontiers(), v.frontiers);
    }
    ASSERT_TRUE(all.checkout_to_latest());
    EXPECT_EQ(seen_in(all), latest);

    // A document loaded from a snapshot reads its history lazily, block by
    // block; it shows the same versions.
    auto snapshot = all.export_blob(ExportMode::snapshot());
    ASSERT_TRUE(snapshot) << snapshot.error().message();
    auto loaded = QuibDoc::from_snapshot(*snapshot);
    ASSERT_TRUE(loaded) << loaded.error().message();
    loaded->set_hide_empty_root_containers(true);
    for (std::size_t i : order) {
      const auto& [v, want] = expected[i];
      ASSERT_TRUE(loaded->checkout(v.frontiers));
      ASSERT_EQ(seen_in(*loaded), want) << "loaded, at " << debug_string(v.frontiers);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(EveryKind, RandomHistory,
                         ::testing::Values(KindCase{"Map", edit_map}, KindCase{"List", edit_list},
                                           KindCase{"MovableList", edit_movable_list}, KindCase{"Text", edit_text},
                                           KindCase{"Tree", edit_tree},
                                           KindCase{"EveryKindInOneDocument", edit_any}),
                         [](const ::testing::TestParamInfo<KindCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quib
