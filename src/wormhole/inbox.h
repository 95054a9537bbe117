// The peer's messages as a mailbox delivers them: our own echoes left out,
// only the first message of each phase kept, each held until it is taken.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kiv::wormhole {

class Inbox {
 public:
  struct Message {
    std::string side;
    std::string body;  // hex, as the server relays it
  };

  enum class Outcome { kEcho, kDuplicate, kUnknownPhase, kAccepted };

  explicit Inbox(std::string own_side) : own_side_(std::move(own_side)) {}

  // Files one message the server relayed. Phases other than "pake",
  // "version" and decimal numbers without leading zeros are not kept.
  Outcome accept(std::string_view side, std::string_view phase, std::string body);

  // The message of `phase`, removed from the inbox; none until it arrives.
  std::optional<Message> take(std::string_view phase);

  // Whether any message has come from the peer.
  bool heard_from_peer() const { return !seen_.empty(); }

  // Whether `phase` names a numbered application message.
  static bool is_numbered_phase(std::string_view phase);

 private:
  std::string own_side_;
  std::set<std::string, std::less<>> seen_;
  std::unordered_map<std::string, Message> waiting_;
};

}  // namespace kiv::wormhole
