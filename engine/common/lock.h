// OrderedMutex: a mutex with a lock kind that checks the order in which one
// thread takes the locks of one document.
//
// A document guards its mutable records with four ordered locks over one
// shared LockGroup: the transaction slot (kind 1), the op log (2), the state
// (3) and the diff calculator (4). A thread may only take a lock whose kind is
// greater than that of the lock it took last (and still holds) on the same
// document, and must release its locks in the reverse order. A breach stops
// the process at once with "Locking order violation" or "Locking release
// order violation", so an out-of-order path is reported instead of
// deadlocking somewhere else.
//
// The rule binds each thread per document: the locks of two documents never
// constrain each other, and two threads only wait for each other on the
// mutexes themselves.
//
// The engine does not unwind through held locks (a broken invariant aborts
// the process), so the inner mutex has no poisoned state and `lock` always
// returns a guard.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <unordered_map>
#include <utility>

namespace quib {

// A mutex whose lock and unlock, when no other thread wants it, are one
// atomic operation each and made inline: a document takes two locks per
// edit, and the text store one more, and typing makes that the common cost.
// A thread that finds it held sleeps until the holder lets go. Not
// recursive.
class LightMutex {
 public:
  void lock() {
    int free = kFree;
    if (!state_.compare_exchange_strong(free, kHeld, std::memory_order_acquire, std::memory_order_relaxed)) {
      lock_contended();
    }
  }
  void unlock() {
    if (state_.exchange(kFree, std::memory_order_release) == kWaitedFor) state_.notify_one();
  }
  bool is_locked() const { return state_.load(std::memory_order_acquire) != kFree; }

 private:
  static constexpr int kFree = 0;
  static constexpr int kHeld = 1;
  // Held, and another thread may be asleep waiting for it.
  static constexpr int kWaitedFor = 2;

  void lock_contended();

  std::atomic<int> state_{kFree};
};

// The lock kinds of a document.
enum class LockKind : std::uint8_t {
  kNone = 0,
  kTxn = 1,
  kOpLog = 2,
  kDocState = 3,
  kDiffCalculator = 4,
};

// What a thread knows about the lock of a document it took last.
struct LockInfo {
  // 0 when the thread holds no lock of the document.
  std::uint8_t kind = 0;
  // Where the lock was taken; absent only in a thread's initial record.
  std::optional<std::source_location> location;

  // LockInfo(kind: 2, location: engine/doc/quib.cpp:10:5), or
  // LockInfo(kind: 0, location: None).
  std::string to_string() const;
};

// The per-thread records of one document, shared by the document's locks.
namespace lock_detail {
// The record a thread used last, so that the common case (one document, one
// thread, a lock taken and released per edit) needs neither the group's
// mutex nor its map.
struct CachedSlot {
  std::uint64_t group = 0;
  LockInfo* slot = nullptr;
};
inline thread_local CachedSlot cached_slot;
}  // namespace lock_detail

class LockGroup {
 public:
  LockGroup();
  LockGroup(const LockGroup&) = delete;
  LockGroup& operator=(const LockGroup&) = delete;

  // The calling thread's record, created with kind 0 and no location on its
  // first use. The reference stays valid for the life of the group; only
  // the calling thread may read or write it.
  LockInfo& current_thread_slot() {
    if (lock_detail::cached_slot.group == id_) return *lock_detail::cached_slot.slot;
    return cache_slot();
  }

 private:
  LockInfo& cache_slot();
  LockInfo& find_or_create_slot();

  // Never reused by another group, so a thread's cached slot of a group
  // that is gone can never be taken for one of a new group.
  const std::uint64_t id_;
  std::mutex mutex_;
  // Keyed by a small per-thread number; the records never move.
  std::unordered_map<std::uint64_t, std::unique_ptr<LockInfo>> slots_;
};

// Whether a release-order violation also prints the calling thread's stack
// (off until the program asks for it). Process-wide; may be set from any
// thread.
void set_lock_backtraces(bool on);

namespace lock_detail {
// Stops the process with the order-violation message.
[[noreturn]] void order_violation(const LockInfo& current, const LockInfo& next);
// Prints the release-order callstack text and stops the process.
[[noreturn]] void release_order_violation(const LockInfo& self_this, const LockInfo& self_last,
                                          const LockInfo& current);
}  // namespace lock_detail

template <class T>
class OrderedMutex;

// Proof that the calling thread holds one OrderedMutex; releases it when it
// goes out of scope. May be moved (a commit hands the transaction-slot guard
// to its caller), but must be released on the thread that took it.
template <class T>
class OrderedMutexGuard {
 public:
  OrderedMutexGuard(OrderedMutexGuard&& other) noexcept
      : mutex_(std::exchange(other.mutex_, nullptr)), this_(std::move(other.this_)), last_(std::move(other.last_)) {}
  OrderedMutexGuard& operator=(OrderedMutexGuard&&) = delete;
  OrderedMutexGuard(const OrderedMutexGuard&) = delete;
  OrderedMutexGuard& operator=(const OrderedMutexGuard&) = delete;
  ~OrderedMutexGuard() { release(); }

  T& operator*() const { return mutex_->value_; }
  T* operator->() const { return &mutex_->value_; }

  const LockInfo& this_info() const { return this_; }
  const LockInfo& last_info() const { return last_; }

 private:
  friend class OrderedMutex<T>;
  OrderedMutexGuard(OrderedMutex<T>* mutex, LockInfo this_info, LockInfo last_info)
      : mutex_(mutex), this_(std::move(this_info)), last_(std::move(last_info)) {}

  void release() {
    if (!mutex_) return;
    OrderedMutex<T>* mutex = std::exchange(mutex_, nullptr);
    // The inner mutex goes first, so another thread may take it before the
    // bookkeeping below, which touches only this thread's own record.
    mutex->inner_.unlock();
    LockInfo& current = mutex->group_->current_thread_slot();
    if (current.kind != this_.kind) lock_detail::release_order_violation(this_, last_, current);
    current = last_;
  }

  OrderedMutex<T>* mutex_;
  LockInfo this_;
  LockInfo last_;
};

template <class T>
class OrderedMutex {
 public:
  // Requires: kind > 0.
  OrderedMutex(std::shared_ptr<LockGroup> group, T value, LockKind kind)
      : group_(std::move(group)), value_(std::move(value)), kind_(static_cast<std::uint8_t>(kind)) {}
  OrderedMutex(const OrderedMutex&) = delete;
  OrderedMutex& operator=(const OrderedMutex&) = delete;

  // Takes the lock, waiting while another thread holds it. Stops the
  // process when the calling thread already holds a lock of this document
  // of the same or a greater kind (checked before waiting, so a nested lock
  // is reported rather than deadlocking).
  [[nodiscard]] OrderedMutexGuard<T> lock(std::source_location where = std::source_location::current()) {
    LockInfo& slot = group_->current_thread_slot();
    LockInfo current = slot;
    LockInfo this_info{kind_, where};
    if (current.kind >= kind_) lock_detail::order_violation(current, this_info);
    inner_.lock();
    slot = this_info;
    return OrderedMutexGuard<T>(this, std::move(this_info), std::move(current));
  }

  // Whether anyone (the calling thread included) holds the lock. Never
  // waits and changes no thread's record.
  bool is_locked() const { return inner_.is_locked(); }

  std::uint8_t kind() const { return kind_; }
  const std::shared_ptr<LockGroup>& group() const { return group_; }

 private:
  friend class OrderedMutexGuard<T>;

  std::shared_ptr<LockGroup> group_;
  LightMutex inner_;
  T value_;
  std::uint8_t kind_;
};

}  // namespace quib
