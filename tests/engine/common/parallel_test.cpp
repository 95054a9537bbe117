#include "engine/common/parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace quib {
namespace {

std::atomic<int> thread_starts;
std::mutex starts_mutex;
std::set<std::thread::id> started;

void count_start() {
  ++thread_starts;
  std::lock_guard lock(starts_mutex);
  started.insert(std::this_thread::get_id());
}

TEST(ParallelRanges, CoversEachItemOnceAndStartsEachThreadItsWay) {
  for (std::size_t count : {0u, 1u, 7u, 1000u, 4099u}) {
    thread_starts = 0;
    started.clear();
    loop_thread_start = &count_start;
    std::vector<std::atomic<int>> seen(count);
    std::mutex ranges_mutex;
    std::set<std::thread::id> ran;
    parallel_ranges(count, 256, [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) ++seen[i];
      std::lock_guard lock(ranges_mutex);
      ran.insert(std::this_thread::get_id());
    });
    loop_thread_start = nullptr;
    for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(seen[i], 1) << count << " " << i;
    // Every thread but the calling one ran the start first.
    const std::size_t threads = count == 0 ? 0 : loop_threads(count, 256);
    EXPECT_EQ(ran.size(), threads) << count;
    EXPECT_EQ(thread_starts, threads == 0 ? 0 : int(threads) - 1) << count;
    EXPECT_FALSE(started.contains(std::this_thread::get_id())) << count;
  }
}

}  // namespace
}  // namespace quib
