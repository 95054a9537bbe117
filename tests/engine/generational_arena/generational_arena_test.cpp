/*
 * Tests an arena whose handles pair a slot with a generation, so that a handle kept after its
 * value was removed reaches nothing even when the slot is in use again. The small tests fix the
 * exact slot and generation numbers, the order in which vacant slots are reused, and the rules for
 * borrowing two values at once. The last test runs random inserts and removes beside a map of live
 * handles and compares the two as it goes.
 */
#include "engine/generational_arena/generational_arena.h"

#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quib {
namespace {

TEST(Arena, SlotsAndGenerations) {
  Arena<std::string> arena;
  Index a = arena.insert("a");
  Index b = arena.insert("b");
  // New slots are appended in order and start at generation 1. When slot 0 is used again below, it
  // comes back as generation 2, and that alone tells the new handle from the old one.
  EXPECT_EQ(a, (Index{0, Generation{1}}));
  EXPECT_EQ(b, (Index{1, Generation{1}}));
  EXPECT_EQ(arena.len(), 2u);

  EXPECT_EQ(arena.remove(a), "a");
  Index c = arena.insert("c");
  EXPECT_EQ(c, (Index{0, Generation{2}}));
  // The old handle is stale: it reaches nothing, not the new occupant.
  EXPECT_EQ(arena.get(a), nullptr);
  EXPECT_EQ(arena.get_mut(a), nullptr);
  EXPECT_EQ(arena.remove(a), std::nullopt);
  EXPECT_EQ(*arena.get(c), "c");
  // Out of range.
  EXPECT_EQ(arena.get(Index{9, Generation{1}}), nullptr);
  EXPECT_EQ(arena.remove(Index{9, Generation{1}}), std::nullopt);
}

TEST(Arena, DoubleRemoveChangesNothing) {
  Arena<int> arena;
  Index a = arena.insert(1);
  arena.insert(2);
  ASSERT_EQ(arena.remove(a), 1);
  // A second removal must not put the slot on the vacant list again, or two later inserts would
  // both be given slot 0 and share it.
  EXPECT_EQ(arena.remove(a), std::nullopt);
  EXPECT_EQ(arena.len(), 1u);
  // The vacant list still holds slot 0 once: one reuse, then an append.
  EXPECT_EQ(arena.insert(3).slot, 0u);
  EXPECT_EQ(arena.insert(4).slot, 2u);
}

TEST(Arena, VacantSlotsAreReusedLastInFirstOut) {
  Arena<int> arena;
  std::vector<Index> idx;
  for (int i = 0; i < 6; ++i) idx.push_back(arena.insert(i));
  arena.remove(idx[3]);
  arena.remove(idx[5]);
  // Slot 5 was vacated last, so it is filled first, then 3. With no vacancy left, the third insert
  // appends slot 6. The length is 6 - 2 + 3 = 7.
  EXPECT_EQ(arena.insert(10).slot, 5u);
  EXPECT_EQ(arena.insert(11).slot, 3u);
  EXPECT_EQ(arena.insert(12).slot, 6u);
  EXPECT_EQ(arena.len(), 7u);
  EXPECT_EQ(arena.capacity(), 7u);
}

TEST(Arena, LenCountsOccupiedOnly) {
  Arena<int> arena;
  Index a = arena.insert(1);
  arena.insert(2);
  arena.insert(3);
  arena.remove(a);
  EXPECT_EQ(arena.len(), 2u);
  // Capacity counts slots, vacant ones included, so a removal lowers the length and leaves the
  // capacity.
  EXPECT_EQ(arena.capacity(), 3u);
}

TEST(Arena, GenerationWraps) {
  EXPECT_EQ(Generation{1}.next(), Generation{2});
  // The step after the largest value skips 0 and goes to 1.
  EXPECT_EQ(Generation{0xFFFFFFFF}.next(), Generation{1});
}

TEST(Arena, Get2Mut) {
  Arena<int> arena;
  Index a = arena.insert(1);
  Index b = arena.insert(2);
  auto [pa, pb] = arena.get2_mut(a, b);
  ASSERT_TRUE(pa && pb);
  *pa = 10;
  *pb = 20;
  EXPECT_EQ(*arena.get(a), 10);
  EXPECT_EQ(*arena.get(b), 20);

  // One side stale: that side is none, the other still present.
  arena.remove(a);
  // The new value takes slot 0 again, so a and a2 name one slot under generations 1 and 2.
  Index a2 = arena.insert(3);
  auto [stale, live] = arena.get2_mut(a, b);
  EXPECT_EQ(stale, nullptr);
  EXPECT_EQ(live, arena.get_mut(b));

  // One slot under two generations: only the side whose generation matches.
  auto [first, second] = arena.get2_mut(a, a2);
  EXPECT_EQ(first, nullptr);
  EXPECT_EQ(second, arena.get_mut(a2));
  auto [first2, second2] = arena.get2_mut(a2, a);
  EXPECT_EQ(first2, arena.get_mut(a2));
  EXPECT_EQ(second2, nullptr);
  // Both handles name the same slot here, and it lies past the storage, so the same-slot case
  // needs its bounds check too.
  auto [gone1, gone2] = arena.get2_mut(Index{7, Generation{1}}, Index{7, Generation{2}});
  EXPECT_EQ(gone1, nullptr);
  EXPECT_EQ(gone2, nullptr);
  // A slot beyond the storage on one side.
  auto [far, near] = arena.get2_mut(Index{7, Generation{1}}, b);
  EXPECT_EQ(far, nullptr);
  EXPECT_NE(near, nullptr);
}

TEST(ArenaDeathTest, Get2MutIdenticalIndices) {
  Arena<int> arena;
  Index a = arena.insert(1);
  // Identical handles would give two mutable pointers to one value, so the call ends the process
  // instead of returning. The death check runs it in a child process, and the test itself goes on.
  EXPECT_DEATH(arena.get2_mut(a, a), "Arena::get2_mut is called with two identical indices");
  EXPECT_DEATH(FreePointer::from_slot(0xFFFFFFFF), "u32 overflowed calculating free pointer from u32");
}

TEST(Arena, TextForm) {
  EXPECT_EQ(debug_string(Index{4, Generation{2}}), "Index { slot: 4, generation: Generation(2) }");
}

// The arena against a map of live handles under random inserts and removes.
TEST(Arena, ModelAgainstMap) {
  std::mt19937 rng(42);
  // The element type can be moved but not copied, so this compiles only if insert and remove move
  // values through.
  Arena<std::unique_ptr<int>> arena;
  std::map<std::uint32_t, std::pair<Index, int>> live;  // slot -> (index, value)
  std::vector<Index> dead;
  for (int step = 0; step < 5000; ++step) {
    // About two steps in three insert, so the arena grows while removals keep leaving vacant slots
    // to reuse. An empty map forces an insert, which also keeps the modulo below from dividing by
    // zero.
    if (live.empty() || rng() % 3 != 0) {
      int v = static_cast<int>(rng());
      Index idx = arena.insert(std::make_unique<int>(v));
      // An insert must never land in a slot that the model still holds as live.
      ASSERT_EQ(live.count(idx.slot), 0u);
      live[idx.slot] = {idx, v};
    } else {
      auto it = std::next(live.begin(), rng() % live.size());
      auto removed = arena.remove(it->second.first);
      ASSERT_TRUE(removed);
      ASSERT_EQ(**removed, it->second.second);
      dead.push_back(it->second.first);
      live.erase(it);
    }
    ASSERT_EQ(arena.len(), live.size());
  }
  for (const auto& [slot, entry] : live) ASSERT_EQ(**arena.get(entry.first), entry.second);
  for (Index idx : dead) {
    auto it = live.find(idx.slot);
    // A retired handle may reach a value only if it equals the one now live in its slot. In a
    // vacant slot, or one reused under another generation, it must give null.
    if (it != live.end() && it->second.first == idx) continue;
    ASSERT_EQ(arena.get(idx), nullptr);
  }
}

}  // namespace
}  // namespace quib
