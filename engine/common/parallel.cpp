#include "engine/common/parallel.h"

#include <exception>
#include <system_error>

namespace quib {

LoopThreads& LoopThreads::shared() {
  static LoopThreads& threads = *new LoopThreads;
  return threads;
}

void LoopThreads::start() {
  std::lock_guard lock(mutex_);
  const unsigned helpers = loop_thread_cap() - 1;
  if (!helpers_.empty() || helpers == 0) return;
  // Making a thread costs the maker a few hundred microseconds where the
  // machine is virtual: the first helper makes the others, so that the
  // caller goes on with its work at once. A loop that comes before they
  // are all up runs the slots they have not taken itself.
  try {
    helpers_.emplace_back([this, helpers] {
      add_helpers(helpers - 1);
      serve();
    });
  } catch (const std::system_error&) {
    // No thread to be had: every loop runs on its caller.
  }
}

void LoopThreads::add_helpers(unsigned count) {
  for (unsigned i = 0; i < count; ++i) {
    std::lock_guard lock(mutex_);
    try {
      helpers_.emplace_back([this] { serve(); });
    } catch (const std::system_error&) {
      return;
    }
  }
}

void LoopThreads::run(unsigned slots, const std::function<void(unsigned)>& body) {
  std::unique_lock have_helpers(run_mutex_, std::try_to_lock);
  if (!have_helpers) {
    for (unsigned slot = 0; slot < slots; ++slot) body(slot);
    return;
  }
  // An exception that left a helper's stack would end the process; the
  // first one thrown is carried to the calling thread instead.
  std::mutex failure_mutex;
  std::exception_ptr failure;
  const std::function<void(unsigned)> task = [&](unsigned slot) {
    try {
      body(slot);
    } catch (...) {
      std::lock_guard lock(failure_mutex);
      if (!failure) failure = std::current_exception();
    }
  };
  start();
  {
    std::lock_guard lock(mutex_);
    task_ = &task;
    next_slot_ = 1;
    slots_ = slots;
    running_ = slots - 1;
  }
  work_ready_.notify_all();
  task(0);
  // The slots no helper has taken yet are run here, so a loop finishes
  // even when its helpers are slow to start.
  std::unique_lock lock(mutex_);
  while (next_slot_ < slots_) {
    const unsigned slot = next_slot_++;
    lock.unlock();
    task(slot);
    lock.lock();
    --running_;
  }
  work_done_.wait(lock, [&] { return running_ == 0; });
  task_ = nullptr;
  lock.unlock();
  have_helpers.unlock();
  if (failure) std::rethrow_exception(failure);
}

void LoopThreads::serve() {
  if (auto start = loop_thread_start.load(std::memory_order_relaxed)) start();
  std::unique_lock lock(mutex_);
  for (;;) {
    work_ready_.wait(lock, [&] { return task_ != nullptr && next_slot_ < slots_; });
    const unsigned slot = next_slot_++;
    const auto* task = task_;
    lock.unlock();
    (*task)(slot);
    lock.lock();
    if (--running_ == 0) work_done_.notify_all();
  }
}

}  // namespace quib
