#include "engine/state/container_state.h"

#include "engine/common/assert.h"
#include "engine/common/column_cursor.h"
#include "engine/state/container_store/inner_store.h"
#include "engine/state/list_value_decode.h"

namespace quib {

namespace {

QuibError not_supported(std::string_view what) {
  return QuibError::NotImplemented{fmt::format("{} state is not supported yet", what)};
}

// The value section of a list stand-in body.
QuibResult<QuibValue> list_value(const SharedBytes& body) {
  auto r = decode_list_value(body.view());
  if (!r) return std::unexpected(r.error());
  return std::move(r->first);
}

}  // namespace

ContainerState ContainerState::new_empty(ContainerIdx idx) {
  switch (empty_state_kind(idx)) {
    case EmptyStateKind::Map:
      return ContainerState(std::make_unique<MapState>(idx));
    case EmptyStateKind::List:
      return ContainerState(std::make_unique<ListState>(ListState{idx, std::nullopt}));
    case EmptyStateKind::Richtext:
      return text_state::new_empty(idx);
    case EmptyStateKind::Tree:
      return ContainerState(std::make_unique<TreeState>(TreeState{idx, std::nullopt}));
    case EmptyStateKind::MovableList:
      return ContainerState(std::make_unique<MovableListState>(MovableListState{idx, std::nullopt}));
    case EmptyStateKind::Unknown:
      return ContainerState(UnknownState{idx, std::nullopt});
  }
  QUIB_UNREACHABLE();
}

ContainerState ContainerState::stored(ContainerIdx idx, SharedBytes body) {
  switch (empty_state_kind(idx)) {
    case EmptyStateKind::List:
      return ContainerState(std::make_unique<ListState>(ListState{idx, std::move(body)}));
    case EmptyStateKind::Tree:
      return ContainerState(std::make_unique<TreeState>(TreeState{idx, std::move(body)}));
    case EmptyStateKind::MovableList:
      return ContainerState(std::make_unique<MovableListState>(MovableListState{idx, std::move(body)}));
    case EmptyStateKind::Unknown:
      return ContainerState(UnknownState{idx, std::move(body)});
    case EmptyStateKind::Map:
    case EmptyStateKind::Richtext:
      break;
  }
  QUIB_UNREACHABLE();
}

ContainerIdx ContainerState::idx() const {
  return std::visit(
      [](const auto& s) -> ContainerIdx {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, UnknownState>) {
          return s.idx;
        } else if constexpr (std::is_same_v<S, std::unique_ptr<MapState>>) {
          return s->idx();
        } else if constexpr (std::is_same_v<S, TextStatePtr>) {
          return text_state::idx(*s);
        } else {
          return s->idx;
        }
      },
      v_);
}

const SharedBytes* ContainerState::stored_body() const {
  return std::visit(
      [](const auto& s) -> const SharedBytes* {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, UnknownState>) {
          return s.body ? &*s.body : nullptr;
        } else if constexpr (std::is_same_v<S, std::unique_ptr<MapState>> ||
                             std::is_same_v<S, TextStatePtr>) {
          return nullptr;
        } else {
          return s->body ? &*s->body : nullptr;
        }
      },
      v_);
}

bool ContainerState::is_empty() const {
  if (const MapState* m = as_map()) return m->is_state_empty();
  if (const RichtextState* t = as_richtext()) return text_state::is_empty(*t);
  if (is_unknown()) return false;
  // A stand-in holding a stored body has data as far as anyone can tell.
  return stored_body() == nullptr;
}

QuibResult<QuibValue> ContainerState::get_value() const {
  struct Visitor {
    QuibResult<QuibValue> operator()(const std::unique_ptr<MapState>& s) const { return s->get_value(); }
    QuibResult<QuibValue> operator()(const std::unique_ptr<ListState>& s) const {
      return s->body ? list_value(*s->body) : QuibValue::from_list(QuibValueList{});
    }
    QuibResult<QuibValue> operator()(const std::unique_ptr<MovableListState>& s) const {
      return s->body ? list_value(*s->body) : QuibValue::from_list(QuibValueList{});
    }
    QuibResult<QuibValue> operator()(const TextStatePtr& s) const { return text_state::value(*s); }
    QuibResult<QuibValue> operator()(const std::unique_ptr<TreeState>& s) const {
      if (!s->body) return QuibValue::from_list(QuibValueList{});
      return std::unexpected(not_supported("tree"));
    }
    // A newer engine's container: nothing here can read it, so it reads as
    // null rather than stopping on data from a peer.
    QuibResult<QuibValue> operator()(const UnknownState&) const { return QuibValue::null(); }
  };
  return std::visit(Visitor{}, v_);
}

std::vector<ContainerID> ContainerState::child_containers() const {
  if (const MapState* m = as_map()) return m->get_child_containers();
  return {};
}

bool ContainerState::holds_child(const ContainerID& id) const {
  if (const MapState* m = as_map()) return m->get_child_index(id).has_value();
  // Lists, movable lists and trees answer through their child indexes once
  // they are built; text and unknown states never hold children.
  return false;
}

QuibResult<EventDiff> ContainerState::to_diff(const SharedArena& arena) const {
  struct Visitor {
    const SharedArena& arena;
    QuibResult<EventDiff> operator()(const std::unique_ptr<MapState>& s) const { return s->to_diff(arena); }
    QuibResult<EventDiff> operator()(const std::unique_ptr<ListState>&) const { return std::unexpected(not_supported("list")); }
    QuibResult<EventDiff> operator()(const std::unique_ptr<MovableListState>&) const {
      return std::unexpected(not_supported("movable list"));
    }
    QuibResult<EventDiff> operator()(const TextStatePtr& s) const {
      return text_state::to_diff(*s);
    }
    QuibResult<EventDiff> operator()(const std::unique_ptr<TreeState>&) const { return std::unexpected(not_supported("tree")); }
    QuibResult<EventDiff> operator()(const UnknownState&) const { return EventDiff(EventDiff::Unknown{}); }
  };
  return std::visit(Visitor{arena}, v_);
}

}  // namespace quib
