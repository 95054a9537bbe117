/*
 * Reports failures and import results between the two sides as small JSON objects, and picks such
 * messages out of a channel that also carries binary deltas. Both receiving functions pass what
 * arrives through peer_failure first, so a peer's error ends the wait whatever was expected. The
 * import results are exchanged after the deltas, and only with a peer whose version announces
 * them.
 */
#include "src/sync/peer_status.h"

#include <string>

#include <nlohmann/json.hpp>

namespace kiv {

namespace {

std::string chain_text(const Error& error) {
  std::string text = error.message();
  for (const std::string& cause : error.causes()) text += ": " + cause;
  return text;
}

// The parsed JSON object of `message`, or none.
std::optional<nlohmann::json> json_object(std::span<const std::uint8_t> message) {
  // The first byte settles most cases without parsing: an empty message or a delta is no object.
  // Parsing then runs without exceptions and marks bad text as discarded.
  if (message.empty() || message[0] != '{') return std::nullopt;
  auto parsed = nlohmann::json::parse(message.begin(), message.end(), nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  return parsed;
}

}  // namespace

void abandon_session(SyncChannel& channel, const Error& error) {
  // Makes a second call harmless, as after a session that already ended.
  if (channel.closed()) return;
  (void)channel.send_json(nlohmann::json{{"error", chain_text(error)}}.dump());
  (void)channel.close_failed();
}

std::optional<Error> peer_failure(std::span<const std::uint8_t> message) {
  auto object = json_object(message);
  if (!object) return std::nullopt;
  auto found = object->find("error");
  if (found == object->end() || !found->is_string()) return std::nullopt;
  std::string text = found->get<std::string>();
  if (text.size() > kMaxPeerErrorBytes) {
    // Steps back over UTF-8 continuation bytes so no character is split. If a three-byte character
    // starts at 2047, the cut moves from 2048 to 2047, and the dots make 2050 bytes.
    std::size_t cut = kMaxPeerErrorBytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
    text += "...";
  }
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  return Error(std::move(text)).context("peer failed");
}

Result<std::vector<std::uint8_t>> receive_delta(SyncChannel& channel) {
  auto received = channel.receive_bytes();
  if (!received) return received;
  // An empty message is no failure and is returned as an empty delta.
  if (auto failure = peer_failure(*received)) return std::unexpected(std::move(*failure));
  return received;
}

Result<> exchange_import_results(SyncChannel& channel) {
  if (!channel.peer_reports_imports()) return {};
  // Sending comes before waiting; if both sides waited first, neither would get an answer.
  if (auto sent = channel.send_json(R"({"imported":true})"); !sent) {
    return std::unexpected(std::move(sent.error()).context("failed to send import result"));
  }
  auto received = channel.receive_bytes();
  if (!received) return std::unexpected(std::move(received.error()).context("failed to receive import result from peer"));
  if (auto failure = peer_failure(*received)) return std::unexpected(std::move(*failure));
  auto object = json_object(*received);
  auto imported = object ? object->find("imported") : nlohmann::json::iterator();
  // Testing `object` first keeps the placeholder iterator from being compared. Only a JSON true
  // counts, not 1 or "true".
  if (!object || imported == object->end() || *imported != true) return fail("peer sent an unreadable import result");
  return {};
}

// A version that is no object, or lacks the key, counts as not reporting.
bool WormholeChannel::peer_reports_imports() const {
  const nlohmann::json& version = wormhole_.peer_version();
  if (!version.is_object()) return false;
  auto found = version.find(kImportResultsKey);
  return found != version.end() && *found == true;
}

}  // namespace kiv
