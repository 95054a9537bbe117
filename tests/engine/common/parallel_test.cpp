/*
 * Checks that parallel_ranges splits a count of items into half-open ranges that together cover
 * each item once, on the caller and on helper threads. The tests share process-wide settings, a
 * start hook and a thread limit, so a test that changes one sets it again before it ends. Nested
 * loops and exceptions thrown inside a range are covered too.
 */
#include "engine/common/parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <new>
#include <set>
#include <thread>
#include <vector>

namespace quib {
namespace {

// Guards started, which helper threads fill as they start. A multiset is used so that a second
// start on the same thread would show up as a count of 2.
std::mutex starts_mutex;
std::multiset<std::thread::id> started;

void count_start() {
  std::lock_guard lock(starts_mutex);
  started.insert(std::this_thread::get_id());
}

TEST(ParallelRanges, CoversEachItemOnceAndStartsEachThreadItsWay) {
  // Set before the first loop of this program starts the helper threads.
  loop_thread_start = &count_start;
  // The counts include an empty loop, loops smaller than 256 items, and 4099, which 256 does not
  // divide evenly.
  for (std::size_t count : {0u, 1u, 7u, 1000u, 4099u}) {
    std::vector<std::atomic<int>> seen(count);
    std::mutex ranges_mutex;
    std::set<std::thread::id> ran;
    parallel_ranges(count, 256, [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) ++seen[i];
      std::lock_guard lock(ranges_mutex);
      ran.insert(std::this_thread::get_id());
    });
    for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(seen[i], 1) << count << " " << i;
    // The helpers ran the start once each, before any range; the calling
    // thread never does.
    std::lock_guard lock(starts_mutex);
    // For a count of 0 the callback must not run at all, so no thread may be recorded.
    EXPECT_LE(ran.size(), count == 0 ? 0 : loop_threads(count, 256)) << count;
    for (std::thread::id id : ran) {
      EXPECT_EQ(started.count(id), id == std::this_thread::get_id() ? 0u : 1u) << count;
    }
  }
  loop_thread_start = nullptr;
}

TEST(ParallelRanges, ALimitOfOneKeepsEveryLoopOnTheCallingThread) {
  loop_thread_limit = 1;
  std::set<std::thread::id> ran;
  // A plain integer and an unguarded set are enough here only because the limit of one keeps all
  // ranges on the calling thread.
  std::size_t covered = 0;
  parallel_ranges(1 << 16, 1, [&](std::size_t begin, std::size_t end) {
    ran.insert(std::this_thread::get_id());
    covered += end - begin;
  });
  EXPECT_EQ(loop_threads(1 << 16, 1), 1u);
  loop_thread_limit = kMaxLoopThreads;
  EXPECT_EQ(covered, std::size_t{1} << 16);
  EXPECT_EQ(ran, std::set<std::thread::id>{std::this_thread::get_id()});
}

TEST(ParallelRanges, ALoopInsideALoopRunsOnItsOwnThread) {
  std::vector<std::atomic<int>> seen(4 * 1024);
  parallel_ranges(4, 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t outer = begin; outer < end; ++outer) {
      parallel_ranges(1024, 256, [&](std::size_t b, std::size_t e) {
        // Each outer index owns its own 1024 slots, so outer 2 with i = 5 counts in slot 2053. A
        // range run twice or skipped leaves a slot that is not 1.
        for (std::size_t i = b; i < e; ++i) ++seen[outer * 1024 + i];
      });
    }
  });
  for (std::size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i], 1) << i;
}

TEST(ParallelRanges, AnExceptionOnAnyThreadReachesTheCaller) {
  const unsigned threads = loop_threads(4096, 256);
  if (threads < 2) GTEST_SKIP() << "one core: every range runs on the calling thread";
  // The first and the last range are made to throw in turn. Range k begins at 4096 * k / threads,
  // so with 4 threads the last one begins at 3072.
  for (unsigned failing : {0u, threads - 1}) {
    std::atomic<int> ranges{0};
    EXPECT_THROW(parallel_ranges(4096, 256,
                                 [&](std::size_t begin, std::size_t) {
                                   // Counted before the throw, so the failing range is included in
                                   // the total checked below.
                                   ++ranges;
                                   if (begin == 4096 * failing / threads) throw std::bad_alloc();
                                 }),
                 std::bad_alloc)
        << failing;
    // Every range ran, and the helpers serve the next loop.
    EXPECT_EQ(ranges, static_cast<int>(threads)) << failing;
  }
  std::atomic<std::size_t> covered{0};
  parallel_ranges(4096, 256, [&](std::size_t begin, std::size_t end) { covered += end - begin; });
  EXPECT_EQ(covered, 4096u);
}

}  // namespace
}  // namespace quib
