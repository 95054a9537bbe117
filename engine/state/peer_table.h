// The peer table of the list, movable-list and tree snapshot bodies: a LEB128
// count, then each peer as 8 bytes little-endian.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/common/column_cursor.h"
#include "engine/common/id.h"

namespace quib {

void write_peer_table(std::vector<std::uint8_t>& out, std::span<const PeerID> peers);
// None when the table is cut short; a count the remaining bytes cannot hold
// is refused before anything is reserved for it.
std::optional<std::vector<PeerID>> read_peer_table(ColumnCursor& cursor);

}  // namespace quib
