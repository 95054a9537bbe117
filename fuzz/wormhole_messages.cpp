// What reaches a wormhole from outside, as any bytes: a frame of the
// rendezvous server, the body of the peer's key exchange message and the
// body of an encrypted message each give a value or an error, never a
// crash. The keys are the known-answer ones of the code 4-purple-sausages,
// so that bodies sealed under them get past the authentication; and what
// this side seals, the peer's reader opens to the same bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "src/wormhole/crypto.h"
#include "src/wormhole/inbox.h"
#include "src/wormhole/messages.h"

namespace {

using namespace kiv::wormhole;

constexpr std::string_view kCode = "4-purple-sausages";
constexpr std::string_view kAppId = "lothar.com/wormhole/text-or-file-xfer";

Key key_of(std::string_view hex) {
  Key key{};
  auto bytes = from_hex(hex);
  if (!bytes || bytes->size() != key.size()) std::abort();
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

const Key& version_key() {
  static const Key key = key_of("98296fc83b564f88c07f98003e8c5eeeac5ab85c41b1506e9a0645de5d9c2ba8");
  return key;
}
const Key& first_message_key() {
  static const Key key = key_of("9cdcd236738d411fcbaa93372eb6d1a0ea893bf1da941bf17d0c21e1f0c03aa8");
  return key;
}
const Spake2& spake() {
  static const Spake2 side_a(kCode, kAppId, key_of("73e67adf40e50c8cb86d56f1b32cdbf6466477a29f106e9a04093eefbbc9700b"));
  return side_a;
}

// A body in any of the places a message body is read.
void read_body(std::string_view body_hex) {
  if (auto pake = read_pake(body_hex)) (void)spake().finish(*pake);
  if (auto version = open_body(version_key(), body_hex)) (void)read_app_versions(*version);
  (void)open_body(first_message_key(), body_hex);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> bytes(data, size);
  std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto message = read_server_message(text); message && message->type == ServerMessage::Type::kMessage) {
    Inbox inbox("0123456789");
    std::string phase = message->phase;
    if (inbox.accept(message->side, phase, std::move(message->body)) == Inbox::Outcome::kAccepted) {
      auto taken = inbox.take(phase);
      if (!taken) std::abort();
      read_body(taken->body);
    }
  }
  read_body(text);
  (void)open(first_message_key(), bytes);
  (void)read_app_versions(bytes);
  (void)spake().finish(bytes);

  // The input as the plaintext of a message the peer sealed.
  Nonce nonce{};
  for (size_t i = 0; i < nonce.size() && i < size; ++i) nonce[i] = data[i];
  Bytes sealed = seal(version_key(), bytes, nonce);
  auto opened = open_body(version_key(), to_hex(sealed));
  if (!opened || !std::equal(opened->begin(), opened->end(), bytes.begin(), bytes.end())) std::abort();
  (void)read_app_versions(*opened);
  return 0;
}
