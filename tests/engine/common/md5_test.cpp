/*
 * Checks md5 in two ways: against a fixed table of known digests, and against OpenSSL's EVP digest
 * over pseudo-random bytes. The table pins the digest values themselves, while the second test
 * covers each input length from 0 to 300 bytes.
 */
#include "engine/common/md5.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "tests/engine/common/hex_bytes.h"

namespace quib {
namespace {

// The span points into the text without copying, so it must not outlive the characters behind it.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(Md5, GivesThePublishedDigests) {
  struct Case {
    std::string_view input;
    std::string_view digest;
  };
  // The test suite of the algorithm's definition.
  const Case cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const Case& c : cases) {
    auto digest = md5(bytes_of(c.input));
    // The expected digest is decoded and encoded again, so both sides are compared in the form
    // to_hex gives.
    EXPECT_EQ(testing::to_hex(digest), testing::to_hex(testing::hex(c.digest)))
        << '"' << c.input << '"';
  }
}

// The padding takes one block or two depending on the tail's length, so
// the lengths around each 64-byte boundary are where a slip would show.
TEST(Md5, AgreesWithTheLibraryAtEveryTailLength) {
  // A fixed seed gives the same bytes on each run, so a failing length can be reproduced.
  std::mt19937 rng(1321);
  std::vector<std::uint8_t> input(300);
  for (auto& b : input) b = static_cast<std::uint8_t>(rng());
  // Padding adds one marker byte and an 8-byte length. A tail of 55 bytes still fits one block, 55
  // + 1 + 8 = 64, while 56 bytes spill into a second. Going up to 300 crosses that point and the
  // block boundary several times.
  for (std::size_t len = 0; len <= input.size(); ++len) {
    unsigned char expected[EVP_MAX_MD_SIZE];
    unsigned int expected_len = 0;
    ASSERT_EQ(EVP_Digest(input.data(), len, expected, &expected_len, EVP_md5(), nullptr), 1);
    ASSERT_EQ(expected_len, 16u);
    auto digest = md5({input.data(), len});
    EXPECT_EQ(std::vector<std::uint8_t>(digest.begin(), digest.end()),
              std::vector<std::uint8_t>(expected, expected + 16))
        << len << " bytes";
  }
}

}  // namespace
}  // namespace quib
