#include "src/task/sort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace kiv {
namespace {

// Against std::stable_sort on random keys with many ties, so that both the
// order and its stability show, over sizes with short and long cycles.
TEST(StableSortBy, MatchesStdStableSort) {
  std::mt19937 rng(3);
  for (std::size_t size : {0u, 1u, 2u, 3u, 10u, 257u, 5000u}) {
    for (int keys : {2, 50}) {
      std::vector<std::pair<int, std::string>> items;
      for (std::size_t i = 0; i < size; ++i) {
        items.emplace_back(static_cast<int>(rng() % static_cast<unsigned>(keys)),
                           "item " + std::to_string(i) + std::string(i % 20, 'x'));
      }
      auto by_key = [](const auto& a, const auto& b) { return a.first < b.first; };
      auto expected = items;
      std::stable_sort(expected.begin(), expected.end(), by_key);
      stable_sort_by(items, by_key);
      EXPECT_EQ(items, expected) << "size " << size << " keys " << keys;
    }
  }
}

}  // namespace
}  // namespace kiv
