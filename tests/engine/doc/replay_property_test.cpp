// Randomized properties over concurrent sessions, from fixed seeds: every
// document equals a fresh replay of its own history, in every export mode;
// and a corrupted blob that import accepts (bits flipped, checksum
// resealed, as a hostile peer sends it) leaves a document that still does.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tests/engine/doc/doc_fixtures.h"
#include "tests/engine/doc/random_edits.h"
#include "tests/engine/doc/replay_check.h"

namespace quib {
namespace {

using Bytes = std::vector<std::uint8_t>;
using replay_check::expect_replays;
using replay_check::json_of;

constexpr int kPeers = 3;

struct Session {
  explicit Session(std::uint32_t seed) : rng(seed) {
    for (int i = 0; i < kPeers; ++i) docs.push_back(auto_doc(static_cast<PeerID>(100 + i)));
  }

  void edit(int who) {
    const int n = 1 + static_cast<int>(rng() % 3);
    for (int k = 0; k < n; ++k) random_edits::edit_any(docs[who], rng);
    docs[who].commit();
  }

  // `to` takes what `from` has, as updates since its version or as a whole
  // snapshot.
  void sync(int from, int to) {
    QuibDoc& src = docs[from];
    QuibDoc& dst = docs[to];
    const bool whole = rng() % 4 == 0;
    auto blob = whole ? src.export_blob(ExportMode::snapshot()) : src.export_blob(ExportMode::Updates{dst.oplog_vv()});
    ASSERT_TRUE(blob) << blob.error().message();
    auto r = dst.import(*blob);
    ASSERT_TRUE(r) << r.error().message();
  }

  // A few rounds of edits and syncs between random pairs.
  void run(int rounds) {
    for (int round = 0; round < rounds && !testing::Test::HasFatalFailure(); ++round) {
      const int who = static_cast<int>(rng() % kPeers);
      if (rng() % 3 == 0) {
        const int other = static_cast<int>((who + 1 + rng() % (kPeers - 1)) % kPeers);
        sync(who, other);
      } else {
        edit(who);
      }
    }
  }

  std::mt19937 rng;
  std::vector<QuibDoc> docs;
};

// Every export mode of `d` at its latest version loads to the value it shows.
void expect_every_mode_loads(QuibDoc& d) {
  const std::string value = json_of(d);
  const Frontiers at = d.oplog_frontiers();
  const ExportMode modes[] = {ExportMode::snapshot(), ExportMode::Updates{VersionVector()},
                              ExportMode::ShallowSnapshot{at}, ExportMode::StateOnly{std::nullopt},
                              ExportMode::SnapshotAt{at}};
  const char* const names[] = {"Snapshot", "Updates", "ShallowSnapshot", "StateOnly", "SnapshotAt"};
  for (std::size_t i = 0; i < std::size(modes); ++i) {
    SCOPED_TRACE(names[i]);
    auto blob = d.export_blob(modes[i]);
    ASSERT_TRUE(blob) << blob.error().message();
    QuibDoc fresh = QuibDoc::new_doc();
    auto r = fresh.import(*blob);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(json_of(fresh), value);
  }
}

TEST(ReplayProperty, RandomConcurrentSessionsEqualAReplayOfTheirHistory) {
  for (std::uint32_t seed = 1; seed <= 80; ++seed) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    Session s(seed);
    s.run(40);
    ASSERT_FALSE(testing::Test::HasFatalFailure());
    for (QuibDoc& d : s.docs) {
      if (!expect_replays(d)) return;
      expect_every_mode_loads(d);
      if (testing::Test::HasFailure()) return;
    }
    // Once every peer has everything, they all show one value.
    for (int from = 0; from < kPeers; ++from)
      for (int to = 0; to < kPeers; ++to)
        if (from != to) s.sync(from, to);
    for (QuibDoc& d : s.docs) EXPECT_EQ(json_of(d), json_of(s.docs[0]));
    if (testing::Test::HasFailure()) return;
  }
}

// One corruption of `blob`: flipped bits anywhere in the body, or one bit of
// one copy of a peer id (a renamed peer), then the checksum resealed.
Bytes corrupted(const Bytes& blob, const std::vector<PeerID>& peers, std::mt19937& rng) {
  Bytes out = blob;
  const std::size_t body = out.size() - kBlobHeaderSize;
  if (rng() % 3 == 0) {
    std::vector<std::size_t> places;
    for (std::size_t i = kBlobHeaderSize; i + 8 <= out.size(); ++i)
      for (PeerID p : peers)
        if (std::memcmp(&out[i], &p, 8) == 0) places.push_back(i);
    if (!places.empty()) {
      const std::size_t at = places[rng() % places.size()];
      out[at + rng() % 8] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
      replay_check::reseal(out);
      return out;
    }
  }
  const int flips = 1 + static_cast<int>(rng() % 2);
  for (int k = 0; k < flips; ++k)
    out[kBlobHeaderSize + rng() % body] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
  replay_check::reseal(out);
  return out;
}

TEST(ReplayProperty, CorruptedBlobsThatImportAcceptsLeaveAReplayableDocument) {
  int accepted = 0;
  for (std::uint32_t seed = 1; seed <= 50; ++seed) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    Session s(seed * 7919);
    s.run(16);
    ASSERT_FALSE(testing::Test::HasFatalFailure());
    // What peer 0 lacks of peer 1, and peer 0 as a snapshot to start from.
    auto good = s.docs[1].export_blob(ExportMode::Updates{s.docs[0].oplog_vv()});
    ASSERT_TRUE(good) << good.error().message();
    if (good->size() <= kBlobHeaderSize) continue;
    auto base = s.docs[0].export_blob(ExportMode::snapshot());
    ASSERT_TRUE(base) << base.error().message();
    const std::string before = json_of(s.docs[0]);
    const std::vector<PeerID> peers{100, 101, 102};
    for (int trial = 0; trial < 80; ++trial) {
      const Bytes blob = corrupted(*good, peers, s.rng);
      auto copy = QuibDoc::from_snapshot(*base);
      ASSERT_TRUE(copy) << copy.error().message();
      auto r = copy->import(blob);
      SCOPED_TRACE(testing::Message() << "trial " << trial);
      if (!r) {
        // Refused: the document is as it was, unless the blob's changes
        // were taken up to the damage and the rest kept waiting.
        if (copy->oplog_vv() == s.docs[0].oplog_vv()) EXPECT_EQ(json_of(*copy), before);
      } else {
        ++accepted;
      }
      if (!expect_replays(*copy)) return;
    }
  }
  EXPECT_GT(accepted, 0);
}

}  // namespace
}  // namespace quib
