// The head of a value that fills a large block alone: its first bytes,
// decoded without the rest of the block where its stored form allows. A
// reader that needs only a value's leading fields (the header of a change
// block, say) skips decompressing the remainder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/kv_store/block.h"
#include "engine/kv_store/shared_bytes.h"

namespace quib {

// Replaces `out` with the first `len` bytes of a large block's body (its
// value), decoding from `stored_body` only what they need. Gives false
// where that cannot be done without decoding the whole body: the body is
// not LZ4, holds fewer than `len` bytes in its first frame block, or its
// frame is not one of the plain frames compress_block writes. Damaged
// bytes also give false, so that decoding the body whole reports them as
// it always has. `out` is unspecified after false.
// Requires: `stored_body` is the stored body without its checksum.
bool decompress_block_head(std::vector<std::uint8_t>& out, ByteView stored_body, CompressionType compression,
                           std::size_t len);

}  // namespace quib
