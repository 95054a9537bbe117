/*
 * Checks how a blob's 22-byte header is written and parsed: four magic bytes, a 16-byte checksum
 * field and a two-byte mode, with the body after them. Most tests build a valid blob with
 * blob_with, alter chosen bytes in a copy and look at what parse_header makes of it.
 * reference_xxh32 and md5_blob compute checksums apart from the encoder, for the newer and the
 * older modes. Both kinds cover everything from offset 20, so the mode is protected along with the
 * body.
 */
#include "engine/blob/blob_header.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/engine/common/hex_bytes.h"

namespace quib {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::hex;
using testing::to_hex;

// XXH32 written from the published algorithm, independent of the library
// the engine links.
std::uint32_t reference_xxh32(const std::uint8_t* p, std::size_t len, std::uint32_t seed) {
  constexpr std::uint32_t P1 = 2654435761u, P2 = 2246822519u, P3 = 3266489917u, P4 = 668265263u, P5 = 374761393u;
  // Requires 0 < r < 32, since a shift by 32 would be undefined; the callers use 1 to 18.
  auto rotl = [](std::uint32_t x, int r) { return (x << r) | (x >> (32 - r)); };
  // Assembles little-endian words byte by byte, so neither alignment nor the host's byte order
  // matters.
  auto read32 = [](const std::uint8_t* q) {
    return std::uint32_t(q[0]) | std::uint32_t(q[1]) << 8 | std::uint32_t(q[2]) << 16 | std::uint32_t(q[3]) << 24;
  };
  auto round = [&](std::uint32_t acc, std::uint32_t in) { return rotl(acc + in * P2, 13) * P1; };
  const std::uint8_t* end = p + len;
  std::uint32_t h;
  // The four lanes run only on inputs of 16 bytes or more. The 22 bytes hashed in
  // WrittenLayoutAndChecksum take one pass of 16, one 4-byte word and two single bytes, so they
  // reach every loop.
  if (len >= 16) {
    std::uint32_t v1 = seed + P1 + P2, v2 = seed + P2, v3 = seed, v4 = seed - P1;
    while (end - p >= 16) {
      v1 = round(v1, read32(p));
      v2 = round(v2, read32(p + 4));
      v3 = round(v3, read32(p + 8));
      v4 = round(v4, read32(p + 12));
      p += 16;
    }
    h = rotl(v1, 1) + rotl(v2, 7) + rotl(v3, 12) + rotl(v4, 18);
  } else {
    h = seed + P5;
  }
  h += static_cast<std::uint32_t>(len);
  while (end - p >= 4) {
    h = rotl(h + read32(p) * P3, 17) * P4;
    p += 4;
  }
  while (p < end) {
    h = rotl(h + (*p++) * P5, 11) * P1;
  }
  h ^= h >> 15;
  h *= P2;
  h ^= h >> 13;
  h *= P3;
  h ^= h >> 16;
  return h;
}

Bytes blob_with(EncodeMode mode, const Bytes& body) {
  // The callback appends and never assigns, so it keeps whatever out already holds.
  auto blob = encode_with_header(mode, [&](Bytes& out) -> std::expected<void, QuibError> {
    out.insert(out.end(), body.begin(), body.end());
    return {};
  });
  EXPECT_TRUE(blob.has_value());
  return *blob;
}

// A blob of an older mode with its MD5 checksum, as an older engine wrote it.
Bytes md5_blob(std::uint8_t mode, const Bytes& body) {
  Bytes b = hex("71 75 69 62");
  // Zeroes the checksum field, bytes 4 to 19, which puts the mode at 20 and 21. The digest starts
  // at 20 and leaves the field out, so it can be filled in afterwards.
  b.resize(20, 0);
  b.push_back(0);
  b.push_back(mode);
  b.insert(b.end(), body.begin(), body.end());
  unsigned int len = 0;
  unsigned char digest[EVP_MAX_MD_SIZE];
  EXPECT_EQ(EVP_Digest(b.data() + 20, b.size() - 20, digest, &len, EVP_md5(), nullptr), 1);
  std::copy(digest, digest + 16, b.begin() + 4);
  return b;
}

TEST(BlobHeader, ReferenceXxh32MatchesPublishedVectors) {
  // A null pointer is fine with length 0, as no loop runs. Both vectors are shorter than 16 bytes
  // and so check only the short path.
  EXPECT_EQ(reference_xxh32(nullptr, 0, 0), 0x02CC5D05u);
  const std::string abc = "abc";
  EXPECT_EQ(reference_xxh32(reinterpret_cast<const std::uint8_t*>(abc.data()), 3, 0), 0x32D153FFu);
}

TEST(BlobHeader, WrittenLayoutAndChecksum) {
  const Bytes body = hex("00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11 12 13");
  for (EncodeMode mode : {EncodeMode::FastSnapshot, EncodeMode::FastUpdates}) {
    Bytes blob = blob_with(mode, body);
    ASSERT_EQ(blob.size(), 22 + body.size());
    EXPECT_EQ(to_hex(Bytes(blob.begin(), blob.begin() + 4)), "71 75 69 62");
    // XXH32 needs four of the field's 16 bytes; the first twelve stay zero and the value sits
    // little-endian in bytes 16 to 19.
    EXPECT_EQ(to_hex(Bytes(blob.begin() + 4, blob.begin() + 16)), "00 00 00 00 00 00 00 00 00 00 00 00");
    EXPECT_EQ(blob[20], 0);
    EXPECT_EQ(blob[21], static_cast<std::uint8_t>(mode));
    const std::uint32_t want = reference_xxh32(blob.data() + 20, blob.size() - 20, 0x42495551u);
    const std::uint32_t stored =
        std::uint32_t(blob[16]) | std::uint32_t(blob[17]) << 8 | std::uint32_t(blob[18]) << 16 | std::uint32_t(blob[19]) << 24;
    EXPECT_EQ(stored, want);
  }
}

TEST(BlobHeader, EmptyBodyParsesWithTheModeFieldAsChecksumBody) {
  const Bytes blob = blob_with(EncodeMode::FastUpdates, {});
  ASSERT_EQ(blob.size(), 22u);
  auto h = parse_header(blob, true);
  ASSERT_TRUE(h.has_value()) << h.error().message();
  EXPECT_EQ(h->mode, EncodeMode::FastUpdates);
  EXPECT_TRUE(h->body.empty());
  // With no body, the checksum covers just the two mode bytes.
  EXPECT_EQ(to_hex(h->checksum_body), "00 04");
  EXPECT_EQ(h->checksum.size(), 16u);
  EXPECT_EQ(h->checksum_body.data(), blob.data() + 20);  // a view, not a copy
}

TEST(BlobHeader, RefusalsCarryTheirExactText) {
  const Bytes valid = blob_with(EncodeMode::FastUpdates, hex("AA BB CC"));
  auto with = [&](std::size_t at, std::uint8_t b) {
    Bytes x = valid;
    x[at] = b;
    return x;
  };
  // The mode is read high byte first: 01 00 is 256 and 03 00 is 768, as the expected texts show.
  auto with_mode = [&](std::uint8_t hi, std::uint8_t lo) {
    Bytes x = valid;
    x[20] = hi;
    x[21] = lo;
    return x;
  };
  Bytes upper = valid;
  std::copy_n("QUIB", 4, upper.begin());
  const std::string future =
      "Decode error: Encoding version \"{}\" is incompatible. Quib's encoding is backward compatible but not "
      "forward compatible. Please upgrade the version of Quib to support this version of the exported data.";
  auto future_text = [&](int mode) {
    std::string s = future;
    return s.replace(s.find("{}"), 2, std::to_string(mode));
  };
  const std::string mismatch = "Decode error: Checksum mismatch. The data is corrupted.";

  struct Case {
    const char* name;
    Bytes input;
    std::string text;
  };
  // The mode cases keep the old checksum, so those expecting a mode error also prove that the mode
  // is judged first. Changing 04 to 03 gives another known mode, and only then does the checksum,
  // which covers the mode, refuse it.
  const Case cases[] = {
      {"21 bytes", Bytes(valid.begin(), valid.begin() + 21), "Decode error: (Invalid import data)"},
      {"upper-case magic", upper, "Decode error: (Invalid magic bytes)"},
      {"mode 00 05", with_mode(0x00, 0x05), future_text(5)},
      {"mode 01 00", with_mode(0x01, 0x00), future_text(256)},
      {"mode 03 00", with_mode(0x03, 0x00), future_text(768)},
      {"mode 00 00", with_mode(0x00, 0x00), future_text(0)},
      {"mode FF", with_mode(0x00, 0xFF), "Decode error: (Invalid encode mode)"},
      {"mode 04 -> 03", with(21, 0x03), mismatch},
      {"body byte", with(23, 0xBC), mismatch},
      {"checksum byte", with(17, valid[17] ^ 1), mismatch},
      {"md5 mode, bad digest", with_mode(0x00, 0x01), mismatch},
  };
  for (const Case& c : cases) {
    auto h = parse_header(c.input, true);
    ASSERT_FALSE(h.has_value()) << c.name;
    EXPECT_EQ(h.error().message(), c.text) << c.name;
  }
  EXPECT_TRUE(parse_header(with_mode(0x03, 0x00), true).error().is<QuibError::IncompatibleFutureEncodingError>());
  EXPECT_TRUE(parse_header(with(23, 0xBC), true).error().is<QuibError::DecodeChecksumMismatchError>());
}

TEST(BlobHeader, WhatIsNotCheckedDoesNotMatter) {
  const Bytes valid = blob_with(EncodeMode::FastSnapshot, hex("01 02 03 04 05"));
  // Bytes 4 to 15 are the part of the field that XXH32 leaves unused, so altering them must not
  // matter even with checking on.
  for (std::size_t at = 4; at < 16; ++at) {
    Bytes x = valid;
    x[at] ^= 0xFF;
    auto h = parse_header(x, true);
    ASSERT_TRUE(h.has_value()) << "byte " << at;
    EXPECT_EQ(h->mode, EncodeMode::FastSnapshot);
  }
  Bytes body_flipped = valid;
  body_flipped[24] ^= 0x40;
  EXPECT_TRUE(parse_header(body_flipped, false).has_value());
  Bytes unset = valid;
  // Without checking, FF parses as Unset; with checking, the same byte is refused as an invalid
  // encode mode.
  unset[21] = 0xFF;
  auto h = parse_header(unset, false);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->mode, EncodeMode::Unset);
}

TEST(BlobHeader, OlderModesAreVerifiedWithMd5) {
  for (std::uint8_t mode : {1, 2}) {
    Bytes blob = md5_blob(mode, hex("10 20 30"));
    auto h = parse_header(blob, true);
    ASSERT_TRUE(h.has_value()) << int(mode);
    EXPECT_EQ(static_cast<int>(h->mode), mode);
    // Flips a bit in the last body byte, which the stored digest no longer matches.
    blob.back() ^= 1;
    EXPECT_TRUE(parse_header(blob, true).error().is<QuibError::DecodeChecksumMismatchError>());
  }
}

}  // namespace
}  // namespace quib
