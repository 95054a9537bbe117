#include "engine/common/lock.h"

#include <memory>
#include <optional>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace quib {
namespace {

// The four locks of one document, over one group.
struct DocLocks {
  std::shared_ptr<LockGroup> group = std::make_shared<LockGroup>();
  OrderedMutex<std::optional<int>> txn{group, std::nullopt, LockKind::kTxn};
  OrderedMutex<int> oplog{group, 0, LockKind::kOpLog};
  OrderedMutex<int> state{group, 0, LockKind::kDocState};
  OrderedMutex<int> diff{group, 0, LockKind::kDiffCalculator};
};

TEST(OrderedMutex, TakeInOrderReleaseInReverse) {
  DocLocks doc;
  {
    auto t = doc.txn.lock();
    EXPECT_EQ(t.last_info().to_string(), "LockInfo(kind: 0, location: None)");
    auto o = doc.oplog.lock();
    auto s = doc.state.lock();
    auto d = doc.diff.lock();
    EXPECT_EQ(d.last_info().kind, 3);
    EXPECT_EQ(d.this_info().kind, 4);
    *d = 7;
  }
  EXPECT_EQ(doc.group->current_thread_slot().kind, 0);
  EXPECT_FALSE(doc.group->current_thread_slot().location.has_value());
  // Any single lock, and any subset in order, can be taken again.
  { auto s = doc.state.lock(); }
  {
    auto o = doc.oplog.lock();
    auto d = doc.diff.lock();
    EXPECT_EQ(*d, 7);
  }
}

TEST(OrderedMutex, LocationInText) {
  DocLocks doc;
  auto o = doc.oplog.lock();
  std::string text = o.this_info().to_string();
  EXPECT_TRUE(text.starts_with("LockInfo(kind: 2, location: ")) << text;
  EXPECT_NE(text.find("lock_test.cpp:"), std::string::npos) << text;
}

TEST(OrderedMutex, GuardCanBeHandedOn) {
  DocLocks doc;
  auto take = [&] { return doc.txn.lock(); };
  {
    auto t = take();
    auto o = doc.oplog.lock();
  }
  EXPECT_EQ(doc.group->current_thread_slot().kind, 0);
}

TEST(OrderedMutex, IsLocked) {
  DocLocks doc;
  EXPECT_FALSE(doc.txn.is_locked());
  {
    auto t = doc.txn.lock();
    EXPECT_TRUE(doc.txn.is_locked());
    EXPECT_FALSE(doc.oplog.is_locked());
  }
  EXPECT_FALSE(doc.txn.is_locked());
  EXPECT_EQ(doc.group->current_thread_slot().kind, 0);
}

TEST(OrderedMutex, DocumentsAreIndependent) {
  DocLocks a, b;
  auto s = a.state.lock();
  auto t = b.txn.lock();  // lower kind, but another document
  auto o = b.oplog.lock();
}

TEST(OrderedMutex, ThreadsAreIndependent) {
  DocLocks doc;
  auto s = doc.state.lock();
  // Another thread starts from kind 0 on the same document.
  std::thread other([&] {
    auto t = doc.txn.lock();
    auto o = doc.oplog.lock();
    *o += 1;
  });
  other.join();
  EXPECT_EQ(doc.group->current_thread_slot().kind, 3);
}

TEST(OrderedMutex, ContendedCounter) {
  DocLocks doc;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int n = 0; n < 1000; ++n) {
        auto t = doc.txn.lock();
        auto o = doc.oplog.lock();
        *o += 1;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(*doc.oplog.lock(), 4000);
}

// Every thread takes the lock often enough that most takes find it held:
// a take that slipped past a holder loses increments.
TEST(LightMutex, ExcludesUnderContention) {
  LightMutex mutex;
  long counter = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int n = 0; n < 50000; ++n) {
        std::lock_guard lock(mutex);
        counter += 1;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(counter, 200000);
  EXPECT_FALSE(mutex.is_locked());
}

// A thread that went to sleep on a held lock is woken by the unlock and
// sees what the holder wrote.
TEST(LightMutex, UnlockWakesASleeper) {
  LightMutex mutex;
  int value = 0;
  mutex.lock();
  std::thread waiter([&] {
    std::lock_guard lock(mutex);
    value += 1;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  value = 41;
  mutex.unlock();
  waiter.join();
  std::lock_guard lock(mutex);
  EXPECT_EQ(value, 42);
}

using OrderedMutexDeathTest = ::testing::Test;

TEST_F(OrderedMutexDeathTest, OutOfOrderLockStops) {
  DocLocks doc;
  EXPECT_DEATH(
      {
        auto s = doc.state.lock();
        auto o = doc.oplog.lock();
      },
      "Locking order violation. Current lock: LockInfo\\(kind: 3, location: .*lock_test.cpp:[0-9]+:[0-9]+\\), "
      "New lock: LockInfo\\(kind: 2, location: .*lock_test.cpp");
  // Taking the same lock twice stops instead of deadlocking.
  EXPECT_DEATH(
      {
        auto o = doc.oplog.lock();
        auto again = doc.oplog.lock();
      },
      "Locking order violation. Current lock: LockInfo\\(kind: 2");
}

TEST_F(OrderedMutexDeathTest, OutOfOrderReleaseStops) {
  DocLocks doc;
  EXPECT_DEATH(
      {
        auto o = std::make_optional(doc.oplog.lock());
        auto s = doc.state.lock();
        o.reset();
      },
      "Locking release order violation callstack:\n(.|\n)*"
      "Locking release order violation. self.this: LockInfo\\(kind: 2, .*\\), self.last: "
      "LockInfo\\(kind: 0, location: None\\), current: LockInfo\\(kind: 3, ");
}

}  // namespace
}  // namespace quib
