// Small steps that the document state, the map decoder and the diff
// calculator run over collections of their own: each turns the entries of
// one collection into a list, in the collection's iteration order (hash order
// for hash maps and sets; callers that need an order sort).
#pragma once

#include <cstdint>
#include <span>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engine/arena.h"
#include "engine/common/assert.h"
#include "engine/common/container_id.h"
#include "engine/common/container_idx.h"
#include "engine/common/internal_string.h"
#include "engine/common/value.h"

namespace quib {

// The keys of a Map value's hash map, as interned keys (inline up to 7 bytes).
std::vector<InternalString> map_value_keys(const QuibValueMap& map);

// The ids of indexes, in their order. Requires: every index is registered.
std::vector<ContainerID> container_ids_of(std::span<const ContainerIdx> idxs, const SharedArena& arena);

// (stored depth, index) per container of `set`, from a calculator table whose
// entries hold the depth first. The set is consumed.
// Requires: every container of the set has an entry in `calculators`.
template <class CalculatorMap>
std::vector<std::pair<std::uint16_t, ContainerIdx>> changed_containers_with_depth(
    std::unordered_set<ContainerIdx> set, const CalculatorMap& calculators) {
  std::vector<std::pair<std::uint16_t, ContainerIdx>> out;
  out.reserve(set.size());
  for (ContainerIdx idx : set) {
    auto it = calculators.find(idx);
    QUIB_ASSERT_MSG(it != calculators.end(), "called `Option::unwrap()` on a `None` value");
    out.emplace_back(it->second.first, idx);
  }
  return out;
}

}  // namespace quib
