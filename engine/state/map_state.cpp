/*
 * Holds a map container's entries in key order next to two things derived from them, the
 * child-to-key index and the count of live entries, which insert, append and remove update
 * alongside the entries. Local ops and diffs end in insert, which compares nothing, so the Import
 * check has to come before it. Encoding writes live values, tombstones, a peer table and one
 * record per entry without naming its key; decoding therefore has to rebuild the same key order to
 * pair records with keys. decode_map_value first splits off the value part that decode needs.
 */
#include "engine/state/map_state.h"

#include <algorithm>
#include <unordered_set>

#include "engine/common/assert.h"
#include "engine/common/column_cursor.h"
#include "engine/common/leb128.h"
#include "engine/encoding/compact.h"
#include "engine/state/traversal.h"

namespace quib {

namespace {

QuibError decode_error(std::string_view text) { return QuibError::DecodeError{std::string(text)}; }

}  // namespace

// An equal stamp counts as not older, so the same entry arriving twice is written and reported
// twice. A stored (Lamport 5, peer 2) gives way to (5, 3) and (5, 2) but stays against (5, 1) and
// (4, 9).
bool import_replaces(Lamport lamp, PeerID peer, const MapValue& incoming) {
  if (lamp != incoming.lamp) return lamp < incoming.lamp;
  return peer <= incoming.peer;
}

std::optional<QuibValue> MapState::get(std::string_view key) const {
  const MapValue* e = get_entry(key);
  if (!e) return std::nullopt;
  return e->value;
}

const MapValue* MapState::get_entry(std::string_view key) const {
  auto it = entries_.find(InternalString(key));
  return it == entries_.end() ? nullptr : &it->second;
}

std::optional<MapValue> MapState::insert(InternalString key, MapValue value) {
  const ContainerID* new_child = value.value ? value.value->as_container() : nullptr;
  // The index copies the key here, before `key` is moved into the entries below.
  if (new_child) child_to_key_.insert_or_assign(*new_child, key);
  std::optional<MapValue> prev;
  auto it = entries_.find(key);
  bool now_live = value.value.has_value();
  if (it == entries_.end()) {
    entries_.emplace(std::move(key), std::move(value));
  } else {
    prev = std::exchange(it->second, std::move(value));
  }
  if (prev && prev->value) {
    if (const ContainerID* old_child = prev->value->as_container()) {
      if (!new_child || !(*new_child == *old_child)) child_to_key_.erase(*old_child);
    }
  }
  // size_ moves when an entry changes between live and deleted; a live value over a live one, or a
  // tombstone over a tombstone or a missing key, leaves it alone.
  bool was_live = prev && prev->value.has_value();
  if (now_live && !was_live) ++size_;
  if (!now_live && was_live) --size_;
  return prev;
}

// Requires that the key is not held yet: emplace_hint would keep the old entry while size_ had
// already grown. decode meets this by handling a repeated name before it gets here. With ascending
// keys the end hint spares the tree search.
void MapState::append(InternalString key, MapValue value) {
  if (value.value) {
    ++size_;
    if (const ContainerID* child = value.value->as_container()) child_to_key_.insert_or_assign(*child, key);
  }
  entries_.emplace_hint(entries_.end(), std::move(key), std::move(value));
}

void MapState::remove(const InternalString& key) {
  auto it = entries_.find(key);
  if (it == entries_.end()) return;
  if (it->second.value) {
    --size_;
    // `child` points into the entry, so the index is updated before the entry is erased.
    if (const ContainerID* child = it->second.value->as_container()) child_to_key_.erase(*child);
  }
  entries_.erase(it);
}

std::vector<ContainerID> MapState::apply_local_op(const Op& op, PeerID peer, Lamport lamport) {
  const MapSet* set = op.content.as_map();
  if (!set) QUIB_UNREACHABLE();
  // No stamp comparison takes place here, so a local set wins over whatever is stored.
  std::optional<MapValue> prev = insert(set->key, MapValue{set->value, lamport, peer});
  std::vector<ContainerID> replaced;
  if (prev && prev->value) {
    if (const ContainerID* child = prev->value->as_container()) replaced.push_back(*child);
  }
  return replaced;
}

EventDiff MapState::apply_diff_and_convert(const MapDelta& delta, const DiffApplyContext& ctx) {
  ResolvedMapDelta event;
  for (const auto& [key, entry] : delta.updated) {
    if (!entry) {
      QUIB_ASSERT_MSG(ctx.mode == DiffCalcMode::Checkout, "assertion `left == right` failed: removal outside checkout");
      remove(key);
      // Reported as a deletion even when the key was not held, as remove passes over a missing key
      // in silence.
      event.updated.insert_or_assign(key, ResolvedMapValue{std::nullopt, IdLp(0, 4294967295u)});
      continue;
    }
    if (ctx.mode == DiffCalcMode::Import || ctx.mode == DiffCalcMode::ImportGreaterUpdates) {
      auto it = entries_.find(key);
      // A stored tombstone takes part in the comparison too, so an older set cannot bring a
      // deleted key back; a skipped key stays out of the event.
      if (it != entries_.end() && !import_replaces(it->second.lamp, it->second.peer, *entry)) continue;
    }
    insert(key, *entry);
    event.updated.insert_or_assign(key, resolve(*entry, ctx.arena));
  }
  return make_event_map_diff(std::move(event));
}

void MapState::apply_diff(const MapDelta& delta, const DiffApplyContext& ctx) {
  (void)apply_diff_and_convert(delta, ctx);
}

EventDiff MapState::to_diff(const SharedArena& arena) const {
  ResolvedMapDelta event;
  event.updated.reserve(entries_.size());
  for (const auto& [key, entry] : entries_) event.updated.insert_or_assign(key, resolve(entry, arena));
  return make_event_map_diff(std::move(event));
}

QuibValue MapState::get_value() const {
  QuibValueMap map;
  map.reserve(size_);
  for (const auto& [key, entry] : entries_) {
    if (entry.value) map.emplace(std::string(key.as_str()), *entry.value);
  }
  return QuibValue::from_map(std::move(map));
}

std::optional<InternalString> MapState::get_child_index(const ContainerID& id) const {
  auto it = child_to_key_.find(id);
  if (it == child_to_key_.end()) return std::nullopt;
  return it->second;
}

std::vector<ContainerID> MapState::get_child_containers() const {
  std::vector<ContainerID> out;
  // Walks the entries rather than child_to_key_, whose hash order is not key order.
  for (const auto& [key, entry] : entries_) {
    if (entry.value) {
      if (const ContainerID* id = entry.value->as_container()) out.push_back(*id);
    }
  }
  return out;
}

void MapState::encode(std::vector<std::uint8_t>& out) const {
  // The live entries go in key order, as a map value is written but without
  // building one: the stored form does not hang on a hash table's order, and
  // a reader gets the keys sorted.
  write_varint_u64(out, size_);
  for (const auto& [key, entry] : entries_) {
    if (!entry.value) continue;
    serialize_interned_string(out, key);
    serialize_value(out, *entry.value);
  }

  std::size_t tombstones = 0;
  for (const auto& [key, entry] : entries_) tombstones += entry.value ? 0 : 1;
  write_varint_u64(out, tombstones);
  for (const auto& [key, entry] : entries_) {
    if (!entry.value) serialize_interned_string(out, key);
  }

  std::vector<PeerID> peers;
  std::unordered_map<PeerID, std::uint64_t> peer_index;
  std::vector<std::pair<std::uint64_t, Lamport>> records;
  records.reserve(entries_.size());
  for (const auto& [key, entry] : entries_) {
    // peers.size() is the index the peer gets if it is new. Entries written by peers 7, 9 and 7
    // give the table [7, 9] and the record indexes 0, 1, 0.
    auto [it, inserted] = peer_index.try_emplace(entry.peer, peers.size());
    if (inserted) peers.push_back(entry.peer);
    records.emplace_back(it->second, entry.lamp);
  }
  write_varint_u64(out, peers.size());
  for (PeerID p : peers) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(p >> (8 * i)));
  }
  for (auto [index, lamp] : records) {
    write_varint_u64(out, index);
    write_varint_u64(out, lamp);
  }
}

QuibResult<std::pair<QuibValue, std::span<const std::uint8_t>>> decode_map_value(std::span<const std::uint8_t> bytes) {
  ColumnCursor reader(bytes);
  auto map = decode_value_map(reader);
  if (!map) return std::unexpected(decode_error("Decode map value failed"));
  std::size_t used = reader.position();
  return std::pair{QuibValue::from_map(std::move(*map)), bytes.subspan(used)};
}

QuibResult<MapState> MapState::decode(ContainerIdx idx, const QuibValue& value, std::span<const std::uint8_t> rest) {
  const QuibMapValue* map = value.as_map();
  QUIB_ASSERT_MSG(map != nullptr, "internal error: entered unreachable code");
  ColumnCursor reader(rest);

  auto tomb_count = reader.read_varint_u64();
  if (!tomb_count) return std::unexpected(decode_error("Decode map keys_with_none_value failed"));
  std::unordered_set<InternalString> tombstones;
  for (std::uint64_t i = 0; i < *tomb_count; ++i) {
    auto key = read_interned_string(reader);
    if (!key) return std::unexpected(decode_error("Decode map keys_with_none_value failed"));
    tombstones.insert(std::move(*key));
  }

  auto peer_count = reader.read_varint_u64();
  // Dividing the bytes left by 8 bounds the count before the reserve: with 20 bytes left a count
  // of 3 fails, since 2 peers are the most that fit.
  if (!peer_count || *peer_count > reader.remaining() / 8) return std::unexpected(decode_error("Decode map peers failed"));
  std::vector<PeerID> peers;
  peers.reserve(*peer_count);
  for (std::uint64_t i = 0; i < *peer_count; ++i) {
    auto raw = reader.take_bytes(8);
    if (!raw) return std::unexpected(decode_error("Decode map peers failed"));
    PeerID p = 0;
    for (int b = 0; b < 8; ++b) p |= static_cast<PeerID>((*raw)[b]) << (8 * b);
    peers.push_back(p);
  }

  // The records follow the keys in ascending order; the order is found on
  // plain views of the key texts, which compare fastest.
  std::vector<std::string_view> names;
  names.reserve(map->get().size() + tombstones.size());
  for (const auto& [key, entry] : map->get()) names.emplace_back(key);
  for (const InternalString& key : tombstones) names.push_back(key.as_str());
  // Records carry no key, so this order must match the one in which encode walked entries_, that
  // is InternalString's; a difference would give entries another key's stamp.
  std::sort(names.begin(), names.end());

  // A key that is both in the value and among the deleted keys is listed twice and has two records: it is
  // deleted, and its second record is the one that stays, as every peer reads such a body.
  MapState state(idx);
  state.child_to_key_.reserve(map->get().size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    std::string_view name = names[i];
    auto peer_idx = reader.read_varint_u64();
    if (!peer_idx || *peer_idx >= peers.size()) return std::unexpected(decode_error("Decode map records failed"));
    // The Lamport time is stored as a 64-bit number; the entry keeps its low 32 bits.
    auto lamport = reader.read_varint_u64();
    if (!lamport) return std::unexpected(decode_error("Decode map records failed"));
    MapValue entry{std::nullopt, static_cast<Lamport>(*lamport & 0xFFFFFFFFull), peers[*peer_idx]};
    if (i > 0 && names[i - 1] == name) {
      // Sorting puts the two equal names side by side, so the last entry appended is this key's.
      // It went in as a tombstone, hence neither size_ nor the child index needs a change.
      std::prev(state.entries_.end())->second = std::move(entry);
      continue;
    }
    InternalString key(name);
    if (!tombstones.contains(key)) {
      if (auto live = map->get().find(name); live != map->get().end()) entry.value = live->second;
    }
    state.append(std::move(key), std::move(entry));
  }
  return state;
}

}  // namespace quib
