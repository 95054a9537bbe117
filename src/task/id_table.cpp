/*
 * Stores ids in an open-addressed table with linear probing; add() and find() share one probe,
 * which can stop at the first empty slot because entries are never removed.
 */
#include "src/task/id_table.h"

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

namespace kiv {

IdTable::IdTable(std::size_t count) : count_(count) {
  // At most two thirds full, so that a probe seldom runs past a slot or two.
  const std::size_t size = std::bit_ceil(count + count / 2 + 1);
  // The size is a power of two so that a mask can wrap the index: 6 ids give bit_ceil(10) = 16
  // slots and mask 15. At least one slot stays empty, which ends the probe for an absent id.
  slots_.resize(size);
  mask_ = size - 1;
}

std::size_t IdTable::probe(std::string_view id, std::uint64_t hash) const {
  for (std::size_t at = hash & mask_;; at = (at + 1) & mask_) {
    const Slot& slot = slots_[at];
    if (slot.position == kEmpty) return at;
    if (slot.hash == hash && slot.size == id.size() && std::memcmp(slot.data, id.data(), id.size()) == 0) {
      return at;
    }
  }
}

std::optional<std::uint32_t> IdTable::add(std::string_view id) {
  if (added_ >= count_) {
    std::fprintf(stderr, "an IdTable must be given no more ids than it was made for\n");
    std::abort();
  }
  const std::uint64_t hash = std::hash<std::string_view>{}(id);
  Slot& slot = slots_[probe(id, hash)];
  const std::uint32_t position = added_++;
  // The position is already used up here, so later ids keep matching the caller's order.
  if (slot.position != kEmpty) return slot.position;
  slot = {hash, id.data(), static_cast<std::uint32_t>(id.size()), position};
  return std::nullopt;
}

std::optional<std::uint32_t> IdTable::find(std::string_view id) const {
  const Slot& slot = slots_[probe(id, std::hash<std::string_view>{}(id))];
  if (slot.position == kEmpty) return std::nullopt;
  return slot.position;
}

}  // namespace kiv
