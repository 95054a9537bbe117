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
    QUIB_ASSERT_MSG(id.has_value(), "called `Option::unwrap()` on a `None` value");
    out.push_back(std::move(*id));
  }
  return out;
}

}  // namespace quib
