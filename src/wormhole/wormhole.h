// kiv's Magic Wormhole client: two machines that share a short code meet in
// a mailbox on a rendezvous server, agree on a key over the code (SPAKE2),
// and exchange encrypted messages through the mailbox.
//
//   auto mailbox = create_mailbox(config, 2);        // or connect_to_mailbox
//   show(mailbox->code().text());
//   auto wormhole = key_exchange(std::move(*mailbox));
//   wormhole->send_json(R"({"hello":1})");
//   auto reply = wormhole->receive_bytes();
//   wormhole->close();
//
// Every call blocks until its work is done and runs the connection's own
// event loop on the calling thread meanwhile; between calls and after close
// nothing runs. Waits for the peer have no time limit. A lost, refused or
// rejected server connection ends the waiting call at once with an error.
// Requires: one caller at a time per connection (any thread).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "src/error.h"
#include "src/wormhole/code.h"
#include "src/wormhole/crypto.h"

namespace kiv::wormhole {

class Rendezvous;
class MailboxConnection;
class Wormhole;

Result<Wormhole> key_exchange(MailboxConnection mailbox);

// The largest message either side sends or accepts.
inline constexpr size_t kMaxMessageBytes = 128u << 20;

// Where and as what application a wormhole meets its peer. The texts are
// read during the call that takes them; the client keeps its own copies.
struct AppConfig {
  std::string_view app_id;          // peers meet only under the same id
  std::string_view rendezvous_url;  // ws://host:port/path
  nlohmann::json app_version;       // sent to the peer in the version message
};

// How a wormhole ended, as the rendezvous server records it.
enum class Mood { kHappy, kLonely, kScary, kErrory, kUnwelcome };
std::string_view mood_text(Mood mood);

// A claimed and opened mailbox, before the key exchange.
class MailboxConnection {
 public:
  MailboxConnection(MailboxConnection&&) noexcept;
  MailboxConnection& operator=(MailboxConnection&&) noexcept;
  // Drops the server connection if the mailbox was never handed on.
  ~MailboxConnection();

  const Code& code() const { return code_; }

 private:
  friend Result<MailboxConnection> create_mailbox(const AppConfig&, int);
  friend Result<MailboxConnection> connect_to_mailbox(const AppConfig&, const Code&);
  friend class Wormhole;
  friend Result<Wormhole> key_exchange(MailboxConnection);
  MailboxConnection(std::unique_ptr<Rendezvous> rendezvous, Code code, const AppConfig& config);

  std::unique_ptr<Rendezvous> rendezvous_;
  Code code_;
  std::string app_id_;
  nlohmann::json app_version_;
};

// Connects to the rendezvous server, has it allocate a fresh nameplate and
// opens its mailbox under a new code of that nameplate and `code_length`
// words. Requires: code_length >= 1.
Result<MailboxConnection> create_mailbox(const AppConfig& config, int code_length);

// Connects to the rendezvous server and opens the mailbox of `code`, whose
// nameplate must already be in use there (by the side that made the code);
// no nameplate is allocated or created.
Result<MailboxConnection> connect_to_mailbox(const AppConfig& config, const Code& code);

// A wormhole after a successful key exchange: the peer proved it holds the
// same code.
class Wormhole {
 public:
  Wormhole(Wormhole&&) noexcept;
  Wormhole& operator=(Wormhole&&) noexcept;
  // Drops the server connection if close() did not run.
  ~Wormhole();

  // 32 bytes both sides can compare out of band to rule out an interceptor.
  const Key& verifier() const { return verifier_; }
  // The application versions object the peer sent.
  const nlohmann::json& peer_version() const { return peer_version_; }

  // Sends `json_text` (already serialised JSON) as one message.
  Result<void> send_json(std::string_view json_text);
  // Waits for the next message and returns its text; parsing it is the
  // caller's, so a message that is no valid JSON is not a wormhole failure.
  Result<std::string> receive_json();
  // Sends `bytes` as one message.
  Result<void> send_bytes(std::span<const uint8_t> bytes);
  // Waits for the next message and returns its bytes.
  Result<Bytes> receive_bytes();

  // Releases the nameplate, closes the mailbox with `mood`, waits for the
  // server to confirm and ends the connection. Only the first close talks
  // to the server; later calls fail.
  Result<void> close(Mood mood = Mood::kHappy);

 private:
  friend Result<Wormhole> key_exchange(MailboxConnection);
  Wormhole(MailboxConnection mailbox, const Key& key, nlohmann::json peer_version);

  Result<void> send_message(std::span<const uint8_t> plaintext);
  Result<Bytes> receive_message();

  std::unique_ptr<Rendezvous> rendezvous_;
  Key key_;
  Key verifier_;
  nlohmann::json peer_version_;
  uint64_t next_outbound_ = 0;
  uint64_t next_inbound_ = 0;
};

// Runs the key exchange over the mailbox's code: sends our SPAKE2 message,
// takes the peer's, then exchanges the encrypted version messages, whose
// decryption proves both used the same code. A wrong code or a malformed
// peer message closes the mailbox with mood "scary" and fails.
Result<Wormhole> key_exchange(MailboxConnection mailbox);

}  // namespace kiv::wormhole
