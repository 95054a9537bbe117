/*
 * Holds the slow paths of the locks: sleeping on a held mutex, finding a thread's record when its
 * cached one belongs to another group, and stopping the process on an order breach. A cache miss
 * looks the record up in the group's map and refills the cache. Both breach reports format the
 * records involved and end in fatal.
 */
#include "engine/common/lock.h"

#include <execinfo.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "engine/common/assert.h"

namespace quib {
namespace {

// Numbers are not reused, so a new thread can't pick up the record an ended one left in a group's
// map.
std::uint64_t thread_number() {
  static std::atomic<std::uint64_t> next{1};
  thread_local const std::uint64_t number = next.fetch_add(1, std::memory_order_relaxed);
  return number;
}

std::atomic<bool> lock_backtraces{false};

// The calling thread's stack, when set_lock_backtraces asked for it.
std::string capture_backtrace() {
  if (!lock_backtraces.load(std::memory_order_relaxed)) return "disabled backtrace";
  void* frames[64];
  int n = ::backtrace(frames, 64);
  char** names = ::backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += fmt::format("{:4}: {}\n", i, names ? names[i] : "?");
  }
  std::free(names);
  return out;
}

}  // namespace

void set_lock_backtraces(bool on) { lock_backtraces.store(on, std::memory_order_relaxed); }

std::string LockInfo::to_string() const {
  if (!location) return fmt::format("LockInfo(kind: {}, location: None)", kind);
  return fmt::format("LockInfo(kind: {}, location: {}:{}:{})", kind, location->file_name(), location->line(),
                     location->column());
}

namespace {

// Starts at 1 because a thread's empty cache carries group 0, which must match no group.
std::uint64_t next_group_id() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

LockGroup::LockGroup() : id_(next_group_id()) {}

LockInfo& LockGroup::cache_slot() {
  LockInfo& slot = find_or_create_slot();
  lock_detail::cached_slot = lock_detail::CachedSlot{id_, &slot};
  return slot;
}

LockInfo& LockGroup::find_or_create_slot() {
  std::uint64_t key = thread_number();
  std::lock_guard lock(mutex_);
  // A later rehash moves the unique_ptr but not the record, so the returned reference stays good
  // after the mutex is released.
  auto& slot = slots_[key];
  if (!slot) slot = std::make_unique<LockInfo>();
  return *slot;
}

void LightMutex::lock_contended() {
  // Marked as waited for before sleeping, so that the holder's unlock wakes
  // a sleeper; whoever takes it this way keeps the mark, which may cost one
  // needless wake.
  int seen = state_.exchange(kWaitedFor, std::memory_order_acquire);
  // Reading kFree back means this exchange took the lock. With a holder at 1, the waiter writes 2
  // and sleeps; unlock swaps in 0 and notifies, and the next exchange returns 0.
  while (seen != kFree) {
    state_.wait(kWaitedFor, std::memory_order_relaxed);
    seen = state_.exchange(kWaitedFor, std::memory_order_acquire);
  }
}

namespace lock_detail {

void order_violation(const LockInfo& current, const LockInfo& next) {
  std::source_location where = next.location.value_or(std::source_location::current());
  fatal(fmt::format("Locking order violation. Current lock: {}, New lock: {}", current.to_string(), next.to_string()),
        where);
}

void release_order_violation(const LockInfo& self_this, const LockInfo& self_last, const LockInfo& current) {
  std::fprintf(stderr, "Locking release order violation callstack:\n%s\n", capture_backtrace().c_str());
  std::fflush(stderr);
  fatal(fmt::format("Locking release order violation. self.this: {}, self.last: {}, current: {}",
                    self_this.to_string(), self_last.to_string(), current.to_string()));
}

}  // namespace lock_detail
}  // namespace quib
