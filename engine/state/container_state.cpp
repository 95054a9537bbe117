/*
 * Runs each question asked of a container's state on the state class its variant currently holds.
 * An index enters through new_empty() or stored(), which read the kind from its top bits and pick
 * the alternative; later calls look only at the alternative, not at the index again. Built states
 * sit behind unique_ptr and answer by their own methods, while an unknown state is a plain struct
 * for which this code supplies fixed answers. Errors from the built states are passed on
 * unchanged.
 */
#include "engine/state/container_state.h"

#include "engine/common/assert.h"
#include "engine/diff/rope_diff.h"
#include "engine/state/container_store/inner_store.h"
#include "engine/state/traversal.h"

namespace quib {

// The kind is the index shifted right by its position bits: 0x20000005 gives 4, so a movable list,
// while 0x28000000 gives 5 and lands in Unknown.
ContainerState ContainerState::new_empty(ContainerIdx idx) {
  switch (empty_state_kind(idx)) {
    case EmptyStateKind::Map:
      return ContainerState(std::make_unique<MapState>(idx));
    case EmptyStateKind::List:
      return ContainerState(std::make_unique<ListState>(idx));
    case EmptyStateKind::Richtext:
      return ContainerState(std::make_unique<RichtextState>(idx, nullptr));
    case EmptyStateKind::Tree:
      return ContainerState(std::make_unique<TreeState>(idx, 0));
    case EmptyStateKind::MovableList:
      return ContainerState(std::make_unique<MovableListState>(idx));
    case EmptyStateKind::Unknown:
      // With no body, stored_body() returns null, which tells this state from one made by
      // stored().
      return ContainerState(UnknownState{idx, std::nullopt});
  }
  QUIB_UNREACHABLE();
}

// Takes over `body` without reading it. A known kind breaks out of the switch into the unreachable
// marker, so callers must sort out the kind first.
ContainerState ContainerState::stored(ContainerIdx idx, SharedBytes body) {
  switch (empty_state_kind(idx)) {
    case EmptyStateKind::Unknown:
      return ContainerState(UnknownState{idx, std::move(body)});
    default:
      break;
  }
  QUIB_UNREACHABLE();
}

ContainerIdx ContainerState::idx() const {
  return std::visit(
      [](const auto& s) -> ContainerIdx {
        using S = std::decay_t<decltype(s)>;
        // The branch must be chosen at compile time: UnknownState has an `idx` field and no `->`,
        // so a plain `if` would not compile for every alternative.
        if constexpr (std::is_same_v<S, UnknownState>) {
          return s.idx;
        } else {
          return s->idx();
        }
      },
      v_);
}

const SharedBytes* ContainerState::stored_body() const {
  // The pointer leads into this object's own variant, so it must not be used after the state is
  // destroyed or assigned over.
  if (const auto* u = std::get_if<UnknownState>(&v_)) return u->body ? &*u->body : nullptr;
  return nullptr;
}

bool ContainerState::is_empty() const {
  if (const MapState* m = as_map()) return m->is_state_empty();
  if (const ListState* l = as<ListState>()) return l->is_empty();
  if (const MovableListState* m = as<MovableListState>()) return m->is_empty();
  if (const TreeState* t = as<TreeState>()) return t->is_empty();
  if (const RichtextState* t = as<RichtextState>()) return t->is_empty();
  // An unknown state has data as far as anyone can tell.
  return false;
}

// std::visit needs an overload for every alternative, so a kind added to the variant fails to
// compile here, whereas the as<S>() chains would silently fall through to their last return.
QuibResult<QuibValue> ContainerState::get_value() const {
  struct Visitor {
    QuibResult<QuibValue> operator()(const std::unique_ptr<MapState>& s) const { return s->get_value(); }
    QuibResult<QuibValue> operator()(const std::unique_ptr<ListState>& s) const { return s->get_value(); }
    QuibResult<QuibValue> operator()(const std::unique_ptr<MovableListState>& s) const { return s->get_value(); }
    QuibResult<QuibValue> operator()(const std::unique_ptr<RichtextState>& s) const { return s->to_string(); }
    QuibResult<QuibValue> operator()(const std::unique_ptr<TreeState>& s) const { return s->get_value(); }
    // A newer engine's container: nothing here can read it, so it reads as
    // null rather than stopping on data from a peer.
    QuibResult<QuibValue> operator()(const UnknownState&) const { return QuibValue::null(); }
  };
  return std::visit(Visitor{}, v_);
}

std::vector<ContainerID> ContainerState::child_containers() const {
  if (const MapState* m = as_map()) return m->get_child_containers();
  if (const ListState* l = as<ListState>()) return l->child_containers();
  if (const MovableListState* m = as<MovableListState>()) return m->child_containers();
  if (const TreeState* t = as<TreeState>()) return tree_meta_map_ids(t->nodes());
  return {};
}

// Only presence counts: the lookups' positions are dropped, and a child at index 0 is still held
// because has_value() is tested, not the number.
bool ContainerState::holds_child(const ContainerID& id) const {
  if (const MapState* m = as_map()) return m->get_child_index(id).has_value();
  if (const ListState* l = as<ListState>()) return l->get_child_index(id).has_value();
  if (const MovableListState* m = as<MovableListState>()) return m->get_child_index(id, ListMeasure::User).has_value();
  if (const TreeState* t = as<TreeState>()) return t->contains(id);
  // Text and unknown states never hold children.
  return false;
}

QuibResult<EventDiff> ContainerState::to_diff(const SharedArena& arena) const {
  struct Visitor {
    const SharedArena& arena;
    QuibResult<EventDiff> operator()(const std::unique_ptr<MapState>& s) const { return s->to_diff(arena); }
    QuibResult<EventDiff> operator()(const std::unique_ptr<ListState>& s) const { return s->to_diff(arena); }
    QuibResult<EventDiff> operator()(const std::unique_ptr<MovableListState>& s) const { return s->to_diff(arena); }
    QuibResult<EventDiff> operator()(const std::unique_ptr<RichtextState>& s) const {
      // A text yields a diff of its own type, which is wrapped here to fit the common event type.
      return make_event_text_diff(s->to_diff());
    }
    QuibResult<EventDiff> operator()(const std::unique_ptr<TreeState>& s) const { return s->to_diff(); }
    QuibResult<EventDiff> operator()(const UnknownState&) const { return EventDiff(EventDiff::Unknown{}); }
  };
  return std::visit(Visitor{arena}, v_);
}

}  // namespace quib
