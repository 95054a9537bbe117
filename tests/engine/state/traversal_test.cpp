// The traversal steps over a container store and over grouped diffs, with a
// container of a kind this engine does not know among them.
#include <gtest/gtest.h>

#include <unordered_map>

#include "engine/state/app_state.h"
#include "engine/state/traversal.h"
#include "tests/engine/common/hex_bytes.h"

namespace quib {
namespace {

struct Store {
  SharedArena arena;
  InnerStore<StateStoreTraits> store{arena, StateConfig{}};
  ContainerIdx map = arena.register_container(ContainerID::new_root("m", ContainerType::Map));
  ContainerIdx unknown = arena.register_container(ContainerID::new_root("u", ContainerType::unknown(9)));

  Store() {
    // A stored map with key "a", and an entry of kind 9 that a newer engine wrote.
    auto m = ContainerWrapper::new_from_bytes(SharedBytes(testing::hex("00 01 00  01 01 61 00  00  01 07 00 00 00 00 00 00 00  00 03")));
    auto u = ContainerWrapper::new_from_bytes(SharedBytes(testing::hex("09 01 00 DE AD")));
    EXPECT_TRUE(m && u);
    store.loaded().emplace(map, std::move(*m));
    store.loaded().emplace(unknown, std::move(*u));
  }
};

TEST(Traversal, FullStateEntriesDecodeEveryLoadedContainer) {
  Store s;
  auto entries = full_state_diff_entries(s.store, s.arena);
  ASSERT_TRUE(entries) << entries.error().message();
  ASSERT_EQ(entries->size(), 2u);
  for (const ContainerDiff& d : *entries) {
    SCOPED_TRACE(d.idx.to_u32());
    EXPECT_FALSE(d.is_new);
    EXPECT_EQ(d.diff_mode, DiffCalcMode::Checkout);
    const EventDiff* event = d.diff.as_external();
    ASSERT_NE(event, nullptr);
    if (d.idx == s.map) {
      EXPECT_EQ(resolved_map_delta_of(*event)->updated.at(InternalString("a")).idlp, IdLp(7, 3));
    } else {
      EXPECT_TRUE(event->get_if<EventDiff::Unknown>());
    }
    // The next encoding re-encodes from the state; the unknown body survives.
    EXPECT_FALSE(s.store.loaded().at(d.idx).has_bytes());
  }
  EXPECT_EQ(testing::to_hex(s.store.loaded().at(s.unknown).encode().view()), "09 01 00 DE AD");

  std::unordered_map<ContainerIdx, std::pair<StateDiff, ContainerPath>> grouped;
  for (ContainerDiff& d : *entries) grouped.emplace(d.idx, std::pair(std::move(d.diff), ContainerPath{}));
  std::vector<ContainerEvent> events = event_entries_of_diffs(std::move(grouped), s.arena);
  ASSERT_EQ(events.size(), 2u);
  for (const ContainerEvent& e : events) EXPECT_EQ(e.is_unknown, e.idx == s.unknown);
}

TEST(Traversal, TreeMetaMapsIncludeDeletedNodes) {
  std::unordered_map<TreeID, TreeParent> nodes{{TreeID(3, 4), TreeParent::Deleted{}}};
  EXPECT_EQ(tree_meta_map_ids(nodes), std::vector{ContainerID::new_normal(ID(3, 4), ContainerType::Map)});
  EXPECT_TRUE(tree_meta_map_ids(std::unordered_map<TreeID, TreeParent>{}).empty());
}

}  // namespace
}  // namespace quib
