/*
 * Agrees on a session key from a shared password by SPAKE2, derives further keys from it and
 * encrypts message bodies. A Spake2 object computes its blinding element and outbound message on
 * construction; finish takes the same blinding off the peer's element, multiplies by its own
 * secret and hashes the transcript into the session key. phase_key, verifier and derive_key pass
 * that key through hkdf_sha256 with differing info texts, and seal and open work on bodies that
 * carry their nonce in front.
 */
#include "src/wormhole/crypto.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sodium.h>

namespace kiv::wormhole {
namespace {

// The symmetric-mode blinding element, derived from the seed "symmetric" by
// hashing to the curve and clearing the cofactor.
constexpr std::array<uint8_t, 32> kSymmetricElement = {
    0x6f, 0x00, 0xda, 0xe8, 0x7c, 0x1b, 0xe1, 0xa7, 0x3b, 0x59, 0x22, 0xef, 0x43, 0x1c, 0xd8, 0xf5,
    0x78, 0x79, 0x56, 0x9c, 0x22, 0x2d, 0x22, 0xb1, 0xcd, 0x71, 0xe8, 0x54, 0x6a, 0xb8, 0xe6, 0xf1};

constexpr uint8_t kSymmetricTag = 'S';

// libsodium has to be initialised before its other functions are used. The static is set once,
// even when several threads arrive together, and later calls only test it.
void ensure_sodium() {
  static const bool ready = sodium_init() >= 0;
  if (!ready) {
    std::fputs("fatal: libsodium could not be initialised\n", stderr);
    std::abort();
  }
}

Bytes concat(std::string_view prefix, std::span<const uint8_t> a, std::span<const uint8_t> b) {
  Bytes out;
  out.reserve(prefix.size() + a.size() + b.size());
  out.insert(out.end(), prefix.begin(), prefix.end());
  out.insert(out.end(), a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// Requires at least 32 bytes, which copy_n does not check; the callers ask hkdf_sha256 for exactly
// 32.
Key to_key(const Bytes& bytes) {
  Key key;
  std::copy_n(bytes.begin(), key.size(), key.begin());
  return key;
}

}  // namespace

std::string to_hex(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex(bytes.size() * 2, '\0');
  char* out = hex.data();
  for (uint8_t b : bytes) {
    *out++ = kDigits[b >> 4];
    *out++ = kDigits[b & 15];
  }
  return hex;
}

std::optional<Bytes> from_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Bytes bytes(hex.size() / 2);
  for (size_t i = 0; i < bytes.size(); ++i) {
    int hi = nibble(hex[2 * i]);
    int lo = nibble(hex[2 * i + 1]);
    // Tested before the two halves are joined, since a -1 would spoil the byte. For "4f" the
    // halves are 4 and 15, which give 0x4f.
    if (hi < 0 || lo < 0) return std::nullopt;
    bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return bytes;
}

// The span only points into `text`, which must outlive it.
std::span<const uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

Key sha256(std::span<const uint8_t> data) {
  ensure_sodium();
  Key digest;
  crypto_hash_sha256(digest.data(), data.data(), data.size());
  return digest;
}

Bytes hkdf_sha256(std::span<const uint8_t> ikm, std::span<const uint8_t> info, size_t length) {
  ensure_sodium();
  // The block counter is a single byte that starts at 1, so 255 blocks of 32 bytes, 8160 in all,
  // are the most it can number.
  if (length > 255 * crypto_auth_hmacsha256_BYTES) {
    std::fputs("fatal: HKDF output longer than 255 blocks\n", stderr);
    std::abort();
  }
  // Extract with an all-zero salt, as an absent salt is defined.
  std::array<uint8_t, crypto_auth_hmacsha256_BYTES> salt{};
  std::array<uint8_t, crypto_auth_hmacsha256_BYTES> prk;
  crypto_auth_hmacsha256_state state;
  crypto_auth_hmacsha256_init(&state, salt.data(), salt.size());
  crypto_auth_hmacsha256_update(&state, ikm.data(), ikm.size());
  crypto_auth_hmacsha256_final(&state, prk.data());

  Bytes out;
  out.reserve(length);
  std::array<uint8_t, crypto_auth_hmacsha256_BYTES> block{};
  // Expand: each block is the HMAC, under the extracted key, of the block before it, `info` and
  // the counter; the first has no block before it. A length of 48 takes two rounds, 32 bytes and
  // then 16.
  for (uint8_t counter = 1; out.size() < length; ++counter) {
    crypto_auth_hmacsha256_init(&state, prk.data(), prk.size());
    if (counter > 1) crypto_auth_hmacsha256_update(&state, block.data(), block.size());
    crypto_auth_hmacsha256_update(&state, info.data(), info.size());
    crypto_auth_hmacsha256_update(&state, &counter, 1);
    crypto_auth_hmacsha256_final(&state, block.data());
    size_t take = std::min(block.size(), length - out.size());
    out.insert(out.end(), block.begin(), block.begin() + take);
  }
  sodium_memzero(prk.data(), prk.size());
  sodium_memzero(block.data(), block.size());
  return out;
}

Scalar spake2_password_scalar(std::string_view password) {
  // 48 bytes are 384 bits, far more than the roughly 253 of the group order, so the reduction
  // leaves almost no bias.
  Bytes h = hkdf_sha256(as_bytes(password), as_bytes("SPAKE2 pw"), 48);
  // h is a big-endian number; the reduction takes 64 little-endian bytes.
  std::array<uint8_t, crypto_core_ed25519_NONREDUCEDSCALARBYTES> wide{};
  // Reversing puts the least significant byte first. The upper 16 bytes of `wide` stay zero, so
  // the number keeps its value.
  std::reverse_copy(h.begin(), h.end(), wide.begin());
  Scalar w;
  crypto_core_ed25519_scalar_reduce(w.data(), wide.data());
  sodium_memzero(h.data(), h.size());
  return w;
}

Spake2::Spake2(std::string_view password, std::string_view identity) {
  ensure_sodium();
  password_hash_ = sha256(as_bytes(password));
  identity_hash_ = sha256(as_bytes(identity));
  password_scalar_ = spake2_password_scalar(password);
  // A zero secret would make x*B the identity, which the group call refuses.
  do {
    crypto_core_ed25519_scalar_random(secret_.data());
  } while (sodium_is_zero(secret_.data(), secret_.size()));
  // Comes last because it reads both the secret and the password scalar.
  start();
}

Spake2::Spake2(std::string_view password, std::string_view identity, const Scalar& secret)
    : secret_(secret) {
  ensure_sodium();
  password_hash_ = sha256(as_bytes(password));
  identity_hash_ = sha256(as_bytes(identity));
  password_scalar_ = spake2_password_scalar(password);
  start();
}

// sodium_memzero is used because a compiler may drop a plain memset on memory that is about to go
// away.
Spake2::~Spake2() {
  sodium_memzero(secret_.data(), secret_.size());
  sodium_memzero(password_scalar_.data(), password_scalar_.size());
}

// Computes x*B + w*S, with x the secret, w the password scalar, B the base point and S the
// symmetric element, and keeps w*S in blinding_ for finish. The noclamp calls matter: clamping
// would change bits of the scalars, and the results would no longer be these plain products.
void Spake2::start() {
  std::array<uint8_t, 32> public_element;
  if (crypto_scalarmult_ed25519_base_noclamp(public_element.data(), secret_.data()) != 0 ||
      crypto_scalarmult_ed25519_noclamp(blinding_.data(), password_scalar_.data(),
                                        kSymmetricElement.data()) != 0) {
    std::fputs("fatal: SPAKE2 secret gave the identity element\n", stderr);
    std::abort();
  }
  message_[0] = kSymmetricTag;
  if (crypto_core_ed25519_add(message_.data() + 1, public_element.data(), blinding_.data()) != 0) {
    std::fputs("fatal: SPAKE2 blinded element is not a valid point\n", stderr);
    std::abort();
  }
}

// The peer's element is y*B + w*S. Taking away the own w*S leaves y*B, and x times that equals the
// y*(x*B) the peer computes. A different password is not reported here: its w differs, the
// blinding does not cancel, and the two sides end with different keys, which shows when open fails
// to authenticate.
Result<Key> Spake2::finish(std::span<const uint8_t> peer_message) const {
  // Must come first, as the tag is read at index 0 and the calls below read 32 bytes from the
  // element's pointer.
  if (peer_message.size() != kMessageSize) {
    return fail("key exchange message has {} bytes, expected {}", peer_message.size(), kMessageSize);
  }
  if (peer_message[0] != kSymmetricTag) {
    return fail("key exchange message is not for the symmetric mode");
  }
  std::span<const uint8_t> peer_element = peer_message.subspan(1);
  std::span<const uint8_t> own_element = std::span(message_).subspan(1);
  if (!crypto_core_ed25519_is_valid_point(peer_element.data())) {
    return fail("key exchange message is not a valid group element");
  }
  // An echoed message would pass the checks above and give a key although no peer took part.
  if (std::equal(peer_element.begin(), peer_element.end(), own_element.begin())) {
    return fail("key exchange message is our own, reflected");
  }
  std::array<uint8_t, 32> unblinded;
  std::array<uint8_t, 32> shared;
  if (crypto_core_ed25519_sub(unblinded.data(), peer_element.data(), blinding_.data()) != 0 ||
      crypto_scalarmult_ed25519_noclamp(shared.data(), secret_.data(), unblinded.data()) != 0) {
    return fail("key exchange message gives no shared secret");
  }

  // The transcript sorts the two elements, so both sides hash the same.
  std::span<const uint8_t> first = own_element;
  std::span<const uint8_t> second = peer_element;
  // Swaps only the two views, not the bytes of either message.
  if (std::memcmp(first.data(), second.data(), 32) > 0) std::swap(first, second);
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  // Both sides must hash the same parts in the same order. Each part is 32 bytes long, so the
  // joined input needs no lengths to keep them apart.
  crypto_hash_sha256_update(&state, password_hash_.data(), password_hash_.size());
  crypto_hash_sha256_update(&state, identity_hash_.data(), identity_hash_.size());
  crypto_hash_sha256_update(&state, first.data(), first.size());
  crypto_hash_sha256_update(&state, second.data(), second.size());
  crypto_hash_sha256_update(&state, shared.data(), shared.size());
  Key key;
  crypto_hash_sha256_final(&state, key.data());
  sodium_memzero(shared.data(), shared.size());
  return key;
}

Key phase_key(const Key& session_key, std::string_view side, std::string_view phase) {
  Key side_hash = sha256(as_bytes(side));
  Key phase_hash = sha256(as_bytes(phase));
  // Hashing side and phase first gives `info` a fixed size, 15 + 32 + 32 = 79 bytes, so side "a"
  // with phase "bc" cannot run together with side "ab" and phase "c".
  Bytes info = concat("wormhole:phase:", side_hash, phase_hash);
  return to_key(hkdf_sha256(session_key, info, 32));
}

// The info text of its own sets this value apart from the phase keys, so showing it to a user does
// not give them away.
Key verifier(const Key& session_key) {
  return to_key(hkdf_sha256(session_key, as_bytes("wormhole:verifier"), 32));
}

// `purpose` is the entire info text, so equal purposes give equal keys, and one that matches a
// label used above would repeat that key. A length over the limit aborts in hkdf_sha256.
Bytes derive_key(const Key& session_key, std::string_view purpose, size_t length) {
  return hkdf_sha256(session_key, as_bytes(purpose), length);
}

Bytes seal(const Key& key, std::span<const uint8_t> plaintext) {
  ensure_sodium();
  Nonce nonce;
  // 24 random bytes are enough that a repeat under one key is negligibly unlikely, so no counter
  // has to be kept.
  randombytes_buf(nonce.data(), nonce.size());
  return seal(key, plaintext, nonce);
}

// The caller must not use a nonce twice with the same key. The body holds the nonce in bytes 0 to
// 23, the authentication tag in 24 to 39 and the ciphertext from 40 on, so 10 bytes of plaintext
// give 50.
Bytes seal(const Key& key, std::span<const uint8_t> plaintext, const Nonce& nonce) {
  ensure_sodium();
  Bytes body(nonce.size() + crypto_secretbox_MACBYTES + plaintext.size());
  std::copy(nonce.begin(), nonce.end(), body.begin());
  crypto_secretbox_easy(body.data() + nonce.size(), plaintext.data(), plaintext.size(), nonce.data(),
                        key.data());
  return body;
}

std::optional<Bytes> open(const Key& key, std::span<const uint8_t> body) {
  ensure_sodium();
  // Keeps the unsigned subtraction below from wrapping. A body of exactly 40 bytes passes and, if
  // it authenticates, gives an empty plaintext, which is not the same as none.
  if (body.size() < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) return std::nullopt;
  Bytes plaintext(body.size() - crypto_secretbox_NONCEBYTES - crypto_secretbox_MACBYTES);
  const uint8_t* nonce = body.data();
  const uint8_t* boxed = body.data() + crypto_secretbox_NONCEBYTES;
  // The length passed includes the tag, which is verified before the plaintext is handed back.
  if (crypto_secretbox_open_easy(plaintext.data(), boxed, body.size() - crypto_secretbox_NONCEBYTES,
                                 nonce, key.data()) != 0) {
    return std::nullopt;
  }
  return plaintext;
}

}  // namespace kiv::wormhole
