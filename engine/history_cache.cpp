/*
 * Keeps map writes in one ordered set, so past values are found by range search instead of replay.
 * ensure_all and add_change both fill it through record_locked, which expects mu_ to be held
 * already. map_values_at only reads, and on an unbuilt cache returns an empty map.
 */
#include "engine/history_cache.h"

namespace quib {

void ContainerHistoryCache::add_change(const Change& change) {
  std::lock_guard lock(mu_);
  if (map_built_) record_locked(change);
}

std::uint32_t ContainerHistoryCache::key_index_locked(const InternalString& key) {
  // A new key gets the current size of keys_, which is the slot push_back then fills, so
  // keys_[index] reverses the lookup.
  auto [it, inserted] = key_index_.try_emplace(key, static_cast<std::uint32_t>(keys_.size()));
  if (inserted) keys_.push_back(key);
  return it->second;
}

void ContainerHistoryCache::record_locked(const Change& change) {
  for (const Op& op : change.ops) {
    if (op.container.to_u32() & 0x80000000u) continue;
    const MapSet* set = op.content.as_map();
    if (!set || op.container.kind() != ContainerType::Map) continue;
    MapHistoryEntry e;
    e.container = op.container.to_u32();
    e.key = key_index_locked(set->key);
    // An op's Lamport advances with its counter: a change at counter 10, Lamport 50 gives its op
    // at counter 12 Lamport 52.
    e.lamport = change.lamport + static_cast<Lamport>(op.counter - change.id.counter);
    e.peer = change.id.peer;
    e.counter = op.counter;
    e.value = set->value;
    map_ops_.insert(std::move(e));
  }
}

QuibResult<void> ContainerHistoryCache::ensure_all() {
  std::lock_guard lock(mu_);
  if (map_built_) return {};
  auto r = change_store_.visit_all_changes([this](const Change& c) { record_locked(c); });
  if (!r) {
    // Drops partial writes so a retry starts over; key indexes already handed out stay valid.
    map_ops_.clear();
    return r;
  }
  map_built_ = true;
  return {};
}

bool ContainerHistoryCache::map_part_built() const {
  std::lock_guard lock(mu_);
  return map_built_;
}

std::unordered_map<InternalString, MapValue> ContainerHistoryCache::map_values_at(ContainerIdx container,
                                                                                 const VersionVector& vv) const {
  std::lock_guard lock(mu_);
  std::unordered_map<InternalString, MapValue> out;
  std::uint32_t c = container.to_u32();
  MapHistoryEntry probe;
  probe.container = c;
  auto begin = map_ops_.lower_bound(probe);
  auto it = begin;
  while (it != map_ops_.end() && it->container == c) {
    // Walk one key's writes, newest first, from the end of its run.
    std::uint32_t key = it->key;
    MapHistoryEntry next_key;
    next_key.container = c;
    // With Lamport and peer zero, this probe sorts after every write of `key` and before any later
    // key's.
    next_key.key = key + 1;
    auto run_end = map_ops_.lower_bound(next_key);
    for (auto w = run_end; w != it;) {
      --w;
      if (vv.includes_id(ID(w->peer, w->counter))) {
        out.emplace(keys_[key], MapValue{w->value, w->lamport, w->peer});
        break;
      }
    }
    it = run_end;
  }
  return out;
}

}  // namespace quib
