// The header every export blob starts with.
//
// Layout (22 bytes, then the body):
//   0..4    the magic "quib"
//   4..20   checksum field
//   20..22  encode mode, unsigned 16-bit big-endian
// Modes 3 (FastSnapshot) and 4 (FastUpdates) carry XXH32 of bytes 20..end,
// seeded with "QUIB" read little-endian (0x42495551), stored little-endian at
// 16..20; bytes 4..16 are written as zero and never read. Modes 1 and 2 (the
// older encodings, only verified, never written) carry the MD5 digest of
// bytes 20..end in 4..20. Mode 255 (Unset) has no checksum and is refused
// whenever the checksum is asked for. Every other mode value belongs to a
// later engine and is refused with IncompatibleFutureEncodingError.
//
// Pure functions over byte buffers: no locks, no shared state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <vector>

#include "engine/common/checksum.h"
#include "engine/common/error.h"
#include "engine/kv_store/shared_bytes.h"

namespace quib {

enum class EncodeMode : std::uint16_t {
  OutdatedUpdates = 1,
  OutdatedSnapshot = 2,
  FastSnapshot = 3,
  FastUpdates = 4,
  Unset = 255,
};

inline constexpr std::size_t kBlobHeaderSize = 22;

// A read header. Every field views the input given to parse_header and is
// valid as long as that input is.
struct ParsedHeader {
  ByteView checksum_body;  // bytes 20..end: what the checksum covers
  ByteView body;           // bytes 22..end
  ByteView checksum;       // bytes 4..20 as stored
  EncodeMode mode = EncodeMode::Unset;
};

// Reads a blob's header. Errors, the first that applies:
//   fewer than 22 bytes        DecodeError "Invalid import data"
//   magic is not "quib"        DecodeError "Invalid magic bytes"
//   mode not 1, 2, 3, 4, 255   IncompatibleFutureEncodingError{mode}
//   with check_checksum:
//     digest differs           DecodeChecksumMismatchError
//     mode 255                 DecodeError "Invalid encode mode"
QuibResult<ParsedHeader> parse_header(ByteView bytes, bool check_checksum);

// The checksum of a blob's bytes after its checksum field (checksum32).
std::uint32_t blob_checksum(ByteView bytes);

// The 22 header bytes of a blob of `mode`, checksum still zero.
// Requires: mode is FastSnapshot or FastUpdates.
std::vector<std::uint8_t> start_blob(EncodeMode mode);

// Stores the checksum of a blob begun with start_blob and appended to.
// Requires: blob.size() >= 22.
void seal_blob(std::vector<std::uint8_t>& blob);

// Builds a blob: the header, then whatever `body_encoder(out)` appends, then
// the checksum. The encoder returns std::expected<void, E>; its error is
// returned unchanged and the partial buffer dropped.
// Requires: mode is FastSnapshot or FastUpdates.
template <class BodyEncoder>
auto encode_with_header(EncodeMode mode, BodyEncoder&& body_encoder)
    -> std::expected<std::vector<std::uint8_t>,
                     typename decltype(body_encoder(std::declval<std::vector<std::uint8_t>&>()))::error_type> {
  std::vector<std::uint8_t> out = start_blob(mode);
  if (auto r = body_encoder(out); !r) return std::unexpected(std::move(r.error()));
  seal_blob(out);
  return out;
}

}  // namespace quib
