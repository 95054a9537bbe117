// Small steps that the document state, the map decoder and the diff
// calculator run over collections of their own: each turns the entries of
// one collection into a list, in the collection's iteration order (hash order
// for hash maps and sets; callers that need an order sort).
#pragma once

#include <cstdint>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engine/shared_arena/shared_arena.h"
#include "engine/common/assert.h"
#include "engine/common/container_id.h"
#include "engine/common/container_idx.h"
#include "engine/common/internal_string.h"
#include "engine/common/error.h"
#include "engine/common/value.h"
#include "engine/diff/diff.h"
#include "engine/state/container_store/inner_store.h"
#include "engine/state/container_wrapper.h"
#include "engine/state/diff_event.h"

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

// One recorded entry per container loaded in `store`: its whole state as an
// event diff, not new, mode Checkout. Every wrapper is left holding its
// decoded state without cached bytes or value, so the next encoding of the
// store re-encodes every container. Errors: a stored state that does not
// decode, or a kind whose whole-state diff is not built yet.
QuibResult<std::vector<ContainerDiff>> full_state_diff_entries(InnerStore<StateStoreTraits>& store,
                                                               const SharedArena& arena);

// One event entry per (container, (diff, path)); the map is consumed.
// Requires: every index is registered and every diff is in event form (the
// process stops otherwise).
std::vector<ContainerEvent> event_entries_of_diffs(
    std::unordered_map<ContainerIdx, std::pair<StateDiff, ContainerPath>> diffs, const SharedArena& arena);

// The meta map of every node of a tree's node table (deleted nodes
// included): the Map container created with the node's id.
template <class NodeTable>
std::vector<ContainerID> tree_meta_map_ids(const NodeTable& nodes) {
  std::vector<ContainerID> out;
  out.reserve(nodes.size());
  for (const auto& [id, node] : nodes) {
    const TreeID& tree_id = id;
    out.push_back(ContainerID::new_normal(ID(tree_id.peer, tree_id.counter), ContainerType::Map));
  }
  return out;
}

}  // namespace quib
