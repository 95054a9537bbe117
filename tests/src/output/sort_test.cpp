/*
 * Compares stable_sort_by with std::stable_sort on small random lists, tags included, so a swap of
 * equal keys shows up as a difference.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "src/sort.h"

namespace kiv {
namespace {

struct Item {
  int key;
  std::string tag;  // the input position, to check stability
  bool operator==(const Item&) const = default;
};

TEST(StableSortBy, MatchesStableSortAndKeepsEqualKeysInOrder) {
  std::mt19937 rng(3);
  for (std::size_t n : {0u, 1u, 2u, 3u, 10u, 257u}) {
    for (int round = 0; round < 5; ++round) {
      std::vector<Item> items;
      // Seven possible keys make repeats certain from eight items on; the fixed seed repeats the
      // same lists on each run.
      for (std::size_t i = 0; i < n; ++i) items.push_back({static_cast<int>(rng() % 7), std::to_string(i)});
      // The last round feeds input that is already in key order.
      if (round == 4) std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.key < b.key; });
      std::vector<Item> expected = items;
      auto by_key = [](const Item& a, const Item& b) { return a.key < b.key; };
      std::stable_sort(expected.begin(), expected.end(), by_key);
      stable_sort_by(items, by_key);
      EXPECT_EQ(items, expected) << n << " " << round;
    }
  }
}

}  // namespace
}  // namespace kiv
