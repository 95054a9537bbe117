/*
 * Checks VersionVector, a map from peer to counter, and its persistent counterpart
 * ImVersionVector. Table cases cover ordering, the wire format and malformed input, while single
 * examples cover diff, merge and text output. A peer without an entry counts as zero throughout
 * comparison and diff. The last test runs random updates against a std::map model and checks that
 * earlier copies keep their contents.
 */
#include <map>
#include <random>

#include <gtest/gtest.h>

#include "engine/version/version.h"
#include "tests/engine/common/hex_bytes.h"

namespace quib {
namespace {

using testing::hex;
using testing::to_hex;
using VV = VersionVector;

TEST(VersionVectorTest, SetMax) {
  VV vv;
  vv.set_max(1, 0);
  // Counters of zero or below create no entry, which is why the vector is still empty here.
  vv.set_max(1, -3);
  EXPECT_TRUE(vv.empty());
  vv.set_max(1, 7);
  vv.set_max(1, 4);
  EXPECT_EQ(vv.get(1), 7);
  vv.set_max(1, 9);
  EXPECT_EQ(vv.get(1), 9);
  EXPECT_EQ(vv.get(2), std::nullopt);
}

TEST(VersionVectorTest, PartialOrder) {
  struct Case {
    VV a, b;
    std::partial_ordering want;
  };
  const Case cases[] = {
      {{}, {}, std::partial_ordering::equivalent},
      {{{1, 3}}, {{1, 3}, {2, 0}}, std::partial_ordering::equivalent},
      {{{1, 3}}, {{2, 2}}, std::partial_ordering::unordered},
      {{{1, 3}}, {{1, 3}, {2, 2}}, std::partial_ordering::less},
      {{{1, 5}, {2, 2}}, {{1, 3}}, std::partial_ordering::greater},
      {{}, {{1, 1}}, std::partial_ordering::less},
      {{{1, 1}}, {}, std::partial_ordering::greater},
      {{}, {{1, 0}}, std::partial_ordering::equivalent},
      {{{1, 2}, {2, 5}}, {{1, 3}, {2, 4}}, std::partial_ordering::unordered},
  };
  // Each peer is compared with a missing one read as 0, so {1: 3} equals {1: 3, 2: 0}. When each
  // side leads on some peer, as with {1: 2, 2: 5} and {1: 3, 2: 4}, the result is unordered.
  for (const auto& c : cases) {
    EXPECT_EQ(c.a.partial_cmp(c.b), c.want) << fmt::format("{:?} vs {:?}", c.a, c.b);
    EXPECT_EQ(c.a == c.b, c.want == std::partial_ordering::equivalent);
    // The persistent form orders the same way.
    EXPECT_EQ(ImVersionVector::from_vv(c.a).partial_cmp(ImVersionVector::from_vv(c.b)), c.want);
  }
}

TEST(VersionVectorTest, Diff) {
  VV left{{1, 5}, {2, 2}}, right{{1, 3}, {3, 4}};
  // Spans are half-open and run from the lagging counter to the leading one. Peer 1 is at 5
  // against 3, giving left_only [3, 5); peers absent on one side start from 0.
  VersionDiff d = left.diff(right);
  EXPECT_EQ(d.left_only.size(), 2u);
  EXPECT_EQ(d.left_only.at(1), CounterSpan(3, 5));
  EXPECT_EQ(d.left_only.at(2), CounterSpan(0, 2));
  EXPECT_EQ(d.right_only.size(), 1u);
  EXPECT_EQ(d.right_only.at(3), CounterSpan(0, 4));
  EXPECT_TRUE(left.diff(left).left_only.empty());
}

TEST(VersionVectorTest, Merge) {
  VV a{{1, 5}, {2, 2}};
  // Merging takes the larger counter per peer: peer 1 keeps 5 over 3, peer 2 rises from 2 to 7,
  // and peer 3 is added.
  a.merge(VV{{1, 3}, {2, 7}, {3, 1}});
  EXPECT_EQ(a, (VV{{1, 5}, {2, 7}, {3, 1}}));
  ImVersionVector im = ImVersionVector::from_vv(VV{{4, 4}, {1, 9}});
  a.merge_im(im);
  EXPECT_EQ(a, (VV{{1, 9}, {2, 7}, {3, 1}, {4, 4}}));
}

TEST(VersionVectorTest, ByteForm) {
  struct Case {
    VV vv;
    const char* bytes;
  };
  const Case cases[] = {
      {{{1, 3}}, "01 01 06"},
      {{}, "00"},
      {{{300, 1}}, "01 AC 02 02"},
      {{{18446744073709551615ull, 1}}, "01 FF FF FF FF FF FF FF FF FF 01 02"},
  };
  // Each case has at most one entry, so the expected bytes don't depend on entry order. Counters
  // are zigzag coded, turning 3 into 06, and peers are plain varints, turning 300 into AC 02.
  for (const auto& c : cases) {
    EXPECT_EQ(to_hex(c.vv.encode()), c.bytes);
    auto back = VV::decode(hex(c.bytes));
    ASSERT_TRUE(back.has_value()) << c.bytes;
    EXPECT_EQ(*back, c.vv);
  }
  // A counter of -1 is the zigzag byte 01.
  std::vector<std::uint8_t> out;
  VV neg;
  // insert stores the negative counter as given, where set_max would ignore it, so the writer has
  // one to encode.
  neg.insert(1, -1);
  serialize_version_vector(neg, out);
  EXPECT_EQ(to_hex(out), "01 01 01");
}

TEST(VersionVectorTest, Reading) {
  struct Case {
    const char* bytes;
    std::optional<VV> want;  // none: failure
    WireError error = WireError::kUnexpectedEnd;
    std::size_t consumed = 0;
  };
  const Case cases[] = {
      {"01 01 06 07", VV{{1, 3}}, {}, 3},           // trailing byte left unread
      {"02 05 02 05 04", VV{{5, 2}}, {}, 5},        // the later entry wins
      {"02 05 04 05 00", VV{}, {}, 5},              // a later 0 drops the peer
      {"02 01 06 02 01", VV{{1, 3}}, {}, 5},        // a stored -1 is dropped
      {"01 07 00", VV{}, {}, 3},                    // a stored 0 is dropped
      {"02 01 06", std::nullopt, WireError::kUnexpectedEnd},
      {"01 01", std::nullopt, WireError::kUnexpectedEnd},
      {"", std::nullopt, WireError::kUnexpectedEnd},
      {"01 FF FF FF FF FF FF FF FF FF 02 02", std::nullopt, WireError::kBadVarint},
      {"01 01 FF FF FF FF 10", std::nullopt, WireError::kBadVarint},
      {"80 80 80 80 10", std::nullopt, WireError::kUnexpectedEnd},  // 2^32 entries claimed
  };
  // Overlong values differ by field: a peer whose tenth byte exceeds 64 bits, or a counter beyond
  // 32 bits, is kBadVarint. The count of 2^32 is itself accepted, and reading fails only when the
  // entries run out.
  for (const auto& c : cases) {
    auto bytes = hex(c.bytes);
    SliceReader reader(bytes);
    auto r = VV::deserialize(reader);
    if (c.want) {
      ASSERT_TRUE(r.has_value()) << c.bytes;
      EXPECT_EQ(*r, *c.want) << c.bytes;
      // Equality treats a zero entry as absent, so only the size can reveal one that was kept.
      EXPECT_EQ(r->size(), c.want->size()) << c.bytes;  // no zero entries kept
      EXPECT_EQ(reader.position(), c.consumed) << c.bytes;
    } else {
      ASSERT_FALSE(r.has_value()) << c.bytes;
      EXPECT_EQ(r.error(), c.error) << c.bytes;
      // decode reports the same error for either wire failure, so the finer reason is available
      // only from deserialize.
      EXPECT_EQ(VV::decode(bytes).error(), QuibError(QuibError::DecodeVersionVectorError{}));
    }
  }
}

TEST(VersionVectorTest, DiffOfReadVectorsHasOnlyAscendingSpans) {
  // A peer sent a non-positive counter; it must not become a descending span.
  auto read = VV::decode(hex("02 01 01 02 06"));  // {1: -1, 2: 3}
  ASSERT_TRUE(read.has_value());
  // The -1 was dropped on reading, so peer 1 starts from 0 and the right side leads by [0, 2).
  VersionDiff d = read->diff(VV{{1, 2}});
  for (const auto& [peer, span] : d.left_only) EXPECT_TRUE(span.is_ascending()) << peer;
  for (const auto& [peer, span] : d.right_only) EXPECT_TRUE(span.is_ascending()) << peer;
  EXPECT_EQ(d.right_only.at(1), CounterSpan(0, 2));
}

TEST(VersionVectorTest, TextForms) {
  EXPECT_EQ(fmt::format("{:?}", VV{}), "VersionVector({})");
  EXPECT_EQ(fmt::format("{:?}", VV{{1, 3}}), "VersionVector({1: 3})");
  // The x form prints both peer and counter in hex.
  EXPECT_EQ(fmt::format("{:x?}", VV{{255, 12}}), "VersionVector({ff: c})");
  EXPECT_EQ(fmt::format("{:?}", ImVersionVector::from_vv(VV{{1, 3}})), "ImVersionVector({1: 3})");
}

// The persistent vector against a std::map model under random operations;
// copies taken along the way must not change when the original does.
TEST(ImVersionVectorTest, MatchesModelAndCopiesStayPut) {
  // A fixed seed makes every run use the same sequence, so a failure can be reproduced.
  std::mt19937_64 rng(7);
  ImVersionVector im;
  std::map<PeerID, Counter> model;
  std::vector<std::pair<ImVersionVector, std::map<PeerID, Counter>>> snapshots;
  for (int step = 0; step < 4000; ++step) {
    // Few distinct peers at first, so entries are overwritten; then many.
    PeerID peer = step < 1000 ? rng() % 50 : rng();
    Counter c = static_cast<Counter>(rng() % 1000);
    if (rng() % 2) {
      im.insert(peer, c);
      model[peer] = c;
    } else {
      im.set_max(peer, c);
      // Mirrors set_max: only a positive counter above the stored one counts. The insert branch
      // does store 0, and the size check relies on the model keeping such entries too.
      if (c > 0 && (!model.contains(peer) || c > model[peer])) model[peer] = c;
    }
    // Taken after the step's update, at steps 0, 500 and so on up to 3500, giving eight pairs to
    // recheck at the end.
    if (step % 500 == 0) snapshots.emplace_back(im, model);
  }
  // Lookups prove that each model entry is present; the for_each pass proves that iteration yields
  // the same set with nothing extra. A failed ASSERT leaves only this lambda, so later snapshots
  // are still checked.
  auto check = [](const ImVersionVector& v, const std::map<PeerID, Counter>& m) {
    ASSERT_EQ(v.size(), m.size());
    for (const auto& [p, c] : m) ASSERT_EQ(v.get(p), c);
    std::map<PeerID, Counter> seen;
    v.for_each([&](PeerID p, Counter c) { seen[p] = c; });
    ASSERT_EQ(seen, m);
  };
  check(im, model);
  for (const auto& [snap, m] : snapshots) check(snap, m);
  EXPECT_EQ(im.get(12345678901ull), std::nullopt);

  ImVersionVector other;
  // Random counters stay below 1000, so 100000 must win for peer 1 whatever the run stored.
  other.insert(1, 100000);
  other.insert(999, 3);
  ImVersionVector merged = im;
  merged.merge(other);
  EXPECT_EQ(merged.get(1), 100000);
  EXPECT_EQ(merged.get(999), std::max<Counter>(3, im.end_of(999)));
  // The merge went into a copy, so im must still agree with the model.
  EXPECT_EQ(im.get(1), model.contains(1) ? std::optional<Counter>(model[1]) : std::nullopt);
}

}  // namespace
}  // namespace quib
