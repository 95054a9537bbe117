// Two connected in-memory SyncChannel ends, for running sync sessions (or a
// scripted peer) on two threads of one test. Every wait is bounded.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "src/sync/channel.h"

namespace kiv::testing {

class MemoryChannel final : public SyncChannel {
 public:
  struct Queue {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::vector<std::uint8_t>> messages;
  };

  // Two ends: what one sends the other receives.
  static std::pair<std::unique_ptr<MemoryChannel>, std::unique_ptr<MemoryChannel>> pair() {
    auto a_to_b = std::make_shared<Queue>();
    auto b_to_a = std::make_shared<Queue>();
    return {std::unique_ptr<MemoryChannel>(new MemoryChannel(a_to_b, b_to_a)),
            std::unique_ptr<MemoryChannel>(new MemoryChannel(b_to_a, a_to_b))};
  }

  Result<> send_json(std::string_view text) override {
    return push(std::vector<std::uint8_t>(text.begin(), text.end()));
  }
  Result<std::string> receive_json() override {
    auto message = pop();
    if (!message) return std::unexpected(std::move(message.error()));
    return std::string(message->begin(), message->end());
  }
  Result<> send_bytes(std::span<const std::uint8_t> bytes) override {
    return push(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  }
  Result<std::vector<std::uint8_t>> receive_bytes() override { return pop(); }
  Result<> close() override { return close_as(false); }
  Result<> close_failed() override { return close_as(true); }
  bool closed() const override { return closed_; }
  bool peer_reports_imports() const override { return peer_reports_imports_; }
  // As a peer of an older version, which sends no import results.
  void set_peer_reports_imports(bool on) { peer_reports_imports_ = on; }

  // Every message sent from this end so far, in order.
  const std::vector<std::vector<std::uint8_t>>& sent() const { return sent_; }
  int closes() const { return closes_; }
  // Whether the (first) close was a failure's.
  bool closed_failed() const { return closed_failed_; }

 private:
  MemoryChannel(std::shared_ptr<Queue> out, std::shared_ptr<Queue> in) : out_(std::move(out)), in_(std::move(in)) {}

  Result<> close_as(bool failed) {
    if (closed_) return fail("wormhole already closed");
    closed_ = true;
    closed_failed_ = failed;
    ++closes_;
    return {};
  }

  Result<> push(std::vector<std::uint8_t> message) {
    if (closed_) return fail("wormhole is closed");
    sent_.push_back(message);
    std::lock_guard lock(out_->mutex);
    out_->messages.push_back(std::move(message));
    out_->ready.notify_all();
    return {};
  }

  Result<std::vector<std::uint8_t>> pop() {
    if (closed_) return fail("wormhole is closed");
    std::unique_lock lock(in_->mutex);
    if (!in_->ready.wait_for(lock, std::chrono::seconds(20), [&] { return !in_->messages.empty(); })) {
      return fail("no message from the peer within 20 s");
    }
    auto message = std::move(in_->messages.front());
    in_->messages.pop_front();
    return message;
  }

  std::shared_ptr<Queue> out_;
  std::shared_ptr<Queue> in_;
  std::vector<std::vector<std::uint8_t>> sent_;
  bool closed_ = false;
  bool closed_failed_ = false;
  bool peer_reports_imports_ = true;
  int closes_ = 0;
};

}  // namespace kiv::testing
