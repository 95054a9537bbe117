// The decoded state of one container, by kind.
//
// Maps, lists, movable lists, texts and trees have their states (a text's is
// RichtextState, engine/container/richtext/). The unknown state (a kind
// written by a newer engine) keeps the container's stored body (everything
// after the entry header) byte for byte, on every path, and is never edited.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "engine/shared_arena/shared_arena.h"
#include "engine/common/container_id.h"
#include "engine/common/container_idx.h"
#include "engine/common/error.h"
#include "engine/common/value.h"
#include "engine/container/richtext/richtext_state.h"
#include "engine/kv_store/shared_bytes.h"
#include "engine/state/list_state.h"
#include "engine/state/map_state.h"
#include "engine/state/movable_list_state.h"
#include "engine/state/tree_state.h"

namespace quib {

// Whether the document's state takes the ops of containers of `kind`: every
// kind has its state and its diff calculator; ops of kinds this engine does
// not know are kept and change no state.
constexpr bool state_takes_ops_of(ContainerType kind) {
  return kind == ContainerType::Map || kind == ContainerType::List || kind == ContainerType::MovableList ||
         kind == ContainerType::Text || kind == ContainerType::Tree || kind.is_unknown();
}

// A state kept in its stored form: `body` is the entry after its header;
// none for a container created empty here.
struct UnknownState {
  ContainerIdx idx;
  std::optional<SharedBytes> body;
};

class ContainerState {
 public:
  using Variant = std::variant<std::unique_ptr<ListState>, std::unique_ptr<MovableListState>,
                               std::unique_ptr<MapState>, std::unique_ptr<RichtextState>,
                               std::unique_ptr<TreeState>, UnknownState>;

  template <class V>
    requires std::is_constructible_v<Variant, V>
  ContainerState(V v) : v_(std::move(v)) {}

  // The empty state of the index's kind (its top five bits).
  static ContainerState new_empty(ContainerIdx idx);
  // A state over a stored body, for a kind that is kept stored.
  // Requires: `idx` is of an unknown kind.
  static ContainerState stored(ContainerIdx idx, SharedBytes body);

  ContainerIdx idx() const;
  Variant& variant() { return v_; }
  const Variant& variant() const { return v_; }
  MapState* as_map() {
    auto* p = std::get_if<std::unique_ptr<MapState>>(&v_);
    return p ? p->get() : nullptr;
  }
  const MapState* as_map() const {
    const auto* p = std::get_if<std::unique_ptr<MapState>>(&v_);
    return p ? p->get() : nullptr;
  }
  template <class S>
  S* as() {
    auto* p = std::get_if<std::unique_ptr<S>>(&v_);
    return p ? p->get() : nullptr;
  }
  template <class S>
  const S* as() const {
    const auto* p = std::get_if<std::unique_ptr<S>>(&v_);
    return p ? p->get() : nullptr;
  }
  bool is_unknown() const { return std::holds_alternative<UnknownState>(v_); }
  // The stored body of an unknown state; null for a built state or when the
  // state was created empty.
  const SharedBytes* stored_body() const;

  // No data: a map without entries (tombstones count), a list without
  // elements, a movable list without items or elements, a text without text
  // or style anchors, a tree without nodes; never an unknown state.
  bool is_empty() const;
  // The container's value; an unknown state reads as null.
  QuibResult<QuibValue> get_value() const;
  // Child containers of live values (a map's in key order, a list's in list
  // order); a tree's are the meta maps of all its nodes, deleted ones
  // included. Text and unknown states report none.
  std::vector<ContainerID> child_containers() const;
  // Whether the state holds `id` as a live child.
  bool holds_child(const ContainerID& id) const;
  // The whole state as an event diff. Unknown gives the Unknown event.
  QuibResult<EventDiff> to_diff(const SharedArena& arena) const;

 private:
  Variant v_;
};

}  // namespace quib
