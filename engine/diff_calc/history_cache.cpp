/*
 * Answers what a map key, a movable list element or a tree looked like at a given version, without
 * replaying ops. Ordered indexes hold the writes by Lamport time, and a lookup walks them from the
 * newest back to the first one the version vector includes. The indexes are filled on demand from
 * the change store and then from the shallow root state, whose entries are marked as bases and
 * count at any version. Once a part is built, new changes must be passed to add_change to keep it
 * current. mu_ guards the indexes and is taken before the shallow root's own lock.
 */
#include "engine/diff_calc/history_cache.h"

#include <algorithm>
#include <limits>

#include "engine/common/assert.h"
#include "engine/diff_calc/diff_calc.h"

namespace quib {

namespace {

// Lamport times run in step with counters inside a change: with a change at counter 5 and Lamport
// 10, its op at counter 8 has Lamport 13.
Lamport op_lamport(const Change& change, const Op& op) {
  return change.lamport + static_cast<Lamport>(op.counter - change.id.counter);
}

}  // namespace

// The root's entries are merged in only while a part is being built, so a root set after that
// would be missing from the indexes; the assert stops the process instead.
void ContainerHistoryCache::set_shallow_root_state(std::shared_ptr<ShallowRootState> state) {
  std::lock_guard lock(mu_);
  QUIB_ASSERT_MSG(!map_built_ && !trees_built_, "the shallow root must be set before the history is built");
  shallow_root_ = std::move(state);
}

// Runs a single-use calculator from the empty version with this cache as its history. mu_ is not
// held here, because the lookups the calculator makes on this cache take it themselves.
QuibResult<std::vector<ContainerDiff>> ContainerHistoryCache::diff_from_empty(
    OpLog& oplog, const SharedArena& arena, const VersionVector& to_vv, const Frontiers& to,
    const std::function<bool(ContainerIdx)>& wanted) {
  DiffCalculator calc(DiffCalculator::RetainMode::Once);
  auto result = calc.calc_diff(oplog, *this, arena, VersionVector(), Frontiers(), to_vv, to, wanted);
  if (!result) return std::unexpected(result.error());
  return std::move(result->diffs);
}

// A part that is not built yet ignores the change, since its later build reads the whole change
// store. The flags can only narrow what is recorded; they do not trigger a build.
void ContainerHistoryCache::add_change(const Change& change, bool for_map_and_list, bool for_trees) {
  std::lock_guard lock(mu_);
  record_locked(change, for_map_and_list && map_built_, for_trees && trees_built_);
}

std::uint32_t ContainerHistoryCache::key_index_locked(const InternalString& key) {
  // The size is read before the push, so the index stored for a new key is the slot it is about to
  // fill: with two keys held, the third gets 2. map_values_at relies on this to turn an index back
  // into its key.
  auto [it, inserted] = key_index_.try_emplace(key, static_cast<std::uint32_t>(keys_.size()));
  if (inserted) keys_.push_back(key);
  return it->second;
}

void ContainerHistoryCache::record_locked(const Change& change, bool map_and_list, bool trees) {
  if (!map_and_list && !trees) return;
  for (const Op& op : change.ops) {
    // Tested on the raw index before the kind is read, so ops of such containers enter none of the
    // indexes.
    if (op.container.to_u32() & 0x80000000u) continue;
    ContainerType kind = op.container.kind();
    if (map_and_list && kind == ContainerType::Map) {
      // Content that does not match the container's kind is passed over here and below rather than
      // reported, so one odd op does not fail the build.
      const MapSet* set = op.content.as_map();
      if (!set) continue;
      MapHistoryEntry e;
      e.container = op.container.to_u32();
      e.key = key_index_locked(set->key);
      e.lamport = op_lamport(change, op);
      e.peer = change.id.peer;
      e.counter = op.counter;
      e.value = set->value;
      map_ops_.insert(std::move(e));
    } else if (map_and_list && kind == ContainerType::MovableList) {
      const ListOpContent* list = op.content.as_list();
      if (!list) continue;
      // Only moves and sets are recorded. An insert needs no entry, because the element's id
      // already names the op that inserted it, and last_move_at and last_value_at fall back on
      // that id.
      if (const auto* mv = list->get_if<ListOpContent::Move>()) {
        list_moves_.insert(ListMoveEntry{mv->elem_id, op_lamport(change, op), change.id.peer, op.counter, false});
      } else if (const auto* set = list->get_if<ListOpContent::Set>()) {
        list_values_.insert(
            ListValueEntry{set->elem_id, op_lamport(change, op), change.id.peer, op.counter, set->value, false});
      }
    } else if (trees && kind == ContainerType::Tree) {
      const std::shared_ptr<const TreeOp>* tree = op.content.as_tree_shared();
      if (!tree) continue;
      // Keyed by Lamport time, then peer, which gives tree ops one total order. Recording the same
      // op again overwrites its entry instead of adding a second.
      trees_[op.container].ops.insert_or_assign(std::pair(op_lamport(change, op), change.id.peer),
                                                std::pair(*tree, op.counter));
    }
  }
}

// Adds the map entries, element places and element values of the shallow root as base entries. A
// failure can leave some of them inserted; build_locked clears them.
QuibResult<void> ContainerHistoryCache::add_shallow_bases_locked(bool map_and_list) {
  if (!shallow_root_ || !map_and_list) return {};
  std::lock_guard lock(shallow_root_->mu);
  InnerStore<StateStoreTraits>& store = shallow_root_->store;
  if (auto r = store.load_all(); !r) return r;
  for (auto& [idx, wrapper] : store.loaded()) {
    if (idx.is_unknown()) continue;
    const ContainerType kind = idx.kind();
    if (kind != ContainerType::Map && kind != ContainerType::MovableList) continue;
    auto state = wrapper.get_state(idx);
    if (!state) return std::unexpected(state.error());
    if (const MapState* map = (*state)->as_map()) {
      for (const auto& [key, entry] : map->entries()) {
        MapHistoryEntry e;
        e.container = idx.to_u32();
        e.key = key_index_locked(key);
        e.lamport = entry.lamp;
        e.peer = entry.peer;
        e.value = entry.value;
        // No counter is filled in: readers check base before they test the counter against a
        // version vector.
        e.base = true;
        map_ops_.insert(std::move(e));
      }
    } else if (const MovableListState* list = (*state)->as<MovableListState>()) {
      // An element's place and value at the root count at every version:
      // the ops that made them are trimmed away.
      list->for_each_item([&](const ListItem& item, const Element* element) {
        // An item without an element places nothing, and the check also keeps pointed_by from
        // being read for it.
        if (!element) return;
        list_moves_.insert(ListMoveEntry{item.pointed_by->to_id(), item.id.lamport, item.id.peer, item.id.counter, true});
      });
      for (const auto& [elem, element] : list->elements()) {
        if (!element.value_id) continue;
        // The counter 0 is a filler. last_value_at accepts a base entry without looking at its
        // counter and returns only its value, Lamport time and peer.
        list_values_.insert(ListValueEntry{elem.to_id(), element.value_id->lamport, element.value_id->peer, 0,
                                           element.value, true});
      }
    }
  }
  return {};
}

QuibResult<void> ContainerHistoryCache::add_shallow_tree_bases_locked() {
  if (!shallow_root_) return {};
  std::lock_guard lock(shallow_root_->mu);
  InnerStore<StateStoreTraits>& store = shallow_root_->store;
  if (auto r = store.load_all(); !r) return r;
  for (auto& [idx, wrapper] : store.loaded()) {
    if (idx.is_unknown() || idx.kind() != ContainerType::Tree) continue;
    auto state = wrapper.get_state(idx);
    if (!state) return std::unexpected(state.error());
    const TreeState* tree = (*state)->as<TreeState>();
    if (!tree) continue;
    // Deleted nodes keep their subtrees, which a later move can bring
    // back, so they are bases as much as the live ones.
    std::vector<TreeNodeRecord> nodes = tree->descendants_bfs(TreeParent::Root{});
    std::vector<TreeNodeRecord> deleted = tree->descendants_bfs(TreeParent::Deleted{});
    nodes.insert(nodes.end(), std::make_move_iterator(deleted.begin()), std::make_move_iterator(deleted.end()));
    // The node records become moves so that the root's nodes sit in the same ordered map as the
    // ops from the change store.
    std::vector<TreeMoveRecord> moves = node_records_to_moves(nodes);
    TreeOpGroup& group = trees_[idx];
    for (const TreeMoveRecord& m : moves) {
      group.ops.insert_or_assign(std::pair(m.id.lamport, m.id.peer), std::pair(m.op, m.id.counter));
    }
    std::lock_guard cache_lock(group.move_cache_mu);
    // Must come after the loop above, since it gives away the moves that the loop reads. The move
    // cache has a lock of its own, taken here after mu_ and the root's lock.
    group.move_cache.init_from_nodes(std::move(moves));
  }
  return {};
}

// Builds the requested parts in one pass over the change store, then adds the root's bases. The
// caller holds mu_ and must not request a part that is already built, as a failure clears the
// requested parts.
QuibResult<void> ContainerHistoryCache::build_locked(bool map_and_list, bool trees) {
  if (!map_and_list && !trees) return {};
  auto r = change_store_.visit_all_changes([&](const Change& c) { record_locked(c, map_and_list, trees); });
  if (r) r = add_shallow_bases_locked(map_and_list);
  if (r && trees) r = add_shallow_tree_bases_locked();
  // A half-filled index would give wrong answers, so it is emptied and its flag stays false, which
  // lets a later call start over. The key table is kept: its indexes remain valid and are reused.
  if (!r) {
    if (map_and_list) {
      map_ops_.clear();
      list_moves_.clear();
      list_values_.clear();
    }
    if (trees) trees_.clear();
    return r;
  }
  if (map_and_list) map_built_ = true;
  if (trees) trees_built_ = true;
  return {};
}

QuibResult<void> ContainerHistoryCache::ensure_all() {
  std::lock_guard lock(mu_);
  // Passing the negated flags leaves a finished part alone, both when recording and when clearing
  // after a failure.
  return build_locked(!map_built_, !trees_built_);
}

QuibResult<void> ContainerHistoryCache::ensure_trees() {
  std::lock_guard lock(mu_);
  return build_locked(false, !trees_built_);
}

bool ContainerHistoryCache::map_part_built() const {
  std::lock_guard lock(mu_);
  return map_built_;
}

bool ContainerHistoryCache::tree_part_built() const {
  std::lock_guard lock(mu_);
  return trees_built_;
}

// Gives the winning write of each key at vv; a key with no included write is left out. Until the
// map part is built the index is empty, and so is the result.
std::unordered_map<InternalString, MapValue> ContainerHistoryCache::map_values_at(ContainerIdx container,
                                                                                 const VersionVector& vv) const {
  std::lock_guard lock(mu_);
  std::unordered_map<InternalString, MapValue> out;
  std::uint32_t c = container.to_u32();
  MapHistoryEntry probe;
  // Only the container is set, so the search lands on the container's first entry, whatever its
  // key.
  probe.container = c;
  auto it = map_ops_.lower_bound(probe);
  while (it != map_ops_.end() && it->container == c) {
    // Walk one key's writes, newest first, from the end of its run.
    std::uint32_t key = it->key;
    MapHistoryEntry next_key;
    next_key.container = c;
    next_key.key = key + 1;
    // The run ends where the next key index would start. For the largest index, adding 1 would
    // wrap to 0 and send the search back to the container's first key.
    auto run_end = key == std::numeric_limits<std::uint32_t>::max() ? map_ops_.end() : map_ops_.lower_bound(next_key);
    for (auto w = run_end; w != it;) {
      --w;
      // With writes at Lamport 3, 7 and 9 and a version that lacks the last, 9 is skipped, 7 is
      // taken and 3 is not looked at.
      if (w->base || vv.includes_id(ID(w->peer, w->counter))) {
        out.emplace(keys_[key], MapValue{w->value, w->lamport, w->peer});
        break;
      }
    }
    it = run_end;
  }
  return out;
}

namespace {

// The entries of one element in an ordered set keyed (elem lamport, elem
// peer, op lamport, op peer).
template <class Entry>
std::pair<typename std::set<Entry>::const_iterator, typename std::set<Entry>::const_iterator> element_run(
    const std::set<Entry>& set, IdLp elem) {
  // lo leaves the op's Lamport time and peer at zero and hi raises both to their maximum, so the
  // bounds enclose the element's entries. With no entries the two iterators are equal and the
  // callers' loops do not run.
  Entry lo{};
  lo.elem = elem;
  Entry hi{};
  hi.elem = elem;
  hi.lamport = std::numeric_limits<Lamport>::max();
  hi.peer = std::numeric_limits<PeerID>::max();
  return {set.lower_bound(lo), set.upper_bound(hi)};
}


}  // namespace

// Finds the op that placed the element at vv: the newest included move, or else its insert. No
// result means the element has no place at that version.
std::optional<IdFull> ContainerHistoryCache::last_move_at(IdLp elem, const VersionVector& vv, OpLog& oplog) const {
  std::lock_guard lock(mu_);
  auto [begin, end] = element_run(list_moves_, elem);
  for (auto it = end; it != begin;) {
    --it;
    ID id(it->peer, it->counter);
    if (it->base || vv.includes_id(id)) {
      // The op log may have no Lamport time for a base entry, whose op is trimmed; the one stored
      // in the entry is used then.
      Lamport lamport = oplog.get_lamport_at(id).value_or(it->lamport);
      return IdFull(it->peer, lamport, it->counter);
    }
  }
  // An element id that names no op comes from a crafted move or set: the
  // element has no place at any version.
  std::optional<ID> insert = oplog.idlp_to_id(elem);
  if (!insert || !vv.includes_id(*insert)) return std::nullopt;
  return IdFull(elem.peer, elem.lamport, insert->counter);
}

// Finds the element's value at vv and the id of the op that wrote it: the newest included set, or
// else the insert. An empty result means not yet inserted at vv, while an error means the data
// could not be read or does not fit.
QuibResult<std::optional<std::pair<QuibValue, IdLp>>> ContainerHistoryCache::last_value_at(IdLp elem,
                                                                                         const VersionVector& vv,
                                                                                         OpLog& oplog,
                                                                                         const SharedArena& arena) const {
  {
    // The enclosing block releases mu_ before the change store and the arena are read below.
    std::lock_guard lock(mu_);
    auto [begin, end] = element_run(list_values_, elem);
    for (auto it = end; it != begin;) {
      --it;
      if (it->base || vv.includes_id(ID(it->peer, it->counter))) return std::pair{it->value, IdLp(it->peer, it->lamport)};
    }
  }
  std::optional<ID> insert = oplog.idlp_to_id(elem);
  if (!insert || !vv.includes_id(*insert)) return std::nullopt;
  auto ref = change_store_.get_change_ref(*insert);
  if (!ref) return std::unexpected(ref.error());
  QUIB_ASSERT_MSG(ref->has_value(), "an op the op log maps a Lamport time to is in the change store");
  std::optional<std::size_t> at = (*ref)->op_at_counter(insert->counter);
  QUIB_ASSERT_MSG(at.has_value(), "a stored change holds the counters its id range covers");
  const Op& op = (**ref)->ops[*at];
  // The id a crafted move or set names may belong to an op that inserted
  // nothing.
  const ListOpContent* list = op.content.as_list();
  const auto* ins = list ? list->get_if<ListOpContent::Insert>() : nullptr;
  if (!ins || ins->slice.is_placeholder()) return std::unexpected(QuibError::DecodeDataCorruptionError{});
  // One insert op can cover a run of elements, so the element's offset in the op picks its value:
  // for an op at counter 20 with its slice starting at 100, the element at counter 23 has value
  // 103.
  std::optional<QuibValue> value = arena.get_value(ins->slice.start + static_cast<std::size_t>(insert->counter - op.counter));
  if (!value) return std::unexpected(QuibError::DecodeDataCorruptionError{});
  return std::pair{std::move(*value), elem};
}

// Collects the root's list items whose ids fall in the span, ordered by counter. With no root, no
// such container or a state that does not load, the result is empty and no error is reported.
std::vector<SliceWithId> ContainerHistoryCache::shallow_list_values(ContainerIdx container, const IdSpan& span) const {
  std::lock_guard lock(mu_);
  if (!shallow_root_) return {};
  std::lock_guard root_lock(shallow_root_->mu);
  auto w = shallow_root_->store.get_mut(container);
  if (!w || !*w) return {};
  auto state = (*w)->get_state(container);
  if (!state) return {};
  auto in_span = [&](const IdFull& id) { return id.peer == span.peer && span.counter.contains(id.counter); };
  std::vector<SliceWithId> out;
  if (const ListState* list = (*state)->as<ListState>()) {
    list->for_each([&](const Elem& e) {
      if (in_span(e.id)) out.push_back(SliceWithId{e.v, std::nullopt, e.id});
    });
  } else if (const MovableListState* list = (*state)->as<MovableListState>()) {
    // Every item is a position of the span, the empty ones too. An empty
    // item names its own id, which is the right element when an insert made
    // it; the element a trimmed move placed there is not known.
    list->for_each_item([&](const ListItem& item, const Element* element) {
      if (!in_span(item.id)) return;
      std::optional<CompactIdLp> elem = item.pointed_by;
      if (!elem)
        if (auto own = item.id.idlp().try_compact()) elem = *own;
      out.push_back(SliceWithId{element ? element->value : QuibValue::null(), elem, item.id});
    });
  }
  // The state is walked in list order, which need not follow the counters. Comparing counters
  // alone is enough, because in_span admits a single peer.
  std::stable_sort(out.begin(), out.end(),
                   [](const SliceWithId& a, const SliceWithId& b) { return a.id.counter < b.id.counter; });
  return out;
}

std::vector<TextChunk> ContainerHistoryCache::shallow_text_chunks(ContainerIdx container, const IdSpan& span) const {
  std::lock_guard lock(mu_);
  if (!shallow_root_) return {};
  std::lock_guard root_lock(shallow_root_->mu);
  auto w = shallow_root_->store.get_mut(container);
  if (!w || !*w) return {};
  auto state = (*w)->get_state(container);
  const RichtextState* text = state ? (*state)->as<RichtextState>() : nullptr;
  if (!text) return {};
  std::vector<TextChunk> out;
  auto it = text->tree().elements();
  while (const RichtextStateChunk* e = it.next()) {
    const TextChunk* chunk = e->as_text();
    if (!chunk || chunk->unicode_len() == 0 || chunk->id().peer != span.peer) continue;
    // The chunk is cut to its overlap with the span: counters 10 to 15 against a span of 12 to 20
    // give from 12 and to 15, hence slice(2, 5). The 64-bit type keeps first plus length from
    // overflowing.
    const std::int64_t first = chunk->id().counter;
    const std::int64_t last = first + chunk->unicode_len();
    const std::int64_t from = std::max<std::int64_t>(first, span.counter.start);
    const std::int64_t to = std::min<std::int64_t>(last, span.counter.end);
    if (from >= to) continue;
    out.push_back(chunk->slice(static_cast<std::uint32_t>(from - first), static_cast<std::uint32_t>(to - first)));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const TextChunk& a, const TextChunk& b) { return a.id().counter < b.id().counter; });
  return out;
}

// Rewrites each entry in place with the element's place and value at to_vv, and erases elements
// that have no place there. On an error the entries already visited stay changed, so the map
// should not be used.
QuibResult<void> resolve_element_deltas(std::unordered_map<CompactIdLp, ElementDelta>& elements,
                                        const ContainerHistoryCache& history, OpLog& oplog, const SharedArena& arena,
                                        const VersionVector& from_vv, const VersionVector& to_vv,
                                        const std::function<ContainerIdx(const ContainerID&)>& on_new_container) {
  for (auto it = elements.begin(); it != elements.end();) {
    IdLp elem = it->first.to_id();
    std::optional<IdFull> to_move = history.last_move_at(elem, to_vv, oplog);
    if (!to_move) {
      // Absent at the target. An element that no op ever inserted was named
      // by a crafted move or set.
      if (!oplog.idlp_to_id(elem)) return std::unexpected(QuibError::DecodeDataCorruptionError{});
      it = elements.erase(it);
      continue;
    }
    // A placed element without a value, at either version, was moved by a
    // crafted change before anything inserted it.
    auto to_value = history.last_value_at(elem, to_vv, oplog, arena);
    if (!to_value) return std::unexpected(to_value.error());
    if (!to_value->has_value()) return std::unexpected(QuibError::DecodeDataCorruptionError{});
    std::optional<IdFull> from_move = history.last_move_at(elem, from_vv, oplog);
    auto from_value = history.last_value_at(elem, from_vv, oplog, arena);
    if (!from_value) return std::unexpected(from_value.error());
    bool value_updated = true;
    if (from_move || from_value->has_value()) {
      if (!from_value->has_value()) return std::unexpected(QuibError::DecodeDataCorruptionError{});
      // Values are compared, not the ids of their writes, so a set that wrote an equal value does
      // not count as an update.
      value_updated = !((*from_value)->first == (*to_value)->first);
    } else if (const ContainerID* child = (*to_value)->first.as_container()) {
      // With neither place nor value at from_vv the element is new to the source, so a container
      // it holds is reported. value_updated stays true for it.
      on_new_container(*child);
    }
    // Moves the value out, so the comparison and the container check above must come first.
    it->second = ElementDelta{to_move->idlp(), std::move((*to_value)->first), value_updated, (*to_value)->second};
    ++it;
  }
  return {};
}

}  // namespace quib
