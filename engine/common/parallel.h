// Splitting a loop over many independent items across the machine's cores.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <thread>
#include <vector>

namespace quib {

// The most threads a loop is split over, the calling one among them: past
// four, starting threads and their first allocations cost about what the
// split saves.
inline constexpr unsigned kMaxLoopThreads = 4;

// Run first on each thread a loop starts, before its range: a program sets
// it once, before any loop, to give those threads a policy of its own (how
// their heap takes memory, say). None by default.
inline std::atomic<void (*)()> loop_thread_start{nullptr};

// How many threads a loop over `count` items would use when each thread
// should get at least `min_per_thread` of them.
inline unsigned loop_threads(std::size_t count, std::size_t min_per_thread) {
  unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  std::size_t wanted = min_per_thread == 0 ? count : count / min_per_thread;
  return static_cast<unsigned>(std::clamp<std::size_t>(wanted, 1, std::min(cores, kMaxLoopThreads)));
}

// Calls body(begin, end) on contiguous ranges that together cover
// [0, count) once, each range on its own thread; the calling thread takes
// the first range and returns when all are done. A loop too short to give
// every thread `min_per_thread` items uses fewer threads, down to the
// calling one alone.
// Requires: body is safe to run on several threads at once for disjoint
// ranges, and throws nothing.
template <class Body>
void parallel_ranges(std::size_t count, std::size_t min_per_thread, const Body& body) {
  if (count == 0) return;
  const unsigned threads = loop_threads(count, min_per_thread);
  if (threads == 1) {
    body(std::size_t{0}, count);
    return;
  }
  auto bound = [&](unsigned t) { return count * t / threads; };
  std::vector<std::jthread> workers;
  workers.reserve(threads - 1);
  for (unsigned t = 1; t < threads; ++t) {
    workers.emplace_back([&body, begin = bound(t), end = bound(t + 1)] {
      if (auto start = loop_thread_start.load(std::memory_order_relaxed)) start();
      body(begin, end);
    });
  }
  body(bound(0), bound(1));
}

}  // namespace quib
