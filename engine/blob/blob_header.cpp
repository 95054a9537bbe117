/*
 * Takes apart and checks the front of an incoming blob, and builds the same front for an outgoing
 * one. Parsing hands out views of its input once length, magic and mode have passed, in that
 * order. Writing takes two steps around the caller's body: start_blob leaves the checksum field
 * zero and seal_blob fills it last, because the sum covers the mode bytes and the whole body.
 */
#include "engine/blob/blob_header.h"

#include <cstring>

#include "engine/common/assert.h"
#include "engine/common/little_endian.h"
#include "engine/common/md5.h"

namespace quib {
namespace {

constexpr std::uint8_t kMagic[4] = {'q', 'u', 'i', 'b'};

bool is_known_mode(std::uint16_t mode) {
  return mode == 1 || mode == 2 || mode == 3 || mode == 4 || mode == 255;
}

// Reads 16 bytes of `stored` without looking at its size; parse_header passes exactly the 16-byte
// checksum field.
bool md5_matches(ByteView covered, ByteView stored) {
  return std::memcmp(md5(covered).data(), stored.data(), 16) == 0;
}

}  // namespace

std::uint32_t blob_checksum(ByteView bytes) {
  return checksum32(bytes);
}

QuibResult<ParsedHeader> parse_header(ByteView bytes, bool check_checksum) {
  if (bytes.size() < kBlobHeaderSize) return std::unexpected(QuibError::DecodeError{"Invalid import data"});
  if (std::memcmp(bytes.data(), kMagic, 4) != 0) return std::unexpected(QuibError::DecodeError{"Invalid magic bytes"});
  // High byte first: bytes 00 03 give 3. The raw number is tested before it becomes an EncodeMode,
  // so the switch below meets named values only.
  const std::uint16_t raw = static_cast<std::uint16_t>(bytes[20] << 8 | bytes[21]);
  if (!is_known_mode(raw)) return std::unexpected(QuibError::IncompatibleFutureEncodingError{raw});
  ParsedHeader h{bytes.subspan(20), bytes.subspan(kBlobHeaderSize), bytes.subspan(4, 16), EncodeMode(raw)};
  if (check_checksum) {
    switch (h.mode) {
      case EncodeMode::OutdatedUpdates:
      case EncodeMode::OutdatedSnapshot:
        if (!md5_matches(h.checksum_body, h.checksum)) return std::unexpected(QuibError::DecodeChecksumMismatchError{});
        break;
      case EncodeMode::FastSnapshot:
      case EncodeMode::FastUpdates:
        if (blob_checksum(h.checksum_body) != load_u32_le(bytes.data() + 16))
          return std::unexpected(QuibError::DecodeChecksumMismatchError{});
        break;
      case EncodeMode::Unset:
        // No checksum is defined for it, so nothing vouches for the body.
        return std::unexpected(QuibError::DecodeError{"Invalid encode mode"});
    }
  }
  return h;
}

std::vector<std::uint8_t> start_blob(EncodeMode mode) {
  QUIB_ASSERT_MSG(mode == EncodeMode::FastSnapshot || mode == EncodeMode::FastUpdates,
                  "blobs are written in the fast modes only, not {}", static_cast<int>(mode));
  std::vector<std::uint8_t> out;
  out.reserve(kBlobHeaderSize);
  out.insert(out.end(), kMagic, kMagic + 4);
  out.resize(20, 0);
  // The high byte of the mode is zero because both writable modes, 3 and 4, fit in the low one.
  out.push_back(0);
  out.push_back(static_cast<std::uint8_t>(mode));
  return out;
}

void seal_blob(std::vector<std::uint8_t>& blob) {
  QUIB_ASSERT(blob.size() >= kBlobHeaderSize);
  const std::uint32_t sum = blob_checksum(ByteView(blob).subspan(20));
  // Lowest byte first, as load_u32_le expects: 0x11223344 is stored as 44 33 22 11.
  for (int i = 0; i < 4; ++i) blob[16 + i] = static_cast<std::uint8_t>(sum >> (8 * i));
}

}  // namespace quib
