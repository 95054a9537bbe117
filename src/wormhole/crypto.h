// The cryptography of a wormhole: the symmetric SPAKE2 key agreement on
// Ed25519, the HKDF-SHA256 keys derived from its session key, and the
// secretbox framing of every encrypted mailbox message.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/error.h"

namespace kiv::wormhole {

using Bytes = std::vector<uint8_t>;
using Key = std::array<uint8_t, 32>;
// An Ed25519 scalar, 32 bytes little-endian.
using Scalar = std::array<uint8_t, 32>;
using Nonce = std::array<uint8_t, 24>;

// Lowercase hex of `bytes`.
std::string to_hex(std::span<const uint8_t> bytes);
// The bytes of hex text in either case; none for odd length or a non-hex
// character.
std::optional<Bytes> from_hex(std::string_view hex);

std::span<const uint8_t> as_bytes(std::string_view text);

Key sha256(std::span<const uint8_t> data);
// HKDF-SHA256 with an empty salt. Requires: length <= 255 * 32.
Bytes hkdf_sha256(std::span<const uint8_t> ikm, std::span<const uint8_t> info, size_t length);

// The SPAKE2 password scalar of a code: HKDF of the code's bytes read as a
// big-endian number, reduced modulo the group order.
Scalar spake2_password_scalar(std::string_view password);

// One side of the symmetric SPAKE2 exchange. Both sides send message() and
// call finish() with the other's; equal passwords and identities give equal
// keys. Copying is deleted: the secret scalar lives here only.
class Spake2 {
 public:
  static constexpr size_t kMessageSize = 33;
  using Message = std::array<uint8_t, kMessageSize>;

  // A fresh random secret.
  Spake2(std::string_view password, std::string_view identity);
  // A given secret, for known-answer tests. Requires: secret < group order.
  Spake2(std::string_view password, std::string_view identity, const Scalar& secret);
  ~Spake2();
  Spake2(const Spake2&) = delete;
  Spake2& operator=(const Spake2&) = delete;

  // The outbound message: 'S' followed by the blinded element.
  const Message& message() const { return message_; }

  // The session key from the peer's message. Fails for a message that is
  // not a symmetric-mode element of the prime-order group, or that is our
  // own message reflected back.
  Result<Key> finish(std::span<const uint8_t> peer_message) const;

 private:
  void start();

  Key password_hash_{};
  Key identity_hash_{};
  Scalar secret_{};
  Scalar password_scalar_{};
  std::array<uint8_t, 32> blinding_{};  // password_scalar_ * S
  Message message_{};
};

// The key of the messages that `side` writes in `phase`.
Key phase_key(const Key& session_key, std::string_view side, std::string_view phase);
// The value both sides can compare to rule out an interceptor.
Key verifier(const Key& session_key);
// An application key for `purpose`. Requires: length <= 255 * 32.
Bytes derive_key(const Key& session_key, std::string_view purpose, size_t length);

// nonce || secretbox(plaintext): 40 bytes longer than the plaintext.
Bytes seal(const Key& key, std::span<const uint8_t> plaintext);
Bytes seal(const Key& key, std::span<const uint8_t> plaintext, const Nonce& nonce);
// The plaintext of a sealed body; none when it is too short or does not
// authenticate under `key`.
std::optional<Bytes> open(const Key& key, std::span<const uint8_t> body);

}  // namespace kiv::wormhole
