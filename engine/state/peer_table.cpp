/*
 * Encodes a list of peer ids and decodes it again from a cursor; the two functions mirror each
 * other, so a layout change belongs in both.
 */
#include "engine/state/peer_table.h"

#include "engine/common/leb128.h"

namespace quib {

void write_peer_table(std::vector<std::uint8_t>& out, std::span<const PeerID> peers) {
  write_varint_u64(out, peers.size());
  for (PeerID p : peers) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(p >> (8 * i)));
  }
}

std::optional<std::vector<PeerID>> read_peer_table(ColumnCursor& cursor) {
  auto count = cursor.read_varint_u64();
  // Dividing the bytes left avoids the overflow that multiplying the count could cause: with 23
  // left, 23 / 8 is 2, so a count of 3 is refused.
  if (!count || *count > cursor.remaining() / 8) return std::nullopt;
  std::vector<PeerID> peers;
  peers.reserve(static_cast<std::size_t>(*count));
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto raw = cursor.take_bytes(8);
    if (!raw) return std::nullopt;
    PeerID p = 0;
    for (int b = 0; b < 8; ++b) p |= static_cast<PeerID>((*raw)[b]) << (8 * b);
    peers.push_back(p);
  }
  return peers;
}

}  // namespace quib
