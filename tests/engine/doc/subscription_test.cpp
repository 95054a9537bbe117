// A subscriber dropped during a call is destroyed when the call ends. Its
// callback may own anything, among it another subscription of the same set
// that unsubscribes in its destructor: that must not wait for the set's own
// lock.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/doc/subscription.h"

namespace quib {
namespace {

using Set = SubscriberSetWithQueue<UnitKey, int>;

// Owns a subscription and drops it when destroyed.
struct Holder {
  Subscription sub;
};

TEST(SubscriberSets, ADroppedCallbackMayUnsubscribeInItsDestructor) {
  enum class Drop { FromInside, ByAnswer };
  for (Drop how : {Drop::FromInside, Drop::ByAnswer}) {
    Set set;
    std::vector<std::string> log;
    auto holder = std::make_shared<Holder>();
    holder->sub = set.subscribe(UnitKey{}, [&](const int& v) {
      log.push_back("held " + std::to_string(v));
      return true;
    });
    Subscription quitter;
    quitter = set.subscribe(UnitKey{}, [&, owned = std::move(holder)](const int& v) {
      log.push_back("quitter " + std::to_string(v));
      if (how == Drop::ByAnswer) return false;
      quitter.unsubscribe();
      return true;
    });

    // A deadlock would never finish: the emit runs on a thread of its own,
    // left behind when it does not end in time.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> ended = done->get_future();
    std::thread([set, done]() mutable {
      set.emit(UnitKey{}, 1);
      done->set_value();
    }).detach();
    ASSERT_EQ(ended.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the emit did not end";
    // The held subscriber left with the quitter's callback.
    set.emit(UnitKey{}, 2);
    EXPECT_EQ(log, (std::vector<std::string>{"held 1", "quitter 1"}));
  }
}

}  // namespace
}  // namespace quib
