// The readers of what reaches a wormhole from outside: the frames of the
// rendezvous server and the bodies of the peer's mailbox messages. Either
// may hold any bytes; each reader gives a value or an error.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/error.h"
#include "src/wormhole/crypto.h"

namespace kiv::wormhole {

// One frame of the rendezvous server, reduced to what the client acts on.
struct ServerMessage {
  enum class Type { kWelcome, kAllocated, kClaimed, kNameplates, kMessage, kReleased, kClosed, kError, kOther };
  Type type = Type::kOther;
  // kAllocated: the nameplate; kClaimed: the mailbox id; kError: the
  // refusal as the caller reports it.
  std::string text;
  std::vector<std::string> nameplates;  // kNameplates
  // kMessage: a message relayed from the mailbox, our own included; the
  // body is hex, as relayed.
  std::string side, phase, body;
};

// Fails with what ends the connection: a frame that is no JSON object or
// has no type, a welcome that turns us away, an allocation without
// nameplate, a claim without mailbox, a message without side, phase or
// body. Types this client does not know are kOther.
Result<ServerMessage> read_server_message(std::string_view frame);

// The SPAKE2 message in the body (hex) of the peer's "pake" message: hex of
// the JSON object {"pake_v1": hex of the message}.
Result<Bytes> read_pake(std::string_view body_hex);

// The plaintext of the peer's encrypted message body (hex); none when the
// body is no hex, too short, or does not authenticate under `key`.
std::optional<Bytes> open_body(const Key& key, std::string_view body_hex);

// The "app_versions" value of the peer's decrypted version message, an
// empty object when the member is absent. Fails when the plaintext is no
// JSON object.
Result<nlohmann::json> read_app_versions(std::span<const uint8_t> plaintext);

}  // namespace kiv::wormhole
