#include "engine/state/app_state.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include "engine/common/assert.h"
#include "engine/common/container_filter.h"
#include "engine/common/parallel.h"
#include "engine/diff/rope_diff.h"
#include "engine/encoding/compact.h"
#include "engine/state/traversal.h"

namespace quib {

namespace {

// Deeper container nesting than any document holds; stored data beyond it
// is treated as corrupt rather than walked on the stack.
constexpr std::size_t kMaxContainerDepth = 1000;

QuibError corrupt() { return QuibError::DecodeDataCorruptionError{}; }

QuibError not_supported(ContainerType kind) {
  std::string name;
  display_fmt(name, kind);
  return QuibError::NotImplemented{fmt::format("{} state is not supported yet", name)};
}

ContainerID id_of(const SharedArena& arena, ContainerIdx idx) {
  std::optional<ContainerID> id = arena.idx_to_id(idx);
  QUIB_ASSERT_MSG(id.has_value(), "a container index the state holds has an id in the arena");
  return std::move(*id);
}

std::int64_t rank_of(const ContainerID& id) {
  if (const auto* n = id.as_normal()) return static_cast<std::int64_t>(n->counter) + 1;
  return 0;
}

// Whether a batch holds tree items that can bring a deleted node back.
bool revives_tree_nodes(const std::vector<ContainerDiff>& diffs) {
  for (const ContainerDiff& d : diffs) {
    const RawDiff* raw = d.diff.as_internal();
    const TreeDelta* tree = raw ? tree_delta_of(*raw) : nullptr;
    if (!tree) continue;
    for (const TreeDeltaItem& item : tree->diff) {
      if (std::holds_alternative<TreeDeltaItem::Create>(item.action) ||
          std::holds_alternative<TreeDeltaItem::Move>(item.action)) {
        return true;
      }
    }
  }
  return false;
}

// Where `child` sits in `parent`; none when the parent does not hold it.
std::optional<PathIndex> child_place(const ContainerState& parent, const ContainerID& child) {
  if (const MapState* map = parent.as_map()) {
    std::optional<InternalString> key = map->get_child_index(child);
    if (key) return PathIndex(std::move(*key));
  } else if (const ListState* list = parent.as<ListState>()) {
    if (auto at = list->get_child_index(child)) return PathIndex(static_cast<std::uint64_t>(*at));
  } else if (const MovableListState* movable = parent.as<MovableListState>()) {
    if (auto at = movable->get_child_index(child, ListMeasure::User)) return PathIndex(static_cast<std::uint64_t>(*at));
  } else if (const TreeState* tree = parent.as<TreeState>()) {
    if (auto node = tree->get_child_index(child)) return PathIndex(*node);
  }
  return std::nullopt;
}

}  // namespace

AppState::AppState(SharedArena arena, StateConfig config, std::shared_ptr<std::atomic<PeerID>> peer)
    : arena_(arena), config_(config), store_(arena, config), peer_(std::move(peer)) {
  if (!peer_) peer_ = std::make_shared<std::atomic<PeerID>>(0);
}

void AppState::pre_txn(const InternalString& origin, TriggerKind trigger) {
  if (!recording_ || batches_.empty()) return;
  const RecordedDiffBatch& last = batches_.back();
  if (!(last.origin == origin) || last.trigger != trigger) flush_batches();
}

void AppState::start_txn(const InternalString& origin) {
  pre_txn(origin, TriggerKind::Local);
  txn_start_ = frontiers_;
  in_txn_ = true;
}

QuibResult<ContainerState*> AppState::state_mut(ContainerIdx idx) {
  QuibResult<ContainerWrapper*> w = store_.get_or_create_mut(idx, context());
  if (!w) return std::unexpected(w.error());
  return (*w)->get_state_mut(idx);
}

std::optional<std::uint64_t> AppState::sequence_len(ContainerIdx idx) {
  const EmptyStateKind kind = empty_state_kind(idx);
  if (kind != EmptyStateKind::List && kind != EmptyStateKind::MovableList && kind != EmptyStateKind::Richtext)
    return std::nullopt;
  QuibResult<ContainerWrapper*> w = store_.get_mut(idx);
  if (!w) return std::nullopt;
  if (*w == nullptr) return 0;
  auto state = (*w)->get_state(idx);
  if (!state) return std::nullopt;
  if (const ListState* list = (*state)->as<ListState>()) return list->len();
  if (const MovableListState* movable = (*state)->as<MovableListState>()) return movable->item_count();
  if (const RichtextState* text = (*state)->as<RichtextState>()) return text->len_entity();
  return std::nullopt;
}

void AppState::drop_alive_answers() {
  std::erase_if(dead_cache_, [](const auto& e) { return !e.second; });
}

QuibResult<void> AppState::apply_local_op(const Op& op, PeerID peer, Lamport lamport, ContainerState* known) {
  arena_.visit_child_containers(op, [&](const ContainerID& child) {
    ContainerIdx c = arena_.register_container(child);
    arena_.set_parent(c, op.container);
  });
  if (!known && !op.container.is_unknown() && op.container.kind() == ContainerType::Map) {
    // A map held as stored bytes takes the set without being decoded.
    QuibResult<ContainerWrapper*> w = store_.get_or_create_mut(op.container, context());
    if (!w) return std::unexpected(w.error());
    auto replaced = (*w)->apply_local_map_set(op.container, op, peer, lamport);
    if (!replaced) return std::unexpected(replaced.error());
    if (!replaced->empty()) drop_alive_answers();
    return {};
  }
  if (!known) {
    auto state = state_mut(op.container);
    if (!state) return std::unexpected(state.error());
    known = *state;
  }
  std::vector<ContainerID> replaced;
  IdFull id(peer, lamport, op.counter);
  ContainerState& s = *known;
  if (MapState* map = s.as_map()) {
    replaced = map->apply_local_op(op, peer, lamport);
  } else if (ListState* list = s.as<ListState>()) {
    const ListOpContent* content = op.content.as_list();
    QUIB_ASSERT_MSG(content != nullptr, "internal error: entered unreachable code");
    replaced = list->apply_local_op(*content, id, arena_);
  } else if (MovableListState* movable = s.as<MovableListState>()) {
    const ListOpContent* content = op.content.as_list();
    QUIB_ASSERT_MSG(content != nullptr, "internal error: entered unreachable code");
    replaced = movable->apply_local_op(*content, id, arena_);
  } else if (TreeState* tree = s.as<TreeState>()) {
    const TreeOp* content = op.content.as_tree();
    QUIB_ASSERT_MSG(content != nullptr, "internal error: entered unreachable code");
    auto r = tree->apply_local_op(*content, id);
    if (!r) return std::unexpected(r.error());
    replaced = std::move(*r);
    // A create or move can bring a deleted node back, and with it the
    // containers under its meta map: no cached answer survives it.
    if (!content->get_if<TreeOp::Delete>()) dead_cache_.clear();
  } else if (RichtextState* text = s.as<RichtextState>()) {
    const ListOpContent* content = op.content.as_list();
    QUIB_ASSERT_MSG(content != nullptr, "a text op carries a list-kind content");
    text->apply_local_op(*content, id);
  } else if (s.is_unknown()) {
    QUIB_UNREACHABLE();
  } else {
    return std::unexpected(not_supported(op.container.kind()));
  }
  if (!replaced.empty()) drop_alive_answers();
  return {};
}

void AppState::commit_txn(Frontiers new_frontiers, std::optional<RecordedDiffBatch> batch) {
  in_txn_ = false;
  frontiers_ = std::move(new_frontiers);
  if (recording_) {
    QUIB_ASSERT_MSG(batch.has_value(), "a recording state commits a transaction with its recorded diff");
    record_diff(std::move(*batch), txn_start_);
  }
}

void AppState::record_diff(RecordedDiffBatch batch, const Frontiers& before) {
  if (!recording_ || batch.diffs.empty()) return;
  if (!batches_.empty() && batches_.back().trigger != batch.trigger) {
    QUIB_PANIC("should call pre_txn before record_diff");
  }
  // The state may have moved since the last event without recording (a
  // change whose diff is empty): the next event starts where this batch
  // does, not where the last event ended.
  if (batches_.empty()) events_start_ = before;
  batches_.push_back(std::move(batch));
}

namespace {

// Whether the parent's current entries hold `child`. A map parent that is
// still held as stored bytes answers from its value, which costs less than
// decoding its whole state; any other parent from its state. A parent that
// does not decode cannot vouch for its child.
bool parent_holds(ContainerWrapper& parent, ContainerIdx parent_idx, const ContainerID& child) {
  if (!parent.has_state() && !parent.has_value() && parent.has_bytes() && parent.kind() == ContainerType::Map) {
    auto held = parent.stored_map_holds(parent_idx, child);
    return held && *held;
  }
  if (!parent.has_state() && parent.kind() == ContainerType::Map) {
    auto value = parent.get_value(parent_idx);
    const QuibMapValue* map = value ? value->as_map() : nullptr;
    if (map == nullptr) return false;
    return std::any_of(map->get().begin(), map->get().end(), [&](const auto& entry) {
      const ContainerID* held = entry.second.as_container();
      return held != nullptr && *held == child;
    });
  }
  auto state = parent.get_state(parent_idx);
  return state && (*state)->holds_child(child);
}

}  // namespace

bool AppState::is_deleted(ContainerIdx idx) {
  if (auto it = dead_cache_.find(idx); it != dead_cache_.end()) return it->second;
  std::vector<ContainerIdx> visited{idx};
  std::unordered_set<ContainerIdx> seen{idx};
  ContainerIdx current = idx;
  bool deleted = false;
  while (true) {
    ContainerID id = id_of(arena_, current);
    std::optional<ContainerIdx> parent = arena_.get_parent(current);
    if (!parent) {
      deleted = id.is_normal();
      break;
    }
    // A parent whose entry is damaged holds nothing, as one whose state
    // does not decode.
    QuibResult<ContainerWrapper*> w = store_.get_mut(*parent);
    if (!w || !*w) {
      deleted = true;
      break;
    }
    if (!parent_holds(**w, *parent, id)) {
      deleted = true;
      break;
    }
    if (!seen.insert(*parent).second) {
      // Stored parents that loop never reach a root.
      deleted = true;
      break;
    }
    visited.push_back(*parent);
    current = *parent;
  }
  for (ContainerIdx v : visited) dead_cache_[v] = deleted;
  return deleted;
}

bool AppState::is_empty() {
  if (in_txn_) return false;
  if (!arena_.can_import_snapshot()) return false;
  if (shallow_root_) return false;
  if (!store_.kv().is_empty()) return false;
  for (auto& [idx, w] : store_.loaded()) {
    if (!w.is_state_empty()) return false;
  }
  return true;
}

QuibResult<void> AppState::check_can_import_snapshot() {
  if (in_txn_) return std::unexpected(QuibError::DecodeError{"State is in txn"});
  if (!is_empty()) return std::unexpected(QuibError::DecodeError{"State is not empty, cannot import snapshot directly"});
  return {};
}

QuibResult<void> AppState::load_all() { return store_.load_all(); }

QuibResult<QuibValue> AppState::get_deep_value() {
  if (auto r = load_all(); !r) return std::unexpected(r.error());
  std::vector<ContainerIdx> roots = arena_.root_containers();
  QuibValueMap result;
  result.reserve(roots.size());
  std::lock_guard lock(*config_.hidden_roots_mu);
  bool hide_empty = config_.hide_empty_roots->load();
  // Roots of one name and different kinds (peers that each made their own)
  // show one value, chosen from the values alone, so that every replica
  // with the same history shows the same one whatever order it registered
  // them in: a root holding something before an empty one, then the kind
  // with the lower type code.
  std::unordered_map<std::string, std::pair<bool, std::uint8_t>> shown;
  for (ContainerIdx root : roots) {
    ContainerID id = id_of(arena_, root);
    const ContainerID::Root* r = id.as_root();
    if (!r) QUIB_UNREACHABLE();
    auto value = get_container_deep_value(root);
    if (!value) return value;
    bool empty = (value->as_string() && value->as_string()->get().empty()) ||
                 (value->as_binary() && value->as_binary()->get().empty()) ||
                 (value->as_list() && value->as_list()->get().empty()) ||
                 (value->as_map() && value->as_map()->get().empty());
    if (empty && (hide_empty || config_.hidden_roots->contains(id))) continue;
    std::string name(r->name.as_str());
    const std::pair<bool, std::uint8_t> rank{empty, r->type.to_u8()};
    auto [at, fresh] = shown.try_emplace(name, rank);
    if (!fresh) {
      if (!(rank < at->second)) continue;
      at->second = rank;
    }
    result.insert_or_assign(std::move(name), std::move(*value));
  }
  return QuibValue::from_map(std::move(result));
}

QuibResult<QuibValue> AppState::get_container_deep_value(ContainerIdx idx) {
  std::unordered_set<ContainerIdx> ancestors;
  return deep_value_at(idx, ancestors);
}

bool AppState::is_loaded(const ContainerID& id) const {
  std::optional<ContainerIdx> idx = arena_.id_to_idx(id);
  return idx && store_.loaded().contains(*idx);
}

QuibResult<bool> AppState::visit_map(const ContainerID& id, const MapVisit& visit, const KeyFilter& wanted) {
  if (id.container_type() != ContainerType::Map) return false;
  std::optional<ContainerIdx> idx = arena_.id_to_idx(id);
  ContainerWrapper* loaded = nullptr;
  if (idx) {
    if (auto it = store_.loaded().find(*idx); it != store_.loaded().end()) loaded = &it->second;
  }
  if (!loaded && !store_.all_loaded()) {
    // Reading a whole project visits thousands of maps: the key is built in
    // a buffer kept for that.
    thread_local std::vector<std::uint8_t> key;
    key.clear();
    id.write_bytes(key);
    auto bytes = store_.stored_entry(key);
    if (!bytes) return std::unexpected(bytes.error());
    if (!*bytes) return false;
    if (std::optional<QuibResult<bool>> read = visit_stored_map((*bytes)->view(), visit, wanted)) return *read;
    // Any other stored form goes through the loaded path.
    idx = arena_.register_container(id);
    auto got = store_.get_mut(*idx);
    if (!got) return std::unexpected(got.error());
    loaded = *got;
  }
  if (!loaded) return false;
  if (loaded->has_map_overlay()) {
    auto visited = loaded->visit_map_entries(visit, wanted);
    if (!visited) return std::unexpected(visited.error());
    return true;
  }
  // A map changed since the load holds its state alone: its entries are
  // visited where they are, as making its value would copy every one of
  // them (the whole task list, once a project has deltas to import).
  if (!loaded->has_value() && loaded->has_state()) {
    auto state = loaded->get_state(*idx);
    if (!state) return std::unexpected(state.error());
    if (const MapState* map_state = (*state)->as_map()) {
      for (const auto& [key, entry] : map_state->entries()) {
        if (!entry.value) continue;
        if (!wanted || wanted(key.as_str())) visit(key.as_str(), ValueView::of(*entry.value));
      }
      return true;
    }
  }
  auto value = loaded->get_value(*idx);
  if (!value) return std::unexpected(value.error());
  const QuibMapValue* map = value->as_map();
  if (!map) return false;
  for (const auto& [key, entry] : map->get()) {
    if (!wanted || wanted(key)) visit(key, ValueView::of(entry));
  }
  return true;
}

std::optional<QuibResult<bool>> AppState::visit_stored_map(ByteView bytes, const MapVisit& visit,
                                                          const KeyFilter& wanted) {
  auto stored = ContainerWrapper::read_stored(bytes);
  if (!stored) return std::unexpected(stored.error());
  if (stored->kind != ContainerType::Map) return std::nullopt;
  ColumnCursor reader(bytes.subspan(stored->value_offset));
  if (!visit_value_map_where(reader, wanted, visit)) {
    return std::unexpected(QuibError::DecodeError{"Decode map value failed"});
  }
  return true;
}

namespace {

// Reorders `items` into `runs` runs by `less`, at splitters drawn from an
// even sample of them: every item of a run orders before every item of the
// next, and the runs come out about the same size, each unsorted. Gives
// where each run ends.
template <typename T, typename Less>
std::vector<std::size_t> split_into_runs(std::vector<T>& items, unsigned runs, const Less& less) {
  std::vector<std::size_t> run_end(runs, items.size());
  if (runs < 2 || items.empty()) return run_end;
  constexpr std::size_t kSamplesPerRun = 32;
  const std::size_t samples = std::min<std::size_t>(items.size(), kSamplesPerRun * runs);
  std::vector<T> sample;
  sample.reserve(samples);
  for (std::size_t s = 0; s < samples; ++s) sample.push_back(items[s * items.size() / samples]);
  std::sort(sample.begin(), sample.end(), less);
  auto from = items.begin();
  for (unsigned r = 0; r + 1 < runs; ++r) {
    const T& splitter = sample[(r + 1) * samples / runs];
    from = std::partition(from, items.end(), [&](const T& item) { return less(item, splitter); });
    run_end[r] = static_cast<std::size_t>(from - items.begin());
  }
  return run_end;
}

}  // namespace

MapVisits AppState::visit_maps(std::span<const ContainerID> ids, const IndexedMapVisit& visit, bool keep_blocks) {
  MapVisits results(ids.size());
  // A batch large enough to be split has its helper threads started now,
  // while its keys are gathered.
  if (loop_threads(ids.size(), kMapsPerThread) > 1) start_loop_threads();
  // Blocks kept for the batches that follow are decoded into the cache by
  // their checks. A batch of at least as many maps as the image has blocks
  // to check reads from most of them: they are then checked at once, on
  // the loop threads, and no lookup pays for its block's check. When one is
  // damaged, the lookups below find which maps it fails.
  if (keep_blocks && store_.blocks_to_check() > 0 && ids.size() >= store_.blocks_to_check()) {
    (void)store_.check_all();
  }
  // The maps still in the store are looked up in key order, a run of keys
  // per thread: each thread decodes the blocks its run falls in and, unless
  // they are kept, checks each one it meets first (when the image is
  // checked on read) through its own reader, which holds only the block it
  // is in, so that a read of every map never holds the whole state decoded
  // at once. Loaded states are read as visit_map reads them.
  struct Wanted {
    KeyPrefix prefix;
    std::uint32_t key_start, key_end;  // in `keys`
    std::size_t index;
  };
  std::vector<std::uint8_t> keys;
  keys.reserve(ids.size() * 16);
  std::vector<Wanted> stored;
  stored.reserve(ids.size());
  // A read loads few containers (a root or two), and a lookup in the arena
  // takes its lock and hashes the id: the loaded maps are listed once and
  // compared with, unless there are many of them.
  constexpr std::size_t kFewLoaded = 16;
  const bool few_loaded = store_.loaded().size() <= kFewLoaded;
  std::vector<ContainerID> loaded_maps;
  if (few_loaded) {
    for (const auto& [idx, wrapper] : store_.loaded()) {
      if (idx.kind() != ContainerType::Map) continue;
      if (std::optional<ContainerID> id = arena_.idx_to_id(idx)) loaded_maps.push_back(std::move(*id));
    }
  }
  auto loaded_now = [&](const ContainerID& id) {
    if (!few_loaded) return is_loaded(id);
    return std::find(loaded_maps.begin(), loaded_maps.end(), id) != loaded_maps.end();
  };
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const ContainerID& id = ids[i];
    if (id.container_type() != ContainerType::Map) continue;
    if (store_.all_loaded() || loaded_now(id)) {
      results.assign(i, visit_map(id, [&](std::string_view key, const ValueView& value) { visit(i, key, value); }));
      continue;
    }
    const auto start = static_cast<std::uint32_t>(keys.size());
    id.write_bytes(keys);
    const auto end = static_cast<std::uint32_t>(keys.size());
    stored.push_back(Wanted{KeyPrefix::of(ByteView(keys).subspan(start, end - start)), start, end, i});
  }
  auto key_of = [&](const Wanted& w) { return ByteView(keys).subspan(w.key_start, w.key_end - w.key_start); };
  auto key_less = [&](const Wanted& a, const Wanted& b) {
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    return compare_bytes(key_of(a), key_of(b)) < 0;
  };

  // Each thread sorts its own run, so the serial part stays a few passes
  // over the keys.
  const unsigned runs = loop_threads(stored.size(), kMapsPerThread);
  const std::vector<std::size_t> run_end = split_into_runs(stored, runs, key_less);

  // Set by one thread each: maps stored in another form or failing to
  // decode, left to the serial pass below.
  std::vector<char> not_in_place(ids.size(), 0);
  std::mutex failures_mutex;
  std::vector<std::pair<std::size_t, QuibError>> failures;
  store_.kv().with_kv([&](const KvStore& kv) {
    parallel_ranges(runs, 1, [&](std::size_t first_run, std::size_t last_run) {
      std::unique_ptr<KvReader> reader = kv.reader();
      for (std::size_t r = first_run; r < last_run; ++r) {
        const std::size_t begin = r == 0 ? 0 : run_end[r - 1];
        std::sort(stored.begin() + static_cast<std::ptrdiff_t>(begin),
                  stored.begin() + static_cast<std::ptrdiff_t>(run_end[r]), key_less);
        for (std::size_t w = begin; w < run_end[r]; ++w) {
          // A key that fits in its prefix is looked up from a copy of that
          // rather than from `keys`, which another thread wrote.
          std::uint8_t short_key[16];
          ByteView key = key_of(stored[w]);
          if (key.size() <= sizeof short_key) {
            stored[w].prefix.write_to(short_key);
            key = ByteView(short_key, key.size());
          }
          const std::size_t i = stored[w].index;
          auto checked = keep_blocks ? store_.check_stored_block(kv, key) : store_.check_stored_block(kv, *reader, key);
          if (!checked) {
            std::lock_guard lock(failures_mutex);
            failures.emplace_back(i, std::move(checked.error()));
            continue;
          }
          std::optional<ByteView> bytes = reader->get(key);
          if (!bytes) continue;
          auto read =
              visit_stored_map(*bytes, [&](std::string_view key, const ValueView& value) { visit(i, key, value); });
          if (read && *read) {
            results.set(i, **read);
          } else if (read) {
            std::lock_guard lock(failures_mutex);
            failures.emplace_back(i, std::move(read->error()));
          } else {
            not_in_place[i] = 1;
          }
        }
      }
    });
  });
  for (auto& [i, error] : failures) results.fail(i, std::move(error));
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (!not_in_place[i]) continue;
    results.assign(i, visit_map(ids[i], [&](std::string_view key, const ValueView& value) { visit(i, key, value); }));
  }
  return results;
}

QuibResult<QuibValue> AppState::deep_value_at(ContainerIdx idx, std::unordered_set<ContainerIdx>& ancestors) {
  if (ancestors.size() >= kMaxContainerDepth || !ancestors.insert(idx).second) return std::unexpected(corrupt());
  QuibResult<ContainerWrapper*> stored = store_.get_mut(idx);
  if (!stored) return std::unexpected(stored.error());
  ContainerWrapper* w = *stored;
  if (!w) {
    ancestors.erase(idx);
    if (idx.is_unknown()) return QuibValue::null();
    return idx.kind().default_value();
  }
  auto value = w->get_value(idx);
  if (!value) return value;
  if (value->is_container()) QUIB_UNREACHABLE();
  if (idx.kind() == ContainerType::Tree) {
    auto state = w->get_state(idx);
    if (!state) return std::unexpected(state.error());
    const TreeState* tree = (*state)->as<TreeState>();
    QUIB_ASSERT_MSG(tree != nullptr, "a tree container holds another kind of state");
    auto deep = tree->get_deep_value([&](const TreeID& node) {
      return deep_value_at(arena_.register_container(ContainerID::new_normal(node.id(), ContainerType::Map)), ancestors);
    });
    ancestors.erase(idx);
    return deep;
  }
  auto deep_child = [&](const ContainerID& child) { return deep_value_at(arena_.register_container(child), ancestors); };
  if (QuibListValue* list = value->as_list_mut()) {
    bool any = std::any_of(list->get().begin(), list->get().end(), [](const QuibValue& v) { return v.is_container(); });
    if (any) {
      for (QuibValue& v : list->make_mut()) {
        if (const ContainerID* child = v.as_container()) {
          auto d = deep_child(*child);
          if (!d) return d;
          v = std::move(*d);
        }
      }
    }
  } else if (QuibMapValue* map = value->as_map_mut()) {
    bool any = std::any_of(map->get().begin(), map->get().end(), [](const auto& e) { return e.second.is_container(); });
    if (any) {
      for (auto& [key, v] : map->make_mut()) {
        if (const ContainerID* child = v.as_container()) {
          auto d = deep_child(*child);
          if (!d) return d;
          v = std::move(*d);
        }
      }
    }
  }
  ancestors.erase(idx);
  return value;
}

void AppState::collect_new_children(const EventDiff& event, std::unordered_set<ContainerIdx>& set) const {
  if (const ResolvedMapDelta* map = resolved_map_delta_of(event)) {
    for (const auto& [key, entry] : map->updated) {
      if (entry.value) {
        if (const ContainerHandle* h = entry.value->as_handler()) set.insert(h->idx);
      }
    }
  }
  std::vector<ContainerIdx> inserted;
  list_event_new_children(event, inserted);
  set.insert(inserted.begin(), inserted.end());
  if (const TreeDiff* tree = tree_diff_of(event)) {
    for (const TreeDiffItem& item : tree->diff) {
      if (!std::holds_alternative<TreeDiffItem::Create>(item.action)) continue;
      set.insert(arena_.register_container(ContainerID::new_normal(item.target.id(), ContainerType::Map)));
    }
  }
}

QuibResult<EventDiff> AppState::whole_state_event(ContainerIdx idx) {
  auto state = state_mut(idx);
  if (!state) return std::unexpected(state.error());
  return (*state)->to_diff(arena_);
}

QuibResult<std::optional<EventDiff>> AppState::apply_raw_diff(ContainerState& state, const RawDiff& raw,
                                                              DiffCalcMode mode, bool recording, bool whole) {
  // Containers that come into view report their whole state; the others
  // the event of what the diff changed.
  auto event_of = [&](auto&& apply, auto&& convert) -> QuibResult<std::optional<EventDiff>> {
    if (!recording) {
      apply();
      return std::optional<EventDiff>();
    }
    if (!whole) return std::optional<EventDiff>(convert());
    apply();
    auto e = state.to_diff(arena_);
    if (!e) return std::unexpected(e.error());
    return std::optional<EventDiff>(std::move(*e));
  };
  if (MapState* map = state.as_map()) {
    const MapDelta* delta = map_delta_of(raw);
    if (!delta) QUIB_UNREACHABLE();
    DiffApplyContext ctx{arena_, mode};
    return event_of([&] { map->apply_diff(*delta, ctx); }, [&] { return map->apply_diff_and_convert(*delta, ctx); });
  }
  if (ListState* list = state.as<ListState>()) {
    const SeqDelta* delta = seq_delta_of(raw);
    if (!delta) QUIB_UNREACHABLE();
    return event_of([&] { list->apply_diff(*delta, arena_); }, [&] { return list->apply_diff_and_convert(*delta, arena_); });
  }
  if (MovableListState* movable = state.as<MovableListState>()) {
    const MovableListInnerDelta* delta = movable_list_delta_of(raw);
    if (!delta) QUIB_UNREACHABLE();
    return event_of([&] { movable->apply_diff(*delta, mode); },
                    [&] { return movable->apply_diff_and_convert(*delta, mode, arena_); });
  }
  if (TreeState* tree = state.as<TreeState>()) {
    const TreeDelta* delta = tree_delta_of(raw);
    if (!delta) QUIB_UNREACHABLE();
    // A tree item that had to apply and could not is the batch's error.
    QuibResult<void> applied;
    auto event = event_of([&] { applied = tree->apply_diff(*delta, mode); },
                          [&] {
                            std::optional<EventDiff> out;
                            auto e = tree->apply_diff_and_convert(*delta, mode);
                            if (e) {
                              out = std::move(*e);
                            } else {
                              applied = std::unexpected(e.error());
                            }
                            return out;
                          });
    if (!applied) return std::unexpected(applied.error());
    return event;
  }
  if (RichtextState* text = state.as<RichtextState>()) {
    const RichtextRawDelta* delta = richtext_raw_delta_of(raw);
    if (!delta) QUIB_UNREACHABLE();
    // A text diff is checked whole before any of it is applied, so a failure
    // leaves the text as it was.
    if (!recording || whole) {
      if (auto r = text->apply_diff(*delta); !r) return std::unexpected(r.error());
      if (!recording) return std::optional<EventDiff>();
      auto e = state.to_diff(arena_);
      if (!e) return std::unexpected(e.error());
      return std::optional<EventDiff>(std::move(*e));
    }
    auto event = text->apply_diff_and_convert(*delta);
    if (!event) return std::unexpected(event.error());
    return std::optional<EventDiff>(make_event_text_diff(std::move(*event)));
  }
  return std::unexpected(not_supported(state.idx().kind()));
}

QuibResult<void> AppState::apply_diff(RecordedDiffBatch batch, DiffCalcMode mode) {
  QUIB_ASSERT_MSG(!in_txn_, "apply_diff should not be called in a transaction");
  if (auto decoded = decode_states_of(batch.diffs); !decoded) return decoded;
  if (auto fits = check_diffs_fit(batch.diffs); !fits) return fits;
  if (mode == DiffCalcMode::Checkout || revives_tree_nodes(batch.diffs)) {
    dead_cache_.clear();
  } else {
    drop_alive_answers();
  }
  // Text diffs carry positions from peers: each is checked against its state
  // before any diff of the batch is applied, so that a batch that does not
  // fit changes nothing.
  for (const ContainerDiff& d : batch.diffs) {
    const RawDiff* raw = d.diff.as_internal();
    const RichtextRawDelta* text = raw ? richtext_raw_delta_of(*raw) : nullptr;
    if (!text || !arena_.get_depth(d.idx)) continue;
    auto state = state_mut(d.idx);
    if (!state) return std::unexpected(state.error());
    RichtextState* s = (*state)->as<RichtextState>();
    if (!s) QUIB_UNREACHABLE();
    if (auto ok = s->check_diff(*text); !ok) return ok;
  }
  bool was_recording = recording_;
  pre_txn(batch.origin, batch.trigger);
  const Frontiers before = frontiers_;

  std::vector<ContainerDiff> diffs = std::exchange(batch.diffs, {});
  std::vector<std::pair<std::optional<std::uint16_t>, std::size_t>> order;
  order.reserve(diffs.size());
  for (std::size_t i = 0; i < diffs.size(); ++i) order.emplace_back(arena_.get_depth(diffs[i].idx), i);
  // Absent depths first, then ascending; equal depths keep their order.
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  std::vector<ContainerDiff> out;
  out.reserve(diffs.size());
  std::unordered_set<ContainerIdx> this_layer, next_layer;
  std::uint16_t last_depth = 0;

  auto revive = [&](const std::unordered_set<ContainerIdx>& to_revive, bool keep_empty_events) -> QuibResult<void> {
    for (ContainerIdx idx : to_revive) {
      auto state = state_mut(idx);
      if (!state) return std::unexpected(state.error());
      if ((*state)->is_empty()) continue;
      auto event = (*state)->to_diff(arena_);
      if (!event) return std::unexpected(event.error());
      collect_new_children(*event, keep_empty_events ? this_layer : next_layer);
      if (!keep_empty_events && quib::is_empty(*event)) continue;
      out.push_back(ContainerDiff{StateDiff(std::move(*event)), idx, true, DiffCalcMode::Checkout});
    }
    return {};
  };

  for (auto [depth, i] : order) {
    ContainerDiff& d = diffs[i];
    if (!depth) continue;  // not in the arena: a dangling container of a trimmed history
    while (*depth > last_depth) {
      std::unordered_set<ContainerIdx> to_revive = std::exchange(this_layer, std::exchange(next_layer, {}));
      if (auto r = revive(to_revive, true); !r) return r;
      ++last_depth;
    }
    StateDiff diff = std::exchange(d.diff, StateDiff());
    // Ops of a kind this engine does not know change no state: their empty
    // diff only brings the container into view.
    if (d.idx.is_unknown()) diff = StateDiff();
    if (diff.is_none()) {
      if (was_recording) {
        auto event = whole_state_event(d.idx);
        if (!event) return std::unexpected(event.error());
        collect_new_children(*event, next_layer);
        d.diff = StateDiff(std::move(*event));
      }
    } else if (const RawDiff* raw = diff.as_internal(); raw && d.idx.kind() == ContainerType::Map &&
                                                          !(was_recording && (d.is_new || this_layer.contains(d.idx)))) {
      // A map that is not reported whole takes its diff without its state
      // being made, when it is held as stored bytes.
      (void)id_of(arena_, d.idx);
      const MapDelta* delta = map_delta_of(*raw);
      if (!delta) QUIB_UNREACHABLE();
      QuibResult<ContainerWrapper*> w = store_.get_or_create_mut(d.idx, context());
      if (!w) return std::unexpected(w.error());
      auto event = (*w)->apply_map_delta(d.idx, *delta, DiffApplyContext{arena_, d.diff_mode}, was_recording);
      if (!event) return std::unexpected(event.error());
      if (*event) {
        collect_new_children(**event, next_layer);
        d.diff = StateDiff(std::move(**event));
      }
    } else if (const RawDiff* raw = diff.as_internal()) {
      (void)id_of(arena_, d.idx);
      auto state = state_mut(d.idx);
      if (!state) return std::unexpected(state.error());
      QUIB_ASSERT_MSG(!(*state)->is_unknown(), "a container of a known kind holds a state of its kind");
      bool whole = d.is_new || this_layer.contains(d.idx);
      auto event = apply_raw_diff(**state, *raw, d.diff_mode, was_recording, whole);
      if (!event) return std::unexpected(event.error());
      if (*event) {
        collect_new_children(**event, next_layer);
        d.diff = StateDiff(std::move(**event));
      }
    } else {
      QUIB_UNREACHABLE();
    }
    this_layer.erase(d.idx);
    if (!quib::is_empty(d.diff)) out.push_back(std::move(d));
  }
  while (!this_layer.empty() || !next_layer.empty()) {
    std::unordered_set<ContainerIdx> to_revive = std::exchange(this_layer, {});
    if (auto r = revive(to_revive, false); !r) return r;
    this_layer = std::exchange(next_layer, {});
  }

  batch.diffs = std::move(out);
  frontiers_ = batch.new_version;
  if (recording_) record_diff(std::move(batch), before);
  return {};
}

void AppState::flush_batches() {
  if (batches_.empty()) return;
  std::vector<RecordedDiffBatch> batches = std::exchange(batches_, {});
  QUIB_ASSERT_MSG(events_start_.has_value(), "recorded batches have the version the events start from");
  Frontiers from = std::move(*events_start_);
  events_start_.reset();
  DiffEvent event;
  event.from = std::move(from);
  event.to = batches.back().new_version;
  event.origin = batches.front().origin;
  event.trigger = batches.front().trigger;

  std::unordered_map<ContainerIdx, std::pair<StateDiff, ContainerPath>> by_container;
  for (RecordedDiffBatch& b : batches) {
    for (ContainerDiff& d : b.diffs) {
      auto it = by_container.find(d.idx);
      if (it != by_container.end()) {
        auto composed = compose(it->second.first, std::move(d.diff));
        QUIB_ASSERT_MSG(composed.has_value(), "two recorded diffs of one container compose");
        it->second.first = std::move(*composed);
        continue;
      }
      std::optional<ContainerPath> path = get_path(d.idx);
      if (path) by_container.emplace(d.idx, std::pair{std::move(d.diff), std::move(*path)});
    }
  }
  event.diffs = event_entries_of_diffs(std::move(by_container), arena_);
  std::stable_sort(event.diffs.begin(), event.diffs.end(), [](const ContainerEvent& a, const ContainerEvent& b) {
    return std::pair(a.path.size(), rank_of(a.id)) < std::pair(b.path.size(), rank_of(b.id));
  });
  events_.push_back(std::move(event));
}

QuibResult<void> AppState::decode_states_of(const std::vector<ContainerDiff>& diffs) {
  // While recording, a container that comes into view reports its whole
  // state, and so, in turn, does each child it holds.
  std::vector<ContainerIdx> below;
  auto decode = [&](ContainerIdx idx, bool with_children) -> QuibResult<void> {
    QuibResult<ContainerWrapper*> w = store_.get_mut(idx);
    if (!w) return std::unexpected(w.error());
    if (*w == nullptr) return {};
    // A map that takes its diff in place is only checked.
    if (!with_children && !idx.is_unknown() && idx.kind() == ContainerType::Map) return (*w)->check_map(idx);
    auto state = (*w)->get_state(idx);
    if (!state) return std::unexpected(state.error());
    if (!with_children) return {};
    for (const ContainerID& child : (*state)->child_containers())
      if (std::optional<ContainerIdx> c = arena_.id_to_idx(child)) below.push_back(*c);
    return {};
  };
  for (const ContainerDiff& d : diffs) {
    if (!arena_.get_depth(d.idx)) continue;
    if (auto r = decode(d.idx, recording_ && d.is_new); !r) return r;
  }
  std::unordered_set<ContainerIdx> seen;
  while (!below.empty()) {
    const ContainerIdx idx = below.back();
    below.pop_back();
    if (!seen.insert(idx).second) continue;
    if (auto r = decode(idx, true); !r) return r;
  }
  return {};
}

std::vector<DiffEvent> AppState::take_events() {
  if (!recording_) return {};
  flush_batches();
  return std::exchange(events_, {});
}

std::optional<ContainerPath> AppState::get_path(ContainerIdx idx) {
  ContainerPath steps;
  std::unordered_set<ContainerIdx> seen{idx};
  ContainerIdx current = idx;
  while (true) {
    ContainerID id = id_of(arena_, current);
    std::optional<ContainerIdx> parent = arena_.get_parent(current);
    if (!parent) {
      const ContainerID::Root* root = id.as_root();
      if (!root) return std::nullopt;  // a child that lost its parent: deleted
      InternalString name = root->name;
      steps.emplace_back(std::move(id), PathIndex(std::move(name)));
      break;
    }
    QuibResult<ContainerWrapper*> w = store_.get_mut(*parent);
    if (!w || !*w) return std::nullopt;
    auto state = (*w)->get_state(*parent);
    if (!state) return std::nullopt;
    std::optional<PathIndex> place = child_place(**state, id);
    if (!place) return std::nullopt;
    if (!seen.insert(*parent).second) return std::nullopt;
    steps.emplace_back(std::move(id), std::move(*place));
    current = *parent;
  }
  std::reverse(steps.begin(), steps.end());
  return steps;
}

QuibResult<void> AppState::init_from_snapshot(Frontiers frontiers, OpLog& oplog, ContainerDiffSource& history,
                                              std::vector<ContainerIdx> recomputed_containers,
                                              bool need_register_parents, InternalString origin) {
  return init_from_snapshot_with(std::move(frontiers), oplog, &history, std::move(recomputed_containers),
                                 need_register_parents, std::move(origin));
}

QuibResult<void> AppState::init_from_snapshot_with(Frontiers frontiers, OpLog& oplog, ContainerDiffSource* history,
                                                   std::vector<ContainerIdx> recomputed_containers,
                                                   bool need_register_parents, InternalString origin) {
  pre_txn(InternalString(), TriggerKind::Import);
  const Frontiers before = frontiers_;
  if (need_register_parents) {
    if (auto r = load_all(); !r) return r;
    for (auto& [idx, w] : store_.loaded()) {
      auto state = w.get_state(idx);
      if (!state) return std::unexpected(state.error());
      for (const ContainerID& child : (*state)->child_containers()) {
        arena_.set_parent(arena_.register_container(child), idx);
      }
    }
  }
  if (!recomputed_containers.empty()) {
    std::optional<VersionVector> to_vv;
    if (oplog.frontiers() == frontiers) {
      to_vv = oplog.vv();
    } else {
      to_vv = oplog.dag().frontiers_to_vv(frontiers);
    }
    QUIB_ASSERT_MSG(to_vv.has_value(), "the snapshot's frontiers are in the causal graph");
    QUIB_ASSERT_MSG(history != nullptr, "the op log has no history cache");
    auto result =
        history->diff_from_empty(oplog, arena_, *to_vv, frontiers, ContainerListFilter(recomputed_containers));
    if (!result) return std::unexpected(result.error());
    auto r = apply_diff(RecordedDiffBatch{frontiers, std::move(*result), origin, TriggerKind::Import},
                        DiffCalcMode::Checkout);
    if (!r) return r;
  }
  if (recording_) {
    if (auto r = load_all(); !r) return r;
    auto diffs = full_state_diff_entries(store_, arena_);
    if (!diffs) return std::unexpected(diffs.error());
    record_diff(RecordedDiffBatch{frontiers, std::move(*diffs), origin, TriggerKind::Import}, before);
  }
  frontiers_ = std::move(frontiers);
  return {};
}

QuibResult<void> AppState::init_from_snapshot(Frontiers frontiers, OpLog& oplog,
                                              std::vector<ContainerIdx> recomputed_containers,
                                              bool need_register_parents, InternalString origin) {
  // The op log knows its history cache only as a sink of changes; the
  // document installs its container history cache there, which also
  // computes diffs.
  std::shared_ptr<ChangeHistorySink> sink = oplog.history_cache();
  auto* history = dynamic_cast<ContainerDiffSource*>(sink.get());
  return init_from_snapshot_with(std::move(frontiers), oplog, history, std::move(recomputed_containers),
                                 need_register_parents, std::move(origin));
}

QuibResult<std::unordered_set<ContainerID>> AppState::get_all_alive_containers() {
  if (auto r = load_all(); !r) return std::unexpected(r.error());
  std::vector<ContainerIdx> roots = arena_.root_containers();
  std::vector<ContainerID> work = container_ids_of(roots, arena_);
  std::unordered_set<ContainerID> alive;
  while (!work.empty()) {
    ContainerID id = std::move(work.back());
    work.pop_back();
    // Every container is visited once, so stored values that refer back to
    // an ancestor end the walk instead of looping.
    if (alive.contains(id)) continue;
    ContainerIdx idx = arena_.register_container(id);
    QuibResult<ContainerWrapper*> stored = store_.get_mut(idx);
    if (!stored) return std::unexpected(stored.error());
    if (ContainerWrapper* w = *stored) {
      if (idx.kind() == ContainerType::Tree) {
        auto state = w->get_state(idx);
        if (!state) return std::unexpected(state.error());
        const TreeState* tree = (*state)->as<TreeState>();
        QUIB_ASSERT_MSG(tree != nullptr, "a tree container holds another kind of state");
        for (ContainerID& meta : tree->alive_meta_maps()) work.push_back(std::move(meta));
        alive.insert(std::move(id));
        continue;
      }
      auto value = w->get_value(idx);
      if (!value) return std::unexpected(value.error());
      if (value->is_container()) QUIB_UNREACHABLE();
      if (const QuibListValue* list = value->as_list()) {
        for (const QuibValue& v : list->get())
          if (const ContainerID* child = v.as_container()) work.push_back(*child);
      } else if (const QuibMapValue* map = value->as_map()) {
        for (const auto& [key, v] : map->get())
          if (const ContainerID* child = v.as_container()) work.push_back(*child);
      }
    }
    alive.insert(std::move(id));
  }
  return alive;
}

QuibResult<std::unordered_set<ContainerID>> AppState::ensure_all_alive_containers() {
  auto alive = get_all_alive_containers();
  if (!alive) return alive;
  for (const ContainerID& id : *alive) {
    if (auto loaded = store_.ensure_loaded(arena_.register_container(id), context()); !loaded)
      return std::unexpected(loaded.error());
  }
  return alive;
}

void install_child_container_registrar(OpLog& oplog, const SharedArena& arena) {
  oplog.set_child_container_registrar([arena](const Change& change) {
    for (const Op& op : change.ops) {
      arena.visit_child_containers(op, [&](const ContainerID& id) {
        arena.set_parent(arena.register_container(id), op.container);
      });
    }
  });
}

}  // namespace quib
