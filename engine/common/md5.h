// The MD5 digest (RFC 1321), which blobs of the older encodings carry as
// their checksum. It guards against damage, not against an adversary.
//
// A pure function over a byte run: no locks, no shared state.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace quib {

std::array<std::uint8_t, 16> md5(std::span<const std::uint8_t> bytes);

}  // namespace quib
