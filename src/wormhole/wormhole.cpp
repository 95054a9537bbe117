/*
 * Opens a mailbox on a rendezvous server, derives a shared key through it and then carries
 * numbered encrypted messages. create_mailbox or connect_to_mailbox yields a MailboxConnection,
 * key_exchange consumes it, and the Rendezvous it owns moves on into the Wormhole. Outgoing data
 * passes through seal and Rendezvous::add under a phase name; incoming data passes through
 * Rendezvous::receive and open_body. The phase name also goes into the key, so both sides must
 * count their messages alike.
 */
#include "src/wormhole/wormhole.h"

#include <algorithm>
#include <string>

#include "src/wormhole/messages.h"
#include "src/wormhole/rendezvous.h"

namespace kiv::wormhole {
namespace {

using nlohmann::json;

std::string compact(const json& value) {
  // With the replace handler, invalid UTF-8 in a string comes out as U+FFFD. The default handler
  // would throw, and callers here report failure through Result.
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

bool all_digits(std::string_view text) {
  // The empty test is needed because std::all_of is true for an empty range.
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return c >= '0' && c <= '9';
  });
}

// Ends the mailbox after a failure; the failure, not the close, is what the
// caller hears about.
std::unexpected<Error> give_up(Rendezvous& rendezvous, Mood mood, Error error) {
  (void)rendezvous.close(mood_text(mood));
  return std::unexpected(std::move(error));
}

}  // namespace

std::string_view mood_text(Mood mood) {
  switch (mood) {
    case Mood::kHappy: return "happy";
    case Mood::kLonely: return "lonely";
    case Mood::kScary: return "scary";
    case Mood::kErrory: return "errory";
    case Mood::kUnwelcome: return "unwelcome";
  }
  // Reached only by a value cast to Mood that matches no enumerator.
  return "errory";
}

// A null app_version becomes an empty object, so the peer gets {"app_versions":{}} and not a null.
MailboxConnection::MailboxConnection(std::unique_ptr<Rendezvous> rendezvous, Code code,
                                     const AppConfig& config)
    : rendezvous_(std::move(rendezvous)),
      code_(std::move(code)),
      app_id_(config.app_id),
      app_version_(config.app_version.is_null() ? json::object() : config.app_version) {}

// Defaulted here because destroying a unique_ptr<Rendezvous> needs the complete type, which the
// header only declares.
MailboxConnection::MailboxConnection(MailboxConnection&&) noexcept = default;
MailboxConnection& MailboxConnection::operator=(MailboxConnection&&) noexcept = default;
MailboxConnection::~MailboxConnection() = default;

Result<MailboxConnection> create_mailbox(const AppConfig& config, int code_length) {
  if (code_length < 1) return fail("a code needs at least one word, not {}", code_length);
  auto rendezvous = Rendezvous::connect(config.rendezvous_url, config.app_id);
  KIV_RETURN_IF_ERROR(rendezvous);
  auto nameplate = (*rendezvous)->allocate();
  KIV_RETURN_IF_ERROR(nameplate);
  // The nameplate becomes part of the code, so the server's answer is checked before it is
  // claimed; an empty answer fails too.
  if (!all_digits(*nameplate)) {
    return fail("the rendezvous server allocated nameplate '{}', which is not a number", *nameplate);
  }
  auto mailbox = (*rendezvous)->claim(*nameplate);
  KIV_RETURN_IF_ERROR(mailbox);
  KIV_TRY((*rendezvous)->open(*mailbox));
  return MailboxConnection(std::move(*rendezvous), generate_code(*nameplate, code_length), config);
}

Result<MailboxConnection> connect_to_mailbox(const AppConfig& config, const Code& code) {
  auto rendezvous = Rendezvous::connect(config.rendezvous_url, config.app_id);
  KIV_RETURN_IF_ERROR(rendezvous);
  // Claiming creates any nameplate it names, so ask first whether the
  // code's nameplate is in use; a mistyped number would otherwise wait for
  // a peer that never comes.
  auto nameplates = (*rendezvous)->list_nameplates();
  KIV_RETURN_IF_ERROR(nameplates);
  if (std::find(nameplates->begin(), nameplates->end(), code.nameplate()) == nameplates->end()) {
    return fail("nameplate {} is not in use on the rendezvous server: check the code, or make a "
                "new one on the other machine",
                code.nameplate());
  }
  auto mailbox = (*rendezvous)->claim(code.nameplate());
  KIV_RETURN_IF_ERROR(mailbox);
  KIV_TRY((*rendezvous)->open(*mailbox));
  return MailboxConnection(std::move(*rendezvous), code, config);
}

Result<Wormhole> key_exchange(MailboxConnection mailbox) {
  // Stays valid when mailbox is moved at the end: the move hands over the pointer, not the object
  // it points to.
  Rendezvous& rendezvous = *mailbox.rendezvous_;
  Spake2 spake(mailbox.code_.text(), mailbox.app_id_);
  std::string pake = compact(json{{"pake_v1", to_hex(spake.message())}});
  // The mood follows the step that failed. A failed send or unreadable version contents give
  // errory, a failed wait gives lonely, and a peer message that does not parse, finish or decrypt
  // gives scary.
  if (auto added = rendezvous.add("pake", as_bytes(pake)); !added) {
    return give_up(rendezvous, Mood::kErrory, std::move(added.error()));
  }

  // Our message is added before this wait. Both sides run the same steps, so waiting first would
  // leave each blocked on the other.
  auto peer_pake = rendezvous.receive("pake");
  if (!peer_pake) return give_up(rendezvous, Mood::kLonely, std::move(peer_pake.error()));
  auto peer_message = read_pake(peer_pake->body);
  if (!peer_message) return give_up(rendezvous, Mood::kScary, std::move(peer_message.error()));
  // A differing code is not noticed here. SPAKE2 still yields a key, only not the peer's, and the
  // difference shows when the version message is opened.
  auto key = spake.finish(*peer_message);
  if (!key) {
    return give_up(rendezvous, Mood::kScary,
                   std::move(key.error()).context("the peer's key exchange message is invalid"));
  }

  std::string version = compact(json{{"app_versions", mailbox.app_version_}});
  Bytes sealed = seal(phase_key(*key, rendezvous.side(), "version"), as_bytes(version));
  if (auto added = rendezvous.add("version", sealed); !added) {
    return give_up(rendezvous, Mood::kErrory, std::move(added.error()));
  }

  auto peer_version = rendezvous.receive("version");
  if (!peer_version) return give_up(rendezvous, Mood::kLonely, std::move(peer_version.error()));
  // Uses the side named in the received message, mirroring the sender, who sealed with its own
  // side. Our own side would give another key.
  auto plaintext = open_body(phase_key(*key, peer_version->side, "version"), peer_version->body);
  if (!plaintext) {
    return give_up(rendezvous, Mood::kScary,
                   Error("key confirmation failed: the other side used a different code, or "
                         "someone tried to listen in"));
  }
  auto app_versions = read_app_versions(*plaintext);
  if (!app_versions) return give_up(rendezvous, Mood::kErrory, std::move(app_versions.error()));
  return Wormhole(std::move(mailbox), *key, std::move(*app_versions));
}

Wormhole::Wormhole(MailboxConnection mailbox, const Key& key, nlohmann::json peer_version)
    : rendezvous_(std::move(mailbox.rendezvous_)),
      key_(key),
      verifier_(wormhole::verifier(key)),
      peer_version_(std::move(peer_version)) {}

// A moved-from Wormhole holds a null rendezvous_, so it may only be destroyed or assigned to.
Wormhole::Wormhole(Wormhole&&) noexcept = default;
Wormhole& Wormhole::operator=(Wormhole&&) noexcept = default;
Wormhole::~Wormhole() = default;

Result<void> Wormhole::send_json(std::string_view json_text) {
  return send_message(as_bytes(json_text));
}

Result<std::string> Wormhole::receive_json() {
  auto message = receive_message();
  KIV_RETURN_IF_ERROR(message);
  return std::string(message->begin(), message->end());
}

Result<void> Wormhole::send_bytes(std::span<const uint8_t> bytes) { return send_message(bytes); }

Result<Bytes> Wormhole::receive_bytes() { return receive_message(); }

Result<void> Wormhole::send_message(std::span<const uint8_t> plaintext) {
  // Checked before anything is sealed, so an oversized message leaves the counter and the
  // connection as they were. Exactly 128 << 20 = 134217728 bytes still passes.
  if (plaintext.size() > kMaxMessageBytes) {
    return fail("a message of {} bytes is larger than the limit of {} bytes", plaintext.size(),
                kMaxMessageBytes);
  }
  std::string phase = std::to_string(next_outbound_);
  Bytes sealed = seal(phase_key(key_, rendezvous_->side(), phase), plaintext);
  if (auto added = rendezvous_->add(phase, sealed); !added) return added;
  // Advances only after a successful add. The peer asks for phases "0", "1", "2" in turn, so a
  // skipped number would leave it waiting.
  ++next_outbound_;
  return {};
}

Result<Bytes> Wormhole::receive_message() {
  std::string phase = std::to_string(next_inbound_);
  auto message = rendezvous_->receive(phase);
  KIV_RETURN_IF_ERROR(message);
  auto plaintext = open_body(phase_key(key_, message->side, phase), message->body);
  if (!plaintext) {
    // Unlike a failed receive above, which returns with the mailbox untouched, a message that does
    // not decrypt also closes it.
    return give_up(*rendezvous_, Mood::kScary,
                   Error(fmt::format("message {} from the peer did not decrypt: it was altered "
                                     "on the way",
                                     phase)));
  }
  ++next_inbound_;
  return std::move(*plaintext);
}

Result<void> Wormhole::close(Mood mood) { return rendezvous_->close(mood_text(mood)); }

}  // namespace kiv::wormhole
