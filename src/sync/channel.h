// The message pipe a sync session talks through: one JSON or byte message at
// a time, in order, each side sending before it waits. The session runs over
// a Magic Wormhole connection; tests run it over an in-memory pair.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/error.h"
#include "src/wormhole/wormhole.h"

namespace kiv {

class SyncChannel {
 public:
  virtual ~SyncChannel() = default;

  // Sends `json_text` (serialised JSON) as one message.
  virtual Result<> send_json(std::string_view json_text) = 0;
  // Waits for the next message and returns its text unparsed.
  virtual Result<std::string> receive_json() = 0;
  virtual Result<> send_bytes(std::span<const std::uint8_t> bytes) = 0;
  virtual Result<std::vector<std::uint8_t>> receive_bytes() = 0;
  // Ends the conversation, as a success or as a failure (the wormhole's
  // moods "happy" and "errory"); only the first close can succeed.
  virtual Result<> close() = 0;
  virtual Result<> close_failed() = 0;
  // Whether a close was attempted.
  virtual bool closed() const = 0;
  // Whether the peer answers each delta with an import result (it says so
  // in its application version; older peers do not).
  virtual bool peer_reports_imports() const = 0;
};

// A SyncChannel over a connected wormhole, which it owns.
class WormholeChannel final : public SyncChannel {
 public:
  explicit WormholeChannel(wormhole::Wormhole wormhole) : wormhole_(std::move(wormhole)) {}

  Result<> send_json(std::string_view json_text) override { return wormhole_.send_json(json_text); }
  Result<std::string> receive_json() override { return wormhole_.receive_json(); }
  Result<> send_bytes(std::span<const std::uint8_t> bytes) override { return wormhole_.send_bytes(bytes); }
  Result<std::vector<std::uint8_t>> receive_bytes() override { return wormhole_.receive_bytes(); }
  Result<> close() override { return close_as(wormhole::Mood::kHappy); }
  Result<> close_failed() override { return close_as(wormhole::Mood::kErrory); }
  bool closed() const override { return closed_; }
  bool peer_reports_imports() const override;

 private:
  Result<> close_as(wormhole::Mood mood) {
    closed_ = true;
    return wormhole_.close(mood);
  }

  wormhole::Wormhole wormhole_;
  bool closed_ = false;
};

}  // namespace kiv
