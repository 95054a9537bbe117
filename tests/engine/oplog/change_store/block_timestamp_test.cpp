// Timestamps at the edge of what a stored block holds: the encoder refuses
// what the decoder would refuse, with an error value, so that no block is
// written that no document reads back.
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/oplog/change_store/block_encode.h"
#include "engine/oplog/change_store/block_meta_encode.h"
#include "tests/engine/oplog/change_store/fixture.h"

namespace quib {
namespace {

using namespace quib::testing;

TEST(BlockTimestamps, TheEncoderTakesWhatTheDecoderTakesAndRefusesTheRest) {
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::vector<std::int64_t> stamps;  // one change each, in one block
    bool encodes;
  };
  const std::vector<Case> cases = {
      {{-kMaxTimestampMagnitude, kMaxTimestampMagnitude}, true},
      {{kMaxTimestampMagnitude, -kMaxTimestampMagnitude, kMaxTimestampMagnitude}, true},
      {{kMaxTimestampMagnitude + 1}, false},
      {{-kMaxTimestampMagnitude - 1}, false},
      {{std::int64_t{1} << 61}, false},
      {{0, std::int64_t{1} << 61}, false},
      {{kMin}, false},
      {{kMax}, false},
      {{kMin, kMax}, false},  // the delta alone does not fit in 64 bits
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.stamps));
    SharedArena a;
    ContainerIdx m = root(a, "tasks", ContainerType::Map);
    std::vector<Change> cs;
    for (std::size_t i = 0; i < c.stamps.size(); ++i) {
      const auto n = static_cast<Counter>(i);
      cs.push_back(change(1, n, static_cast<Lamport>(n), c.stamps[i], i == 0 ? Frontiers() : Frontiers(ID(1, n - 1)),
                          {map_set(m, n, "k", QuibValue::from_i64(static_cast<std::int64_t>(i)))}));
    }
    IndexRegister<PeerID> peers;
    peers.register_value(1);
    EXPECT_EQ(ChangeBlockMeta::encode(cs, peers).has_value(), c.encodes);
    auto bytes = encode_block(cs, a);
    ASSERT_EQ(bytes.has_value(), c.encodes);
    if (!bytes) continue;
    SharedArena fresh;
    auto decoded = decode_block(*bytes, fresh, nullptr);
    ASSERT_TRUE(decoded) << decoded.error().message();
    ASSERT_EQ(decoded->size(), c.stamps.size());
    for (std::size_t i = 0; i < c.stamps.size(); ++i) EXPECT_EQ((*decoded)[i].timestamp, c.stamps[i]);
  }
}

}  // namespace
}  // namespace quib
