/*
 * Keeps the container registry as arrays indexed by position, with hash maps for ids and parents
 * beside them. The helpers ending in _locked expect the caller to hold the registry mutex and
 * never take it, because std::mutex cannot be locked twice by one thread; the public methods lock
 * and delegate to them. Registering fixes a position, recording a parent derives a depth from it,
 * and a depth query fills in missing depths by walking upwards. Values and text are only appended,
 * so a range once returned keeps naming the same payload.
 */
#include "engine/shared_arena/shared_arena.h"

#include <limits>

#include "engine/common/assert.h"

namespace quib {
namespace {

// Depths are 16-bit; a longer chain of parents has no depth.
constexpr std::size_t kMaxDepth = std::numeric_limits<std::uint16_t>::max();

}  // namespace

SharedArena::SharedArena() : inner_(std::make_shared<Inner>()) {}

// Compares the position alone, not the kind bits. It has to run before `id_list` or `depths` is
// indexed, as operator[] does no bounds check.
void SharedArena::require_issued(const Registry& r, ContainerIdx idx) {
  QUIB_ASSERT_MSG(idx.position() < r.id_list.size(), "internal error: {:?} was never registered in this arena", idx);
}

ContainerIdx SharedArena::register_locked(Registry& r, const ContainerID& id) {
  if (auto it = r.id_index.find(id); it != r.id_index.end()) {
    ContainerIdx idx = it->second;
    if (id.is_root()) {
      // A root keeps no parent and depth 1, however it was first recorded.
      r.parents.try_emplace(idx, std::nullopt);
      auto& depth = r.depths[idx.position()];
      if (depth == 0) depth = 1;
      // A root that was taken off the list comes back at its end, not at its former place. The
      // erase result keeps a root that is still listed from being added twice.
      if (r.unlisted_roots.erase(idx) > 0) r.roots.push_back(idx);
    }
    return idx;
  }
  // `id_list` and `depths` grow by one entry together, so the old length is the new position in
  // both.
  std::size_t position = r.id_list.size();
  QUIB_ASSERT_MSG(position < ContainerIdx::kMaxPositions, "a document holds at most {} containers",
                  ContainerIdx::kMaxPositions);
  ContainerIdx idx = ContainerIdx::pack(id.container_type(), static_cast<std::uint32_t>(position));
  r.id_list.push_back(id);
  r.id_index.emplace(id, idx);
  if (id.is_root()) {
    r.roots.push_back(idx);
    r.parents.emplace(idx, std::nullopt);
    r.depths.push_back(1);
  } else {
    // No entry goes into `parents` here: a missing entry means the parent is not known yet and the
    // resolver may be asked, while an entry holding none means there is no parent.
    r.depths.push_back(0);
  }
  return idx;
}

std::optional<std::uint16_t> SharedArena::depth_locked(Registry& r, ContainerIdx idx) {
  require_issued(r, idx);
  // Walk up until a container of known depth (or a root, or one recorded
  // without parent), then fill in the depths on the way back down. The walk
  // stops at a revisit (a cycle in stored data) or beyond the deepest depth
  // a container can have; both leave the depth unknown.
  std::vector<std::uint32_t> chain;
  std::unordered_set<std::uint32_t> seen;
  std::uint32_t pos = idx.position();
  std::size_t base = 0;  // depth of the container above the chain's top
  while (true) {
    if (std::uint16_t d = r.depths[pos]; d != 0) {
      base = d;
      break;
    }
    // Giving up here writes no depth, so a later query walks again and can succeed once the
    // missing links are recorded.
    if (!seen.insert(pos).second || chain.size() >= kMaxDepth) return std::nullopt;
    chain.push_back(pos);
    const ContainerID& id = r.id_list[pos];
    // `parents` is keyed by the whole index, kind bits included, so the key is rebuilt from the
    // id's type and the position.
    ContainerIdx here = ContainerIdx::pack(id.container_type(), pos);
    if (auto it = r.parents.find(here); it != r.parents.end()) {
      if (!it->second) break;  // no parent: the top of the chain has depth 1
      require_issued(r, *it->second);
      pos = it->second->position();
      continue;
    }
    if (id.is_root()) break;
    if (!r.parent_resolver) return std::nullopt;
    // Copy: registering the parent below may grow id_list.
    ContainerID child = id;
    std::optional<ContainerID> parent = (*r.parent_resolver)(child);
    if (!parent) return std::nullopt;
    // Only registers the parent; the link itself is not put into `parents`. The walk needs just
    // the position, and the depth is what gets remembered.
    pos = register_locked(r, *parent).position();
  }
  // The chain runs from the asked container upwards, so it is filled in reverse. For a chain {c,
  // b} under a container of depth 2, b gets 3 and c gets 4. If the limit is passed midway, the
  // depths already written above that point are right and stay.
  std::size_t depth = base;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    if (++depth > kMaxDepth) return std::nullopt;
    r.depths[*it] = static_cast<std::uint16_t>(depth);
  }
  return r.depths[idx.position()];
}

void SharedArena::set_parent_locked(Registry& r, ContainerIdx child, std::optional<ContainerIdx> parent) {
  require_issued(r, child);
  if (r.id_list[child.position()].is_root()) return;  // roots have no parent
  r.parents.insert_or_assign(child, parent);
  // A container recorded without parent gets depth 1, the same as a root.
  std::uint16_t depth = 1;
  if (parent) {
    std::optional<std::uint16_t> d = depth_locked(r, *parent);
    // A parent at depth 3 gives 4. When the parent's depth is unknown or already the largest, 0 is
    // stored, and depth_locked later retries through the link recorded above.
    depth = d && *d < kMaxDepth ? static_cast<std::uint16_t>(*d + 1) : 0;
  }
  r.depths[child.position()] = depth;
}

ContainerIdx SharedArena::register_container(const ContainerID& id) const {
  std::lock_guard lock(inner_->mutex);
  return register_locked(inner_->registry, id);
}

std::optional<ContainerIdx> SharedArena::id_to_idx(const ContainerID& id) const {
  std::lock_guard lock(inner_->mutex);
  const auto& index = inner_->registry.id_index;
  if (auto it = index.find(id); it != index.end()) return it->second;
  return std::nullopt;
}

// Returns a copy because a reference into `id_list` could dangle as soon as another registration
// grows the vector.
std::optional<ContainerID> SharedArena::idx_to_id(ContainerIdx idx) const {
  std::lock_guard lock(inner_->mutex);
  const auto& ids = inner_->registry.id_list;
  if (idx.position() >= ids.size()) return std::nullopt;
  return ids[idx.position()];
}

std::vector<ContainerIdx> SharedArena::root_containers() const {
  std::lock_guard lock(inner_->mutex);
  return inner_->registry.roots;
}

std::size_t SharedArena::root_count() const {
  std::lock_guard lock(inner_->mutex);
  return inner_->registry.roots.size();
}

// The mark is a list length, so it fits only if roots were merely appended since root_count() gave
// it. With a mark of 3 and five listed roots, the last two are taken off.
void SharedArena::unlist_roots_after(std::size_t count) const {
  std::lock_guard lock(inner_->mutex);
  Registry& r = inner_->registry;
  while (r.roots.size() > count) {
    r.unlisted_roots.insert(r.roots.back());
    r.roots.pop_back();
  }
}

void SharedArena::unlist_roots(const std::unordered_set<ContainerIdx>& roots) const {
  std::lock_guard lock(inner_->mutex);
  Registry& r = inner_->registry;
  // The predicate also records what it removes. An index that is not listed never reaches it, so
  // it does not enter `unlisted_roots` and a later registration will not list it by mistake.
  std::erase_if(r.roots, [&](ContainerIdx idx) {
    if (!roots.contains(idx)) return false;
    r.unlisted_roots.insert(idx);
    return true;
  });
}

std::size_t SharedArena::container_count() const {
  std::lock_guard lock(inner_->mutex);
  return inner_->registry.id_list.size();
}

std::optional<ContainerIdx> SharedArena::get_parent(ContainerIdx idx) const {
  // The resolver and the id are copied out under the lock so that the resolver can run with the
  // mutex free. Holding the shared pointer keeps it alive even if set_parent_resolver replaces it
  // during the call.
  std::shared_ptr<const ParentResolver> resolver;
  std::optional<ContainerID> id;
  {
    std::lock_guard lock(inner_->mutex);
    Registry& r = inner_->registry;
    require_issued(r, idx);
    id = r.id_list[idx.position()];
    if (id->is_root()) return std::nullopt;
    // A recorded "no parent" is returned as it is, without asking the resolver.
    if (auto it = r.parents.find(idx); it != r.parents.end()) return it->second;
    resolver = r.parent_resolver;
  }
  // Neither recorded nor resolvable: the container hangs under nothing the
  // document knows, which stored data can bring about; it has no parent.
  if (!resolver) return std::nullopt;
  std::optional<ContainerID> parent_id = (*resolver)(*id);
  // Nothing is recorded for an unanswered question, so the next call asks again.
  if (!parent_id) return std::nullopt;
  ContainerIdx parent = register_container(*parent_id);
  set_parent(idx, parent);
  return parent;
}

void SharedArena::set_parent(ContainerIdx child, std::optional<ContainerIdx> parent) const {
  std::lock_guard lock(inner_->mutex);
  Registry& r = inner_->registry;
  // Checked before set_parent_locked, which stores the link before it looks at the parent's depth.
  if (parent) require_issued(r, *parent);
  set_parent_locked(r, child, parent);
}

std::optional<std::uint16_t> SharedArena::get_depth(ContainerIdx idx) const {
  std::lock_guard lock(inner_->mutex);
  return depth_locked(inner_->registry, idx);
}

void SharedArena::set_parent_resolver(ParentResolver resolver) const {
  // Declared before the lock so that it is destroyed after the unlock: destroying the old resolver
  // runs the destructors of whatever it captured, which should not happen under the mutex. An
  // empty resolver leaves this null, which readers take as no resolver.
  std::shared_ptr<const ParentResolver> next;
  if (resolver) next = std::make_shared<const ParentResolver>(std::move(resolver));
  std::lock_guard lock(inner_->mutex);
  inner_->registry.parent_resolver.swap(next);
  // The old resolver is dropped after the unlock, with `next`.
}

SliceRange SharedArena::alloc_values(std::span<const QuibValue> values) const {
  std::lock_guard lock(inner_->values_mutex);
  auto& list = inner_->values;
  constexpr std::size_t kMax = std::numeric_limits<std::uint32_t>::max();
  // Written as a subtraction so the test itself cannot overflow; the list never exceeds `kMax`, so
  // it cannot go below zero either.
  QUIB_ASSERT_MSG(values.size() <= kMax - list.size(), "the value list of a document cannot pass {} values", kMax);
  auto start = static_cast<std::uint32_t>(list.size());
  list.insert(list.end(), values.begin(), values.end());
  // Two values added to a list of three occupy 3..5; an empty span gives an empty range at the
  // current end.
  return {start, static_cast<std::uint32_t>(list.size())};
}

std::optional<QuibValue> SharedArena::get_value(std::size_t index) const {
  std::lock_guard lock(inner_->values_mutex);
  if (index >= inner_->values.size()) return std::nullopt;
  return inner_->values[index];
}

std::vector<QuibValue> SharedArena::get_values(SliceRange range) const {
  std::lock_guard lock(inner_->values_mutex);
  const auto& list = inner_->values;
  QUIB_ASSERT(range.start <= range.end);
  QUIB_ASSERT_MSG(range.end <= list.size(), "assertion failed: end <= len");
  return {list.begin() + range.start, list.begin() + range.end};
}

StrAllocResult SharedArena::alloc_str(std::string_view text) const {
  std::lock_guard lock(inner_->text->mutex);
  StrArena& arena = inner_->text->arena;
  // Both lengths are read before the append, since they are the start of the new text in two
  // different units. A two-byte "é" in an empty store gives bytes 0..2 but code points 0..1.
  std::uint32_t bytes_start = arena.len_bytes();
  std::uint32_t unicode_start = arena.len_unicode();
  arena.alloc(text);
  return {arena.slice_bytes(bytes_start, static_cast<std::uint32_t>(arena.bytes().len())),
          {unicode_start, arena.len_unicode()}};
}

BytesSlice SharedArena::slice_by_unicode(std::uint32_t start, std::uint32_t end) const {
  std::lock_guard lock(inner_->text->mutex);
  const StrArena& arena = inner_->text->arena;
  // Returns before the range checks, so an empty store answers any range with an empty view.
  if (arena.len_bytes() == 0) return arena.slice_bytes(0, 0);
  QUIB_ASSERT(start <= end);
  std::uint32_t max_len = arena.len_unicode();
  QUIB_ASSERT(end <= max_len);
  return arena.slice_bytes(arena.unicode_to_byte_index(start), arena.unicode_to_byte_index(end));
}

// Registered containers do not count. The inner scope releases the text mutex before the value
// mutex is taken, so the two are never held together.
bool SharedArena::can_import_snapshot() const {
  {
    std::lock_guard lock(inner_->text->mutex);
    if (inner_->text->arena.len_bytes() != 0) return false;
  }
  std::lock_guard lock(inner_->values_mutex);
  return inner_->values.empty();
}

}  // namespace quib
