/*
 * Covers two steps that shrink encoded data: IndexRegister replaces a repeated value with the
 * index of its first registration, and PositionArena stores each position as the length of the
 * prefix it shares with the one before, plus the rest. Indexes follow the order of registration,
 * and a position can be rebuilt only after its predecessor, so both depend on order.
 */
#include <gtest/gtest.h>

#include "engine/common/container_id.h"
#include "engine/common/internal_string.h"
#include "engine/encoding/index_register.h"
#include "engine/encoding/position_arena.h"

namespace quib {
namespace {

TEST(IndexRegister, IndexesByFirstRegistration) {
  IndexRegister<PeerID> peers;
  EXPECT_EQ(peers.register_value(10), 0u);
  EXPECT_EQ(peers.register_value(20), 1u);
  EXPECT_EQ(peers.register_value(10), 0u);
  EXPECT_EQ(peers.items(), (std::vector<PeerID>{10, 20}));
  // take_items is called on an rvalue and hands over the list, so it comes last; the order is that
  // of the indexes given out above.
  EXPECT_EQ(std::move(peers).take_items(), (std::vector<PeerID>{10, 20}));
}

TEST(IndexRegister, EqualityIsByContent) {
  std::string long_name(40, 'n');
  IndexRegister<InternalString> keys;
  EXPECT_EQ(keys.register_value(InternalString(long_name)), 0u);
  // The second name is built from a separate buffer and must still get the index of the first.
  EXPECT_EQ(keys.register_value(InternalString(std::string(long_name))), 0u);
  EXPECT_EQ(keys.register_value(InternalString("x")), 1u);

  IndexRegister<ContainerID> ids;
  EXPECT_EQ(ids.register_value(ContainerID::new_root(long_name, ContainerType::Map)), 0u);
  EXPECT_EQ(ids.register_value(ContainerID::new_root(long_name, ContainerType::Map)), 0u);
  // The same name with another type is a different container and gets the next index.
  EXPECT_EQ(ids.register_value(ContainerID::new_root(long_name, ContainerType::List)), 1u);
  EXPECT_EQ(ids.register_value(ContainerID::new_normal(ID(1, 2), ContainerType::Map)), 2u);
  EXPECT_EQ(ids.register_value(ContainerID::new_normal(ID(1, 2), ContainerType::Map)), 2u);

  IndexRegister<FractionalIndex> positions;
  EXPECT_EQ(positions.register_value(FractionalIndex::from_vec({0x80, 0x10})), 0u);
  EXPECT_EQ(positions.register_value(FractionalIndex::from_vec({0x80, 0x10})), 0u);
  EXPECT_EQ(positions.register_value(FractionalIndex::from_vec({0x80})), 1u);
}

TEST(PositionArena, PrefixSharingRoundTrip) {
  using Bytes = std::vector<std::uint8_t>;
  struct Case {
    std::vector<Bytes> positions;
    // Expected shared length and suffix for each position: after 80, the position 80 10 shares one
    // byte and keeps 10, while 81 shares none. A repeat shares everything and has an empty suffix.
    std::vector<std::pair<std::uint64_t, Bytes>> rows;
  } cases[] = {
      {{{0x80}, {0x80, 0x10}, {0x81}}, {{0, {0x80}}, {1, {0x10}}, {0, {0x81}}}},
      {{{0x80, 0x10}, {0x80, 0x10}}, {{0, {0x80, 0x10}}, {2, {}}}},        // equal to its predecessor
      {{{0x80, 0x10, 0x20}, {0x80, 0x10}}, {{0, {0x80, 0x10, 0x20}}, {2, {}}}},  // a prefix of it
      {{}, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::span<const std::uint8_t>> views(c.positions.begin(), c.positions.end());
    auto rows = PositionArena::encode_positions(views);
    ASSERT_EQ(rows.size(), c.rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(rows[i].shared_prefix_len, c.rows[i].first);
      EXPECT_EQ(Bytes(rows[i].suffix.begin(), rows[i].suffix.end()), c.rows[i].second);
    }
    auto bytes = PositionArena::encode(rows);
    auto decoded = PositionArena::decode(bytes);
    ASSERT_TRUE(decoded.has_value());
    auto positions = PositionArena::decode_positions(*decoded);
    ASSERT_TRUE(positions.has_value());
    EXPECT_EQ(*positions, c.positions);
  }
}

TEST(PositionArena, MalformedInputIsAnError) {
  std::vector<std::uint8_t> suffix = {1};
  std::vector<PositionRow> rows = {{0, suffix}, {3, suffix}};  // shares 3 of a 1-byte position
  EXPECT_FALSE(PositionArena::decode_positions(rows).has_value());
  // The braces give a one-byte vector holding 0, a field count of zero, not an empty vector; the
  // next holds field count 1 and column count 1.
  EXPECT_FALSE(PositionArena::decode(std::vector<std::uint8_t>{0}).has_value());
  EXPECT_FALSE(PositionArena::decode(std::vector<std::uint8_t>{1, 1}).has_value());
}

}  // namespace
}  // namespace quib
