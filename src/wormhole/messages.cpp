/*
 * Turns untrusted JSON and hex into typed values, reporting bad input as an error or an empty
 * optional. read_server_message() handles the server's frames; the other readers handle bodies
 * that arrived inside its kMessage results. read_pake() needs no key, open_body() decrypts with
 * one, and read_app_versions() takes plaintext that is already decrypted. JSON is parsed with
 * exceptions off, so each parse must be followed by an is_discarded() check before the value is
 * used.
 */
#include "src/wormhole/messages.h"

#include <fmt/format.h>

namespace kiv::wormhole {
namespace {

using nlohmann::json;

// Text from the server or a peer may hold any bytes; never let the writer
// throw on them.
std::string compact(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Null covers both a missing member and one that is not a string. The pointer leads into `object`
// itself, so it holds only while that member stays in place; being non-const, it lets the caller
// move the text out.
std::string* string_field(json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return &it->get_ref<std::string&>();
}

}  // namespace

Result<ServerMessage> read_server_message(std::string_view frame) {
  json message = json::parse(frame, nullptr, false);
  if (message.is_discarded() || !message.is_object()) {
    return fail("the rendezvous server sent a message that is not a JSON object");
  }
  const std::string* type = string_field(message, "type");
  if (type == nullptr) return fail("the rendezvous server sent a message without a type");

  // Starts as kOther, which is what a type matched by no branch below returns with.
  ServerMessage read;
  if (*type == "welcome") {
    auto welcome = message.find("welcome");
    if (welcome != message.end() && welcome->is_object()) {
      // The presence of "error" is enough to fail, whatever its JSON type; a value that is not a
      // string is quoted as JSON text.
      if (auto error = welcome->find("error"); error != welcome->end()) {
        return fail("the rendezvous server turned us away: {}",
                    error->is_string() ? error->get<std::string>() : compact(*error));
      }
    }
    read.type = ServerMessage::Type::kWelcome;
  } else if (*type == "allocated") {
    const std::string* nameplate = string_field(message, "nameplate");
    if (nameplate == nullptr) return fail("the rendezvous server allocated no nameplate");
    read.type = ServerMessage::Type::kAllocated;
    read.text = *nameplate;
  } else if (*type == "claimed") {
    const std::string* mailbox = string_field(message, "mailbox");
    if (mailbox == nullptr) return fail("the rendezvous server named no mailbox for the nameplate");
    read.type = ServerMessage::Type::kClaimed;
    read.text = *mailbox;
  } else if (*type == "nameplates") {
    read.type = ServerMessage::Type::kNameplates;
    auto list = message.find("nameplates");
    if (list != message.end() && list->is_array()) {
      for (json& entry : *list) {
        // An entry may be an object with an "id" or a bare string. Entries of another shape are
        // skipped, and a missing list gives an empty one, so neither ends the connection.
        if (entry.is_object()) {
          if (const std::string* id = string_field(entry, "id")) read.nameplates.push_back(*id);
        } else if (entry.is_string()) {
          read.nameplates.push_back(entry.get<std::string>());
        }
      }
    }
  } else if (*type == "message") {
    // All three are checked before the first move, so a frame lacking one fails as a whole and no
    // half-filled message gets out.
    std::string* side = string_field(message, "side");
    std::string* phase = string_field(message, "phase");
    std::string* body = string_field(message, "body");
    if (side == nullptr || phase == nullptr || body == nullptr) {
      return fail("the rendezvous server relayed a message without side, phase or body");
    }
    read.type = ServerMessage::Type::kMessage;
    read.side = std::move(*side);
    read.phase = std::move(*phase);
    // Bodies can be megabytes: hand the parsed text on, do not copy it.
    read.body = std::move(*body);
  } else if (*type == "released") {
    read.type = ServerMessage::Type::kReleased;
  } else if (*type == "closed") {
    read.type = ServerMessage::Type::kClosed;
  } else if (*type == "error") {
    // A refusal is a successful read, unlike the failures above: the connection stays usable and
    // the caller decides. With an "orig" of type "claim" and the error "crowded", the text ends in
    // "refused 'claim': crowded". Without a readable "orig" the command shows as '?'.
    const std::string* error = string_field(message, "error");
    std::string command = "?";
    if (auto orig = message.find("orig"); orig != message.end() && orig->is_object()) {
      if (const std::string* orig_type = string_field(*orig, "type")) command = *orig_type;
    }
    read.type = ServerMessage::Type::kError;
    read.text = fmt::format("the rendezvous server refused '{}': {}", command,
                            error != nullptr ? *error : "no reason given");
  }
  // "ack", "pong" and anything newer need no answer.
  return read;
}

// Hex is undone twice: once for the whole body, which gives the JSON text, and again for the
// string inside pake_v1. Only the encoding is checked here, not whether the bytes form a valid key
// exchange element.
Result<Bytes> read_pake(std::string_view body_hex) {
  auto body = from_hex(body_hex);
  if (!body) return fail("the peer's key exchange message is not hex");
  json pake = json::parse(body->begin(), body->end(), nullptr, false);
  if (pake.is_discarded() || !pake.is_object()) {
    return fail("the peer's key exchange message is not a JSON object");
  }
  auto element = pake.find("pake_v1");
  if (element == pake.end() || !element->is_string()) {
    return fail("the peer's key exchange message has no pake_v1");
  }
  auto bytes = from_hex(element->get_ref<const std::string&>());
  if (!bytes) return fail("the peer's key exchange message holds no hex");
  return std::move(*bytes);
}

// Bad hex and a failed decryption give the same empty result, so the caller cannot tell them
// apart.
std::optional<Bytes> open_body(const Key& key, std::string_view body_hex) {
  auto body = from_hex(body_hex);
  if (!body) return std::nullopt;
  return open(key, *body);
}

Result<json> read_app_versions(std::span<const uint8_t> plaintext) {
  json versions = json::parse(plaintext.begin(), plaintext.end(), nullptr, false);
  if (versions.is_discarded() || !versions.is_object()) {
    return fail("the peer's version message is not a JSON object");
  }
  json app_versions = json::object();
  if (auto found = versions.find("app_versions"); found != versions.end()) {
    // The value is passed on whatever its JSON type; only the object around it has been checked.
    app_versions = std::move(*found);
  }
  return app_versions;
}

}  // namespace kiv::wormhole
