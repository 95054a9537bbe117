// What a sync peer sends besides its deltas, as any bytes: the handshake,
// an error report and an import result each give a value or an error, never
// a crash. A handshake that reads writes a text that reads back to the same
// value, since both sides decide what to exchange from what they read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>
#include <vector>

#include "src/sync/channel.h"
#include "src/sync/handshake.h"
#include "src/sync/peer_status.h"

namespace {

// A peer that reports imports and whose every message is the input.
class OneMessageChannel final : public kiv::SyncChannel {
 public:
  explicit OneMessageChannel(std::span<const std::uint8_t> message) : message_(message) {}
  kiv::Result<> send_json(std::string_view) override { return {}; }
  kiv::Result<std::string> receive_json() override { return std::string(message_.begin(), message_.end()); }
  kiv::Result<> send_bytes(std::span<const std::uint8_t>) override { return {}; }
  kiv::Result<std::vector<std::uint8_t>> receive_bytes() override {
    return std::vector<std::uint8_t>(message_.begin(), message_.end());
  }
  kiv::Result<> close() override { return {}; }
  kiv::Result<> close_failed() override { return {}; }
  bool closed() const override { return false; }
  bool peer_reports_imports() const override { return true; }

 private:
  std::span<const std::uint8_t> message_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const std::uint8_t> bytes(data, size);
  std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto handshake = kiv::SyncHandshake::deserialize(text)) {
    std::string written = handshake->serialize();
    auto again = kiv::SyncHandshake::deserialize(written);
    if (!again || !(*again == *handshake)) std::abort();
  }

  (void)kiv::peer_failure(bytes);
  OneMessageChannel channel(bytes);
  (void)kiv::receive_delta(channel);
  (void)kiv::exchange_import_results(channel);
  return 0;
}
