// Feeds arbitrary bytes to the foundation's decoders: version vectors,
// frontiers, container ids, op-id keys and the cursor's reads. Whatever they
// accept must encode and read back to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "engine/common/column_cursor.h"
#include "engine/common/container_id.h"
#include "engine/common/id.h"
#include "engine/version/version.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const std::uint8_t> bytes(data, size);

  if (auto vv = quib::VersionVector::decode(bytes)) {
    auto again = quib::VersionVector::decode(vv->encode());
    if (!again || !(*again == *vv)) std::abort();
    for (const auto& [peer, counter] : *vv) {
      if (counter <= 0) std::abort();
    }
  }

  quib::SliceReader reader(bytes);
  if (auto f = quib::Frontiers::deserialize(reader)) {
    auto encoded = f->encode();
    quib::SliceReader back(encoded);
    auto again = quib::Frontiers::deserialize(back);
    if (!again || !(*again == *f)) std::abort();
  }

  if (auto id = quib::ContainerID::from_bytes(bytes)) {
    auto again = quib::ContainerID::from_bytes(id->to_bytes());
    if (!again || !(*again == *id)) std::abort();
  }

  if (auto id = quib::ID::from_bytes(bytes)) {
    if (!(quib::ID::from_bytes(id->to_bytes()) == *id)) std::abort();
  }

  quib::ColumnCursor cursor(bytes);
  while (!cursor.at_end()) {
    std::size_t before = cursor.position();
    auto s = cursor.read_string();
    if (!s) {
      auto v = cursor.read_zigzag_i128();
      if (!v) break;
    }
    if (cursor.position() <= before) std::abort();  // every read advances
  }
  return 0;
}
