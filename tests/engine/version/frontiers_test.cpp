/*
 * Checks Frontiers as a set of IDs holding one counter per peer, from construction through push
 * and remove to the byte and text forms. Equality depends on the IDs held, not on whether the
 * value is in single or map form. Encoded bytes are compared exactly and then read back.
 */
#include <gtest/gtest.h>

#include "engine/version/version.h"
#include "tests/engine/common/hex_bytes.h"

namespace quib {
namespace {

using testing::hex;
using testing::to_hex;

TEST(FrontiersTest, FromIds) {
  Frontiers empty = Frontiers::from_ids(std::vector<ID>{});
  EXPECT_TRUE(empty.empty());
  Frontiers one = Frontiers::from_ids({ID(1, 5)});
  EXPECT_FALSE(one.is_map_form());
  EXPECT_EQ(one.as_single(), ID(1, 5));
  // For a repeated peer the larger counter wins, so 5 replaces 3 and one entry is left.
  Frontiers same_peer = Frontiers::from_ids({ID(1, 5), ID(1, 3)});
  EXPECT_TRUE(same_peer.is_map_form());  // not normalised back
  EXPECT_EQ(same_peer.size(), 1u);
  EXPECT_EQ(same_peer.as_single(), ID(1, 5));
  Frontiers two = Frontiers::from_ids({ID(1, 5), ID(2, 3)});
  EXPECT_EQ(two.size(), 2u);
  EXPECT_TRUE(two.contains(ID(1, 5)));
  EXPECT_TRUE(two.contains(ID(2, 3)));
  EXPECT_FALSE(two.contains(ID(2, 2)));
}

TEST(FrontiersTest, EqualityIsAsSets) {
  EXPECT_EQ(Frontiers(ID(1, 5)), Frontiers::from_ids({ID(1, 5), ID(1, 3)}));
  EXPECT_EQ(Frontiers::from_ids({ID(1, 5), ID(2, 3)}), Frontiers::from_ids({ID(2, 3), ID(1, 5)}));
  EXPECT_NE(Frontiers(ID(1, 5)), Frontiers(ID(1, 4)));
  EXPECT_NE(Frontiers(), Frontiers(ID(1, 5)));
  EXPECT_EQ(Frontiers(), Frontiers::from_ids(std::vector<ID>{}));
}

TEST(FrontiersTest, PushRemoveAndSharing) {
  Frontiers f;
  f.push(ID(1, 2));
  f.push(ID(1, 1));  // smaller: ignored
  EXPECT_EQ(f, Frontiers(ID(1, 2)));
  f.push(ID(2, 0));
  // Copying shares the map; the next push must detach f, or copy would also grow to three IDs.
  Frontiers copy = f;
  EXPECT_TRUE(copy.shares_map_with(f));
  f.push(ID(3, 9));
  EXPECT_EQ(copy.size(), 2u);  // the shared map was copied before the change
  EXPECT_EQ(f.size(), 3u);
  f.remove(ID(3, 8));  // other counter: nothing
  EXPECT_EQ(f.size(), 3u);
  f.remove(ID(3, 9));
  EXPECT_EQ(f, copy);
}

TEST(FrontiersTest, ByteForm) {
  struct Case {
    Frontiers f;
    const char* bytes;
  };
  const Case cases[] = {
      {Frontiers(), "00"},
      {Frontiers(ID(1, 5)), "01 01 0A"},
      {Frontiers::from_ids({ID(2, 3), ID(1, 5)}), "02 01 0A 02 06"},
      {Frontiers::from_ids({ID(1, -1), ID(300, 0)}), "02 01 01 AC 02 00"},
  };
  // The layout is a count, then peer varint and zigzag counter for each ID, in ascending peer
  // order. {2: 3, 1: 5} thus gives 02, 01 0A, 02 06, whatever the input order.
  for (const auto& c : cases) {
    EXPECT_EQ(to_hex(c.f.encode()), c.bytes);
    auto bytes = hex(c.bytes);
    SliceReader reader(bytes);
    auto back = Frontiers::deserialize(reader);
    ASSERT_TRUE(back.has_value()) << c.bytes;
    EXPECT_EQ(*back, c.f);
  }
  // These fail for a missing count, for two IDs claimed with one present, and for a counter varint
  // whose fifth byte sets bit 32.
  for (const char* bad : {"", "02 01 0A", "01 01 FF FF FF FF 10"}) {
    auto bytes = hex(bad);
    SliceReader reader(bytes);
    EXPECT_FALSE(Frontiers::deserialize(reader).has_value()) << bad;
  }
}

TEST(FrontiersTest, TextForm) {
  EXPECT_EQ(fmt::format("{:?}", Frontiers()), "Frontiers([])");
  // The text puts the counter before the peer, the reverse of the constructor's argument order.
  EXPECT_EQ(fmt::format("{:?}", Frontiers(ID(7, 3))), "Frontiers([3@7])");
}

}  // namespace
}  // namespace quib
