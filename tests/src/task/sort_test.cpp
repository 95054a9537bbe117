#include "src/task/sort.h"

#include "src/cmd/list.h"
#include "tests/src/task/task_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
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

// The listing sort compares a few bytes of created_at at a time; it must
// order as the whole texts do, bytes above 0x7F, zero bytes and texts that
// differ only past those bytes or in length included.
TEST(SortForListing, OrdersAsTheListingOrder) {
  const std::string created[] = {
      "2026-01-17T08:20:00Z", "2026-01-17T08:20:01Z", "2026-01-17T08:20:00Z", "2026-01-17T08:2",
      "2026-01-17T08:20",     std::string("2026-01-17T08:20\0", 17), "2026-01-17T08:19:59Z", "",
      "\xff",                 "\x7f",                 "2026-01-17T08:20:00Zextra", "2026-01-1\xc3\xa9" "7T",
      std::string("2026\0", 5),
  };
  std::mt19937 rng(7);
  std::vector<Task> tasks;
  // Many tasks, so that equal keys recur and their order by position shows.
  for (int i = 0; i < 9000; ++i) {
    Task task = testing::make_task({.id = testing::tid(i), .priority = static_cast<Priority>(rng() % 3)});
    task.created_at = created[rng() % std::size(created)];
    tasks.push_back(std::move(task));
  }
  auto expected = tasks;
  std::stable_sort(expected.begin(), expected.end(), task_list_order);
  const std::vector<const Task*> listed = in_listing_order(task_pointers(tasks));
  ASSERT_EQ(listed.size(), expected.size());
  for (std::size_t i = 0; i < listed.size(); ++i) ASSERT_EQ(*listed[i], expected[i]) << i;
  // Sorted input stays as it is.
  const std::vector<const Task*> sorted = task_pointers(expected);
  EXPECT_EQ(in_listing_order(sorted), sorted);
}

}  // namespace
}  // namespace kiv
