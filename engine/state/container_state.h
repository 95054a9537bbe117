// The decoded state of one container, by kind.
//
// Maps and texts have their states (a text's is RichtextState,
// engine/container/richtext/). The list, movable-list and tree states get
// their behaviour later; until then each kind has a stand-in that keeps the
// container's stored body (everything after the entry header) byte for byte,
// so that reading, storing and exporting a document that holds them loses
// nothing, while an edit or a diff for them is refused with NotImplemented.
// The unknown state (a kind written by a newer engine) keeps its body the
// same way, on every path, and is never edited.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "engine/arena.h"
#include "engine/common/container_id.h"
#include "engine/common/container_idx.h"
#include "engine/common/error.h"
#include "engine/common/value.h"
#include "engine/kv_store/shared_bytes.h"
#include "engine/state/map_state.h"

namespace quib {

// engine/container/richtext/richtext_state.h. It stays out of this header
// and out of container_state.cpp: the rich-text tree's headers and the
// key-value store's (which container_state.cpp takes in) both declare a
// quib::Bound, so the text state is reached through these calls, defined in
// text_container_state.cpp.
class RichtextState;

// Owns one RichtextState; destroyed where the type is complete.
class TextStatePtr {
 public:
  explicit TextStatePtr(std::unique_ptr<RichtextState> p);
  TextStatePtr(TextStatePtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  TextStatePtr& operator=(TextStatePtr&& o) noexcept;
  TextStatePtr(const TextStatePtr&) = delete;
  TextStatePtr& operator=(const TextStatePtr&) = delete;
  ~TextStatePtr();

  RichtextState* get() const { return p_; }
  RichtextState* operator->() const { return p_; }
  RichtextState& operator*() const { return *p_; }

 private:
  RichtextState* p_;
};

// Whether the document's state takes the ops of containers of `kind`. Maps
// do; ops of kinds this engine does not know are kept and change no state.
// The states of texts, lists, movable lists and trees are not built yet, so
// an import that holds their ops is refused whole until they are.
constexpr bool state_takes_ops_of(ContainerType kind) {
  return kind == ContainerType::Map || kind.is_unknown();
}

// A state kept in its stored form: `body` is the entry after its header;
// none for a container created empty here.
template <int Kind>
struct StoredBodyState {
  ContainerIdx idx;
  std::optional<SharedBytes> body;
};
using ListState = StoredBodyState<1>;
using MovableListState = StoredBodyState<4>;
using TreeState = StoredBodyState<3>;
struct UnknownState {
  ContainerIdx idx;
  std::optional<SharedBytes> body;
};

class ContainerState {
 public:
  using Variant = std::variant<std::unique_ptr<ListState>, std::unique_ptr<MovableListState>,
                               std::unique_ptr<MapState>, TextStatePtr,
                               std::unique_ptr<TreeState>, UnknownState>;

  template <class V>
    requires std::is_constructible_v<Variant, V>
  ContainerState(V v) : v_(std::move(v)) {}

  // The empty state of the index's kind (its top five bits).
  static ContainerState new_empty(ContainerIdx idx);
  // A state over a stored body, for a kind that is kept stored.
  // Requires: `idx` is not a map or a text.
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
  RichtextState* as_richtext() {
    auto* p = std::get_if<TextStatePtr>(&v_);
    return p ? p->get() : nullptr;
  }
  const RichtextState* as_richtext() const {
    const auto* p = std::get_if<TextStatePtr>(&v_);
    return p ? p->get() : nullptr;
  }
  bool is_unknown() const { return std::holds_alternative<UnknownState>(v_); }
  // The stored body of a stand-in or unknown state; null for a map, a text
  // or when the state was created empty.
  const SharedBytes* stored_body() const;

  // No data: a map without entries (tombstones count); a text without text
  // or anchors; a stand-in created empty; never an unknown state.
  bool is_empty() const;
  // The container's value. Stand-ins read it from their body (a tree's is not
  // supported yet); an unknown state has none (internal error).
  QuibResult<QuibValue> get_value() const;
  // Child containers of live values (a map's in key order); stand-ins and
  // unknown states report none.
  std::vector<ContainerID> child_containers() const;
  // Whether the state holds `id` as a live child.
  bool holds_child(const ContainerID& id) const;
  // The whole state as an event diff. A text gives its Text event, Unknown
  // the Unknown event; the stand-ins are not supported yet.
  QuibResult<EventDiff> to_diff(const SharedArena& arena) const;

 private:
  Variant v_;
};

namespace text_state {
ContainerState new_empty(ContainerIdx idx);
ContainerIdx idx(const RichtextState& s);
bool is_empty(const RichtextState& s);
QuibValue value(const RichtextState& s);
EventDiff to_diff(const RichtextState& s);
}  // namespace text_state

}  // namespace quib
