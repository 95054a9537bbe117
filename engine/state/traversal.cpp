/*
 * Builds result lists from maps, spans and the container store, one pass each, with the full size
 * reserved first. Where an index must become a container id the arena is asked, and a missing id
 * stops the process; a state that fails to load or convert is instead returned as an error.
 */
#include "engine/state/traversal.h"

#include <string>

namespace quib {

std::vector<InternalString> map_value_keys(const QuibValueMap& map) {
  std::vector<InternalString> keys;
  keys.reserve(map.size());
  for (const auto& [key, value] : map) keys.emplace_back(std::string_view(key));
  return keys;
}

std::vector<ContainerID> container_ids_of(std::span<const ContainerIdx> idxs, const SharedArena& arena) {
  std::vector<ContainerID> out;
  out.reserve(idxs.size());
  for (ContainerIdx idx : idxs) {
    std::optional<ContainerID> id = arena.idx_to_id(idx);
    QUIB_ASSERT_MSG(id.has_value(), "a container index handed to the traversal has an id in the arena");
    out.push_back(std::move(*id));
  }
  return out;
}

QuibResult<std::vector<ContainerDiff>> full_state_diff_entries(InnerStore<StateStoreTraits>& store,
                                                               const SharedArena& arena) {
  std::vector<ContainerDiff> out;
  out.reserve(store.loaded().size());
  for (auto& [idx, wrapper] : store.loaded()) {
    auto state = wrapper.get_state_mut(idx);
    // A failure drops the entries gathered so far, but wrappers already visited keep whatever
    // get_state_mut did to them.
    if (!state) return std::unexpected(state.error());
    auto event = (*state)->to_diff(arena);
    if (!event) return std::unexpected(event.error());
    out.push_back(ContainerDiff{StateDiff(std::move(*event)), idx, false, DiffCalcMode::Checkout});
  }
  return out;
}

std::vector<ContainerEvent> event_entries_of_diffs(
    std::unordered_map<ContainerIdx, std::pair<StateDiff, ContainerPath>> diffs, const SharedArena& arena) {
  std::vector<ContainerEvent> out;
  out.reserve(diffs.size());
  for (auto& [idx, entry] : diffs) {
    std::optional<ContainerID> id = arena.idx_to_id(idx);
    QUIB_ASSERT_MSG(id.has_value(), "a container with a diff has an id in the arena");
    const EventDiff* diff = entry.first.as_external();
    QUIB_ASSERT_MSG(diff != nullptr, "a diff handed to events is an external diff");
    // Read before the id is moved: braced initialisers run left to right, so asking the id inside
    // them would read a moved-from value. The path is moved too, while the diff, reached through a
    // const pointer, is copied.
    bool unknown = id->container_type().is_unknown();
    out.push_back(ContainerEvent{std::move(*id), idx, unknown, std::move(entry.second), *diff});
  }
  return out;
}

}  // namespace quib
