// How much of a loaded state image is checked before it is read.
#pragma once

#include <cstdint>

namespace quib {

// Whole: every block of the image is decoded and every container entry's
// header checked when the image is loaded, so a damaged entry fails the
// load. OnRead: a block's entries are checked when the block is first read
// from, so a damaged entry fails every read of its block instead; a caller
// that reads a few containers of a large image decodes a few blocks.
enum class ImageCheck : std::uint8_t { Whole, OnRead };

}  // namespace quib
