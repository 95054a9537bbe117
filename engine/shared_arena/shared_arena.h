// SharedArena: a document's registry of containers and its store of op
// payloads.
//
// - Every ContainerID the document meets gets a ContainerIdx (kind in the top
//   bits, registration position below), mapped both ways. Indices are never
//   reused or removed.
// - It records each container's parent and depth below the roots (root 1,
//   child of depth n at n + 1), asking a replaceable parent resolver about a
//   container whose parent it was never told.
// - It keeps the roots in the order they were first met.
// - It stores the values of list inserts and the text of text inserts, which
//   ops then name by position instead of owning them. Positions, ranges and
//   byte views handed out stay valid for the life of the arena.
//
// SharedArena is a handle: copies share one arena (the op log and the state
// hold the same one, so a container has one index in both).
//
// Locking: the container registry (ids, indices, depths, parents, roots,
// resolver) has one mutex, the value list another and the text store a third;
// each operation holds them only for its own duration and never returns with
// one held. The value mutex may be held while the registry mutex is taken
// (visit_child_containers), never the other way round; the text store's
// mutex is never held together with another. The parent resolver runs with
// the registry mutex held from the depth rule and the loaders, so it must not
// call back into the same arena.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engine/shared_arena/str_arena.h"
#include "engine/common/lock.h"
#include "engine/common/append_only_bytes.h"
#include "engine/common/container_id.h"
#include "engine/common/container_idx.h"
#include "engine/common/assert.h"
#include "engine/common/error.h"
#include "engine/common/value.h"
#include "engine/change/op.h"

namespace quib {

// Asked for the parent of a Normal container the arena has no parent record
// of; none when it cannot tell.
using ParentResolver = std::function<std::optional<ContainerID>(const ContainerID&)>;

// A code-point range start..end (end exclusive) of the arena's text.
struct ArenaRange {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  std::uint32_t len() const { return end - start; }
  friend bool operator==(const ArenaRange&, const ArenaRange&) = default;
};

// Where alloc_str put a text: its bytes and its code-point range.
struct StrAllocResult {
  BytesSlice bytes;
  ArenaRange unicode;
};

class SharedArena {
 public:
  // An empty arena with no parent resolver.
  SharedArena();

  // Whether both handles share one arena.
  bool same_arena(const SharedArena& other) const { return inner_ == other.inner_; }

  // ---- Container registry. ----

  // The index of `id`, registering it when new. A root gets depth 1, no
  // parent and a place in the roots; a Normal id starts with unknown depth.
  ContainerIdx register_container(const ContainerID& id) const;
  // The index of a registered id; never registers.
  std::optional<ContainerIdx> id_to_idx(const ContainerID& id) const;
  // A copy of the id at the index's position; none past the end (the type
  // bits are not checked).
  std::optional<ContainerID> idx_to_id(ContainerIdx idx) const;
  // Every registered root, in registration order.
  std::vector<ContainerIdx> root_containers() const;
  // The number of listed roots, as a mark for unlist_roots_after.
  std::size_t root_count() const;
  // Takes the roots listed after the mark `count` off the list (an import
  // that is undone named them). They stay registered, so indexes already
  // handed out stay valid, and the next register_container of one lists it
  // again.
  void unlist_roots_after(std::size_t count) const;
  // Takes these roots off the list, as unlist_roots_after does; indexes
  // that are not listed roots are left alone.
  void unlist_roots(const std::unordered_set<ContainerIdx>& roots) const;
  // The number of registered containers.
  std::size_t container_count() const;

  // The parent's index, or none for a container without parent: a root,
  // one recorded without parent, or one whose parent is neither recorded
  // nor known to the resolver. A parent found through the resolver is
  // registered and recorded, so the resolver is asked once per container.
  // Requires: `idx` was issued by this arena.
  std::optional<ContainerIdx> get_parent(ContainerIdx idx) const;
  // Records the parent of `child` (none: no parent) and sets the child's
  // depth from the parent's (unknown when the parent's is). Requires: both
  // issued by this arena.
  void set_parent(ContainerIdx child, std::optional<ContainerIdx> parent) const;
  // The depth (root 1), or none while the chain of parents does not reach a
  // root (a missing parent, or a cycle in stored data). Requires: `idx`
  // was issued by this arena.
  std::optional<std::uint16_t> get_depth(ContainerIdx idx) const;

  // Calls `visitor(ContainerIdx)` with the container, then its parent, and
  // so on up to the first container without parent. No arena mutex is held
  // while the visitor runs. A parent chain that comes back to a container
  // already visited (possible only with corrupt stored data) ends the walk
  // with DecodeDataCorruptionError.
  template <class Visitor>
  QuibResult<void> with_ancestors(ContainerIdx idx, Visitor&& visitor) const;

  // Replaces the parent resolver (none removes it).
  void set_parent_resolver(ParentResolver resolver) const;

  // Registers the containers of a container store and fills `loaded`, under
  // one hold of the registry mutex. `walk(visit)` must call
  // `visit(key, value)` for every entry of the store (key: the bytes of a
  // ContainerID, value: the container's stored bytes) and stop early when
  // `visit` returns false. `make(value_bytes)` builds a wrapper, as a
  // Wrapper or as QuibResult<Wrapper>.
  //
  // load_containers: an index that `loaded` already holds is skipped.
  // load_containers_with_parents: also records each container's parent
  // (`parent_of(wrapper)`, an optional ContainerID) and depth, replacing any
  // wrapper in `loaded`.
  //
  // A key that is not a ContainerID fails with DecodeDataCorruptionError;
  // the containers registered before it stay registered.
  template <class Wrapper, class Walk, class Make>
  QuibResult<void> load_containers(Walk&& walk, std::unordered_map<ContainerIdx, Wrapper>& loaded,
                                                 Make&& make) const;
  template <class Wrapper, class Walk, class Make, class ParentOf>
  QuibResult<void> load_containers_with_parents(Walk&& walk,
                                                              std::unordered_map<ContainerIdx, Wrapper>& loaded,
                                                              Make&& make, ParentOf&& parent_of) const;

  // ---- Payload store. ----

  // Appends copies of `values`; returns the range they occupy.
  SliceRange alloc_values(std::span<const QuibValue> values) const;
  // A copy of the value at `index` (payloads shared), or none past the end.
  std::optional<QuibValue> get_value(std::size_t index) const;
  // Copies of the values in `range`. Requires: the range lies inside the
  // value list.
  std::vector<QuibValue> get_values(SliceRange range) const;
  // Runs `f(const std::vector<QuibValue>&)` with the value list locked.
  template <class F>
  decltype(auto) with_values(F&& f) const {
    std::lock_guard lock(inner_->values_mutex);
    return f(std::as_const(inner_->values));
  }

  // Calls `f(const ContainerID&)` for every child container that the op's
  // content refers to: the container values of an insert's slice (read with
  // the value list locked, so `f` may take the registry but must not touch
  // the value list), the value of a list set or a map set when it is a
  // container, and for a tree op the metadata map of its target node.
  // Requires: an insert's slice lies inside the value list.
  template <class F>
  void visit_child_containers(const Op& op, F&& f) const;

  // Appends UTF-8 `text` to the text store.
  StrAllocResult alloc_str(std::string_view text) const;
  // The bytes of the code points start..end of the text store (an empty
  // view when nothing is stored). Requires: start <= end <= the stored
  // code points.
  BytesSlice slice_by_unicode(std::uint32_t start, std::uint32_t end) const;
  // True while the arena holds no text and no values.
  bool can_import_snapshot() const;

 private:
  struct TextStore {
    // Taken once per text insert.
    LightMutex mutex;
    StrArena arena;
  };

  // Guarded by `mutex`.
  struct Registry {
    std::vector<ContainerID> id_list;
    std::vector<std::uint16_t> depths;  // 0 = not known yet
    std::unordered_map<ContainerID, ContainerIdx> id_index;
    std::unordered_map<ContainerIdx, std::optional<ContainerIdx>> parents;
    std::vector<ContainerIdx> roots;
    std::unordered_set<ContainerIdx> unlisted_roots;
    std::shared_ptr<const ParentResolver> parent_resolver;
  };

  struct Inner {
    std::shared_ptr<TextStore> text = std::make_shared<TextStore>();
    mutable std::mutex mutex;
    Registry registry;
    mutable std::mutex values_mutex;
    std::vector<QuibValue> values;
  };

  // With the registry mutex held.
  static ContainerIdx register_locked(Registry& r, const ContainerID& id);
  static std::optional<std::uint16_t> depth_locked(Registry& r, ContainerIdx idx);
  static void set_parent_locked(Registry& r, ContainerIdx child, std::optional<ContainerIdx> parent);
  static void require_issued(const Registry& r, ContainerIdx idx);

  std::shared_ptr<Inner> inner_;
};

template <class Visitor>
QuibResult<void> SharedArena::with_ancestors(ContainerIdx idx, Visitor&& visitor) const {
  std::unordered_set<ContainerIdx> seen;
  std::optional<ContainerIdx> current = idx;
  while (current) {
    if (!seen.insert(*current).second) return std::unexpected(QuibError::DecodeDataCorruptionError{});
    visitor(*current);
    current = get_parent(*current);
  }
  return {};
}

template <class F>
void SharedArena::visit_child_containers(const Op& op, F&& f) const {
  if (const ListOpContent* list = op.content.as_list()) {
    if (const auto* insert = list->get_if<ListOpContent::Insert>()) {
      if (insert->slice.is_placeholder()) return;
      with_values([&](const std::vector<QuibValue>& values) {
        QUIB_ASSERT(insert->slice.start <= insert->slice.end);
        QUIB_ASSERT_MSG(insert->slice.end <= values.size(), "assertion failed: end <= len");
        for (std::uint32_t i = insert->slice.start; i < insert->slice.end; ++i) {
          if (const ContainerID* id = values[i].as_container()) f(*id);
        }
      });
    } else if (const auto* set = list->get_if<ListOpContent::Set>()) {
      if (const ContainerID* id = set->value.as_container()) f(*id);
    }
  } else if (const MapSet* map = op.content.as_map()) {
    if (map->value) {
      if (const ContainerID* id = map->value->as_container()) f(*id);
    }
  } else if (const TreeOp* tree = op.content.as_tree()) {
    TreeID target = tree->target();
    f(ContainerID::new_normal(ID(target.peer, target.counter), ContainerType::Map));
  }
}

namespace arena_detail {

template <class R>
struct ExpectedValue {
  using type = R;
  static constexpr bool fallible = false;
};
template <class T>
struct ExpectedValue<QuibResult<T>> {
  using type = T;
  static constexpr bool fallible = true;
};

// The wrapper `make` gives, or its error.
template <class Wrapper, class Make>
QuibResult<Wrapper> make_wrapper(Make& make, std::span<const std::uint8_t> value) {
  using R = std::invoke_result_t<Make&, std::span<const std::uint8_t>>;
  if constexpr (ExpectedValue<R>::fallible) {
    return make(value);
  } else {
    return Wrapper(make(value));
  }
}

}  // namespace arena_detail

template <class Wrapper, class Walk, class Make>
QuibResult<void> SharedArena::load_containers(Walk&& walk,
                                                            std::unordered_map<ContainerIdx, Wrapper>& loaded,
                                                            Make&& make) const {
  std::lock_guard lock(inner_->mutex);
  Registry& r = inner_->registry;
  QuibResult<void> result;
  walk([&](std::span<const std::uint8_t> key, std::span<const std::uint8_t> value) -> bool {
    auto id = ContainerID::from_bytes(key);
    if (!id) {
      result = std::unexpected(QuibError::DecodeDataCorruptionError{});
      return false;
    }
    ContainerIdx idx = register_locked(r, *id);
    if (loaded.contains(idx)) return true;
    auto wrapper = arena_detail::make_wrapper<Wrapper>(make, value);
    if (!wrapper) {
      result = std::unexpected(std::move(wrapper.error()));
      return false;
    }
    loaded.emplace(idx, std::move(*wrapper));
    return true;
  });
  return result;
}

template <class Wrapper, class Walk, class Make, class ParentOf>
QuibResult<void> SharedArena::load_containers_with_parents(
    Walk&& walk, std::unordered_map<ContainerIdx, Wrapper>& loaded, Make&& make, ParentOf&& parent_of) const {
  std::lock_guard lock(inner_->mutex);
  Registry& r = inner_->registry;
  QuibResult<void> result;
  walk([&](std::span<const std::uint8_t> key, std::span<const std::uint8_t> value) -> bool {
    auto id = ContainerID::from_bytes(key);
    if (!id) {
      result = std::unexpected(QuibError::DecodeDataCorruptionError{});
      return false;
    }
    auto wrapper = arena_detail::make_wrapper<Wrapper>(make, value);
    if (!wrapper) {
      result = std::unexpected(std::move(wrapper.error()));
      return false;
    }
    ContainerIdx idx = register_locked(r, *id);
    std::optional<ContainerID> parent_id = parent_of(std::as_const(*wrapper));
    std::optional<ContainerIdx> parent;
    if (parent_id) parent = register_locked(r, *parent_id);
    set_parent_locked(r, idx, parent);
    loaded.insert_or_assign(idx, std::move(*wrapper));
    return true;
  });
  return result;
}

}  // namespace quib
