// Splitting a loop over many independent items across the machine's cores.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace quib {

// The most threads a loop is split over, the calling one among them: past
// six, starting threads and their first allocations cost about what the
// split saves.
inline constexpr unsigned kMaxLoopThreads = 6;

// Run first on each thread a loop starts, before its range: a program sets
// it once, before any loop, to give those threads a policy of its own (how
// their heap takes memory, say). None by default.
inline std::atomic<void (*)()> loop_thread_start{nullptr};

// The most threads a loop may use, the calling one among them, at most
// kMaxLoopThreads. A program that knows its work is small sets it to 1: a
// thread's start and its heap's first pages cost more than a small loop
// saves. Set it before the first loop; later loops follow the new value,
// helpers already started stay.
inline std::atomic<unsigned> loop_thread_limit{kMaxLoopThreads};

// The threads a loop may use on this machine: the cores, within the limit.
inline unsigned loop_thread_cap() {
  const unsigned limit = std::clamp(loop_thread_limit.load(std::memory_order_relaxed), 1u, kMaxLoopThreads);
  if (limit == 1) return 1;
  // Counting the cores reads a system file each time; loops ask often.
  static const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  return std::min(cores, limit);
}

// How many threads a loop over `count` items would use when each thread
// should get at least `min_per_thread` of them.
inline unsigned loop_threads(std::size_t count, std::size_t min_per_thread) {
  std::size_t wanted = min_per_thread == 0 ? count : count / min_per_thread;
  return static_cast<unsigned>(std::clamp<std::size_t>(wanted, 1, loop_thread_cap()));
}

// The threads that loops hand their ranges to, started once and kept until
// the process ends (they are left waiting then, not joined). A thread's
// start and its heap's first mapping cost most when the process is busy
// faulting memory in on other threads, so a caller that knows a large loop
// is coming can start them early.
class LoopThreads {
 public:
  static LoopThreads& shared();

  // Starts the helpers a loop would use on this machine, if not started,
  // without waiting for them: they come up while the caller goes on. Does
  // nothing while loops are held to one thread.
  void start();
  // Runs task(slot) for each slot in [1, slots) on the helpers and task(0)
  // on the calling thread; returns when all are done. A loop begun while
  // another holds the helpers (a loop inside a loop's task, or one on
  // another thread) runs all its slots on the calling thread. The first
  // exception a slot throws is rethrown here once every slot is done.
  void run(unsigned slots, const std::function<void(unsigned)>& task);

 private:
  LoopThreads() = default;
  void serve();
  void add_helpers(unsigned count);

  std::mutex run_mutex_;  // held by the loop that has the helpers
  std::mutex mutex_;      // guards what follows
  std::condition_variable work_ready_, work_done_;
  std::vector<std::thread> helpers_;
  const std::function<void(unsigned)>* task_ = nullptr;
  unsigned next_slot_ = 0, slots_ = 0, running_ = 0;
};

// Starts the loop threads now, ahead of a large loop; see LoopThreads.
inline void start_loop_threads() { LoopThreads::shared().start(); }

// Calls body(begin, end) on contiguous ranges that together cover
// [0, count) once, each range on its own thread; the calling thread takes
// the first range and returns when all are done. A loop too short to give
// every thread `min_per_thread` items uses fewer threads, down to the
// calling one alone.
// Requires: body is safe to run on several threads at once for disjoint
// ranges. An exception it throws on any thread (running out of memory, say)
// is rethrown on the calling thread once every range is done.
template <class Body>
void parallel_ranges(std::size_t count, std::size_t min_per_thread, const Body& body) {
  if (count == 0) return;
  const unsigned threads = loop_threads(count, min_per_thread);
  if (threads == 1) {
    body(std::size_t{0}, count);
    return;
  }
  auto bound = [&](unsigned t) { return count * t / threads; };
  LoopThreads::shared().run(threads, [&](unsigned t) { body(bound(t), bound(t + 1)); });
}

}  // namespace quib
