// Known answers for the key agreement, key derivation and message framing,
// produced by the reference Python libraries for code "4-purple-sausages"
// under the file-transfer tool's application id.
#include "src/wormhole/crypto.h"

#include <gtest/gtest.h>

namespace kiv::wormhole {
namespace {

// The whole code, leading number included, is the password: the scalar and both messages below are
// computed from this full string.
constexpr std::string_view kCode = "4-purple-sausages";
constexpr std::string_view kAppId = "lothar.com/wormhole/text-or-file-xfer";
constexpr std::string_view kPasswordScalar =
    "dc33d78c756863311eff13659be4d36f722a80caabe615c9aa1192cdf1b66e01";
constexpr std::string_view kSecretA =
    "73e67adf40e50c8cb86d56f1b32cdbf6466477a29f106e9a04093eefbbc9700b";
constexpr std::string_view kSecretB =
    "d543130c1e19f2eb858f8133f470aa9e880cb0dd54d1118379eefca18f56ad01";
// 33 bytes: one tag byte, 0x53, then a 32-byte group element. In hex that is 2 digits and then 64,
// the boundaries on which RejectsMalformedPeerMessages cuts and patches.
constexpr std::string_view kMessageA =
    "5316de5b04d94e269258bc5a09ec1ddf55687fe3251b651296a77ea7a8ff3c70fd";
constexpr std::string_view kMessageB =
    "53c7b30ffc912f6310e5591f60ef9b314736cbc63dd09e3d8836e6ac95923fe20d";
constexpr std::string_view kSessionKey =
    "ed34eddf5db5cd00fdb4fa2a857846e3920e3993d0fc7203fefacaa6462b794b";
constexpr std::string_view kVerifier =
    "48d34449b1f7dbde28763ca7252ddb6eec31aa223bdc272c1cbc2e8839dce6c4";
// 60 bytes: 24 of zero nonce, a 16-byte authentication tag and 20 of ciphertext, the length of the
// JSON text sealed in VersionBodyWithZeroNonceMatches.
constexpr std::string_view kVersionBody =
    "0000000000000000000000000000000000000000000000003639efbd15b5697b0c72acdb58dfb1022ab9a18be33b"
    "98f6d2c282e8b7bb81ecc50f2aa7";

// ASSERT needs a function returning void, so a bad constant is reported with EXPECT and the caller
// goes on with N zero bytes. The repeated size check keeps the copy from running past the array.
template <size_t N>
std::array<uint8_t, N> fixed(std::string_view hex) {
  auto bytes = from_hex(hex);
  EXPECT_TRUE(bytes && bytes->size() == N) << hex;
  std::array<uint8_t, N> out{};
  if (bytes && bytes->size() == N) std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

Key session_key() { return fixed<32>(kSessionKey); }

TEST(Spake2Test, PasswordScalarMatches) {
  EXPECT_EQ(to_hex(spake2_password_scalar(kCode)), kPasswordScalar);
}

// Handing in the secret makes a message reproducible. Without the third argument, as in the
// fresh-secrets test, there is no known answer to compare with.
TEST(Spake2Test, MessagesFromGivenSecretsMatch) {
  Spake2 a(kCode, kAppId, fixed<32>(kSecretA));
  Spake2 b(kCode, kAppId, fixed<32>(kSecretB));
  EXPECT_EQ(to_hex(a.message()), kMessageA);
  EXPECT_EQ(to_hex(b.message()), kMessageB);
}

TEST(Spake2Test, BothSidesReachTheKnownSessionKey) {
  Spake2 a(kCode, kAppId, fixed<32>(kSecretA));
  Spake2 b(kCode, kAppId, fixed<32>(kSecretB));
  auto key_a = a.finish(*from_hex(kMessageB));
  auto key_b = b.finish(*from_hex(kMessageA));
  ASSERT_TRUE(key_a) << key_a.error().message();
  ASSERT_TRUE(key_b) << key_b.error().message();
  EXPECT_EQ(to_hex(*key_a), kSessionKey);
  EXPECT_EQ(to_hex(*key_b), kSessionKey);
}

TEST(Spake2Test, FreshSecretsAgreeOnlyOnEqualPasswordAndIdentity) {
  struct Case {
    std::string_view password_b;
    std::string_view identity_b;
    bool agree;
  } cases[] = {
      {kCode, kAppId, true},
      {"4-purple-sausage", kAppId, false},
      {kCode, "kiv.sync.v1", false},
  };
  for (const Case& c : cases) {
    Spake2 a(kCode, kAppId);
    Spake2 b(c.password_b, c.identity_b);
    auto key_a = a.finish(b.message());
    auto key_b = b.finish(a.message());
    // Both calls succeed even when password or identity differ: finish cannot tell, and the two
    // sides merely hold different keys. The mismatch shows only when something sealed under one
    // key fails to open under the other.
    ASSERT_TRUE(key_a && key_b);
    EXPECT_EQ(*key_a == *key_b, c.agree) << c.password_b << " " << c.identity_b;
  }
}

// The last four cases have the right tag and length, so the refusal must come from looking at the
// element or at whose message it is. 01 and 31 zero bytes encode the neutral point; ec, thirty ff
// and 7f encode y = -1, the point of order two. The short case has 64 digits, 32 bytes instead of
// 33.
TEST(Spake2Test, RejectsMalformedPeerMessages) {
  Spake2 a(kCode, kAppId, fixed<32>(kSecretA));
  std::string own = to_hex(a.message());
  struct Case {
    std::string name;
    std::string hex;
  } cases[] = {
      {"empty", ""},
      {"short", std::string(kMessageB.substr(0, 64))},
      {"long", std::string(kMessageB) + "00"},
      {"asymmetric side tag", "41" + std::string(kMessageB.substr(2))},
      {"identity element", "53" + std::string("01") + std::string(62, '0')},
      {"not on the curve", "53" + std::string(64, 'f')},
      {"small order", "53" + std::string("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f")},
      {"reflected", own},
  };
  for (const Case& c : cases) {
    auto bytes = from_hex(c.hex);
    // The hex has to decode, or the refusal below would not be finish's own. The empty string
    // passes here as zero bytes.
    ASSERT_TRUE(bytes) << c.name;
    EXPECT_FALSE(a.finish(*bytes)) << c.name;
  }
}

TEST(KeysTest, DerivedKeysMatch) {
  EXPECT_EQ(to_hex(verifier(session_key())), kVerifier);
  // The key is bound to the sender's side and to the phase: the same session key and side give
  // another key for "0" than for "version".
  EXPECT_EQ(to_hex(phase_key(session_key(), "abcdef0123", "version")),
            "98296fc83b564f88c07f98003e8c5eeeac5ab85c41b1506e9a0645de5d9c2ba8");
  EXPECT_EQ(to_hex(phase_key(session_key(), "abcdef0123", "0")),
            "9cdcd236738d411fcbaa93372eb6d1a0ea893bf1da941bf17d0c21e1f0c03aa8");
  EXPECT_EQ(to_hex(derive_key(session_key(), "lothar.com/wormhole/text-or-file-xfer/transit-key", 32)),
            "587f081048ea7e06e85659491251251920b5857a9bff73e4cf0b31f7422e1192");
}

TEST(KeysTest, HkdfWithEmptySaltMatchesTheStandardVector) {
  // RFC 5869, test case 3: zero-length salt and info.
  Bytes ikm(22, 0x0b);
  // 42 bytes exceed one 32-byte SHA-256 output, so the expansion needs a second block, of which 10
  // bytes are kept.
  EXPECT_EQ(to_hex(hkdf_sha256(ikm, {}, 42)),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
}

TEST(SecretboxTest, VersionBodyWithZeroNonceMatches) {
  Key key = phase_key(session_key(), "abcdef0123", "version");
  // The fixed nonce makes the body comparable with a constant. It is stored in front of the
  // ciphertext, so open needs only key and body.
  Bytes body = seal(key, as_bytes(R"({"app_versions": {}})"), Nonce{});
  EXPECT_EQ(to_hex(body), kVersionBody);
  auto plaintext = open(key, body);
  ASSERT_TRUE(plaintext);
  EXPECT_EQ(std::string(plaintext->begin(), plaintext->end()), R"({"app_versions": {}})");
}

TEST(SecretboxTest, OpenRefusesWhatDoesNotAuthenticate) {
  Key key = phase_key(session_key(), "abcdef0123", "0");
  Bytes body = seal(key, as_bytes("payload"));
  ASSERT_EQ(body.size(), 7u + 40u);
  Bytes flipped_nonce = body;
  flipped_nonce[0] ^= 1;
  Bytes flipped_text = body;
  // Byte 0 lies in the nonce and the last byte in the ciphertext, so the two flips damage
  // different parts.
  flipped_text.back() ^= 1;
  Key other = phase_key(session_key(), "abcdef0123", "1");
  EXPECT_TRUE(open(key, body));
  EXPECT_FALSE(open(key, flipped_nonce));
  EXPECT_FALSE(open(key, flipped_text));
  EXPECT_FALSE(open(other, body));
  // 39 bytes is one less than nonce and tag together (24 + 16), so there is no complete body to
  // check.
  EXPECT_FALSE(open(key, std::span(body).first(39)));
  EXPECT_TRUE(open(key, seal(key, {})));  // an empty message is 40 bytes
}

TEST(HexTest, DecodesEitherCaseAndRefusesMalformedText) {
  EXPECT_EQ(from_hex("00fFaB"), (Bytes{0x00, 0xff, 0xab}));
  EXPECT_EQ(from_hex(""), Bytes{});
  EXPECT_FALSE(from_hex("abc"));
  EXPECT_FALSE(from_hex("zz"));
  // The length is even here, so the blank itself has to be refused.
  EXPECT_FALSE(from_hex("0 "));
  EXPECT_EQ(to_hex(Bytes{0x00, 0xff, 0xab}), "00ffab");
}

}  // namespace
}  // namespace kiv::wormhole
