// Subscriber sets: callbacks kept under emitter keys and called per key.
//
// A SubscriberSet calls the subscribers of one key without holding its own
// lock, so a callback may use the document and emit again. A thread that is
// already calling a key's subscribers is refused a second, nested call
// (EmitError::CannotEmitEventDueToRecursiveCall); a thread that finds another
// thread calling the same key waits in steps of 10 ms until it is done.
//
// SubscriberSetWithQueue adds a queue: a payload emitted for a key while the
// same thread is still calling that key's subscribers is held back and
// delivered after the outer call, so a callback never runs inside itself.
//
// Registering returns a Subscription. Dropping it (or calling unsubscribe)
// removes the subscriber; a removal made while the key is being called takes
// effect when that call ends. A subscriber registered during a call of its
// key is first called by the next call.
//
// Both are shared handles: copies share one set. Every operation may be used
// from any thread. The set's mutex and the queue's mutex are plain mutexes
// outside a document's lock order; neither is held while a callback runs.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

namespace quib {

enum class EmitError { CannotEmitEventDueToRecursiveCall };

// The emitter key of the sets whose subscribers all listen to one thing.
struct UnitKey {
  friend auto operator<=>(const UnitKey&, const UnitKey&) = default;
};

// The unsubscribe cell shared by a Subscription and its subscriber. The
// action runs at most once; releasing a SubscriberLink disarms it.
class UnsubscribeCell {
 public:
  explicit UnsubscribeCell(std::function<void()> action) : action_(std::move(action)) {}
  void run() {
    std::function<void()> a;
    {
      std::lock_guard lock(mu_);
      a = std::exchange(action_, nullptr);
    }
    if (a) a();
  }
  void disarm() {
    std::function<void()> a;
    {
      std::lock_guard lock(mu_);
      a = std::exchange(action_, nullptr);
    }
  }

 private:
  std::mutex mu_;
  std::function<void()> action_;
};

// The subscriber's handle of its unsubscribe cell: once the subscriber has
// left its set, the registering code's Subscription has nothing left to do.
class SubscriberLink {
 public:
  explicit SubscriberLink(std::shared_ptr<UnsubscribeCell> cell) : cell_(std::move(cell)) {}
  SubscriberLink(SubscriberLink&&) noexcept = default;
  SubscriberLink& operator=(SubscriberLink&&) noexcept = default;
  ~SubscriberLink() {
    if (cell_) cell_->disarm();
  }

 private:
  std::shared_ptr<UnsubscribeCell> cell_;
};

// What the registering code holds. Dropping it unsubscribes; detach() keeps
// the subscriber for the life of its set.
class Subscription {
 public:
  Subscription() = default;
  explicit Subscription(std::shared_ptr<UnsubscribeCell> cell) : cell_(std::move(cell)) {}
  Subscription(Subscription&&) noexcept = default;
  Subscription& operator=(Subscription&& o) noexcept {
    if (this != &o) {
      unsubscribe();
      cell_ = std::move(o.cell_);
    }
    return *this;
  }
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription() { unsubscribe(); }

  void unsubscribe() {
    if (auto c = std::exchange(cell_, nullptr)) c->run();
  }
  void detach() { cell_.reset(); }

 private:
  std::shared_ptr<UnsubscribeCell> cell_;
};

template <class Key, class Callback>
class SubscriberSet {
 public:
  SubscriberSet() : inner_(std::make_shared<Inner>()) {}

  // Registers `callback` under `key`, active at once.
  Subscription insert(const Key& key, Callback callback) {
    std::unique_lock lock(inner_->mu);
    std::size_t id = inner_->next_subscriber_id++;
    std::weak_ptr<Inner> weak = inner_;
    auto cell = std::make_shared<UnsubscribeCell>([weak, key, id] {
      if (auto inner = weak.lock()) remove_subscriber(*inner, key, id);
    });
    Subscriber sub{std::make_shared<std::atomic<bool>>(true), std::move(callback), SubscriberLink(cell)};
    Entry& entry = inner_->subscribers[key];
    // A key being called keeps its mark; new subscribers wait beside it and
    // are merged when the call ends.
    entry.subs.emplace(id, std::move(sub));
    return Subscription(std::move(cell));
  }

  bool is_empty() const {
    std::lock_guard lock(inner_->mu);
    return inner_->subscribers.empty();
  }
  bool has_subscriber(const Key& key) const {
    std::lock_guard lock(inner_->mu);
    return inner_->subscribers.contains(key);
  }
  bool called_on_this_thread(const Key& key) const {
    std::lock_guard lock(inner_->mu);
    auto it = inner_->subscribers.find(key);
    return it != inner_->subscribers.end() && it->second.caller == std::this_thread::get_id();
  }

  // Calls `f(callback&)` on each active subscriber of `key`, removing those
  // for which it returns false.
  template <class F>
  std::optional<EmitError> retain(const Key& key, F&& f) {
    std::map<std::size_t, Subscriber> taken;
    for (;;) {
      std::unique_lock lock(inner_->mu);
      auto it = inner_->subscribers.find(key);
      if (it == inner_->subscribers.end()) return std::nullopt;
      if (it->second.caller) {
        if (*it->second.caller == std::this_thread::get_id()) return EmitError::CannotEmitEventDueToRecursiveCall;
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      taken = std::move(it->second.subs);
      it->second.subs.clear();
      it->second.caller = std::this_thread::get_id();
      break;
    }
    for (auto it = taken.begin(); it != taken.end();) {
      if (!it->second.active->load()) {
        ++it;
        continue;
      }
      if (f(it->second.callback)) {
        ++it;
      } else {
        it = taken.erase(it);
      }
    }
    // The subscribers dropped during the call are destroyed after the lock
    // is released: a callback may own state whose destructor unsubscribes
    // from this set.
    std::vector<Subscriber> released;
    {
      std::lock_guard lock(inner_->mu);
      auto it = inner_->subscribers.find(key);
      if (it != inner_->subscribers.end()) {
        for (auto& [id, sub] : it->second.subs) taken.insert_or_assign(id, std::move(sub));
        inner_->subscribers.erase(it);
      }
      std::set<std::pair<Key, std::size_t>> kept;
      for (auto& pair : inner_->dropped_subscribers) {
        if (pair.first != key) {
          kept.insert(pair);
        } else if (auto dropped = taken.find(pair.second); dropped != taken.end()) {
          released.push_back(std::move(dropped->second));
          taken.erase(dropped);
        }
      }
      inner_->dropped_subscribers = std::move(kept);
      inner_->subscribers[key].subs = std::move(taken);
    }
    return std::nullopt;
  }

 private:
  struct Subscriber {
    std::shared_ptr<std::atomic<bool>> active;
    Callback callback;
    SubscriberLink link;
  };
  // At rest: `subs` and no caller. While called: the caller's mark, with
  // `subs` holding only the subscribers registered meanwhile.
  struct Entry {
    std::map<std::size_t, Subscriber> subs;
    std::optional<std::thread::id> caller;
  };
  struct Inner {
    mutable std::mutex mu;
    std::map<Key, Entry> subscribers;
    std::set<std::pair<Key, std::size_t>> dropped_subscribers;
    std::size_t next_subscriber_id = 0;
  };

  static void remove_subscriber(Inner& inner, const Key& key, std::size_t id) {
    std::optional<Subscriber> released;
    {
      std::lock_guard lock(inner.mu);
      auto it = inner.subscribers.find(key);
      if (it == inner.subscribers.end()) return;
      auto sit = it->second.subs.find(id);
      if (sit != it->second.subs.end()) {
        released.emplace(std::move(sit->second));
        it->second.subs.erase(sit);
      } else if (it->second.caller) {
        inner.dropped_subscribers.emplace(key, id);
      }
    }
    // The callback is released outside the lock: it may own a set handle.
  }

  std::shared_ptr<Inner> inner_;
};

template <class Key, class Payload>
class SubscriberSetWithQueue {
 public:
  // Answers true to stay subscribed, false to leave.
  using Callback = std::function<bool(const Payload&)>;
  using Set = SubscriberSet<Key, Callback>;

  SubscriberSetWithQueue() : queue_(std::make_shared<Queue>()) {}

  Set& inner() { return set_; }
  const Set& inner() const { return set_; }
  Subscription subscribe(const Key& key, Callback callback) { return set_.insert(key, std::move(callback)); }

  // Delivers `payload` to the key's subscribers, or queues it when this
  // thread is calling them already; the outer call delivers it when done.
  void emit(const Key& key, Payload payload) {
    std::vector<std::pair<Key, Payload>> pending;
    pending.emplace_back(key, std::move(payload));
    while (!pending.empty()) {
      auto [k, p] = std::move(pending.back());
      pending.pop_back();
      auto err = set_.retain(k, [&](Callback& cb) { return cb(p); });
      std::lock_guard lock(queue_->mu);
      if (!err) {
        auto it = queue_->waiting.find(k);
        if (it != queue_->waiting.end()) {
          for (auto& w : it->second) pending.emplace_back(k, std::move(w));
          queue_->waiting.erase(it);
        }
      } else {
        queue_->waiting[k].push_back(std::move(p));
      }
    }
  }

 private:
  struct Queue {
    std::mutex mu;
    std::map<Key, std::vector<Payload>> waiting;
  };
  Set set_;
  std::shared_ptr<Queue> queue_;
};

}  // namespace quib
