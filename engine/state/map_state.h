// The state of one map container: every key ever set with the entry that
// wins for it (a deleted key keeps a tombstone), the reverse index from child
// containers to their keys, and the snapshot form.
//
// How a diff is written depends on the mode it comes with: Checkout and
// Linear write every entry; Import and ImportGreaterUpdates write an entry
// only when it is not older (Lamport, then peer) than the stored one; only
// Checkout may carry removals (absent entries), which take a key out
// entirely.
//
// Snapshot body (after the container entry's header):
//   value      LEB128 count, then (key string, serialised value) per live key
//   tombstones LEB128 count, then each deleted key as a string, in key order
//   peers      LEB128 count n, then n peer ids as 8 bytes little-endian
//   records    per entry in ascending key order: peer index, Lamport (LEB128)
// The map has no lock of its own; it is reached under the document state's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/shared_arena/shared_arena.h"
#include "engine/common/container_id.h"
#include "engine/common/container_idx.h"
#include "engine/common/error.h"
#include "engine/common/internal_string.h"
#include "engine/common/value.h"
#include "engine/diff/diff.h"
#include "engine/change/op.h"

namespace quib {

// What a container state needs to apply a diff and build its event form.
struct DiffApplyContext {
  SharedArena arena;
  DiffCalcMode mode = DiffCalcMode::Checkout;
};

class MapState {
 public:
  explicit MapState(ContainerIdx idx) : idx_(idx) {}

  ContainerIdx idx() const { return idx_; }

  // The value of a live key; none for a missing key or a tombstone.
  std::optional<QuibValue> get(std::string_view key) const;
  // The stored entry, tombstones included; null when the key has none.
  const MapValue* get_entry(std::string_view key) const;

  // Stores an entry without comparison and returns the previous one.
  std::optional<MapValue> insert(InternalString key, MapValue value);
  // Takes a key's entry out entirely (checkout removals only).
  void remove(const InternalString& key);

  // Applies a local map set stamped (peer, lamport); returns the child
  // container that the entry held before when the new value replaced it.
  // Requires: the op's content is a map set.
  std::vector<ContainerID> apply_local_op(const Op& op, PeerID peer, Lamport lamport);

  // Applies a map delta under `ctx.mode`; returns the Map event of the keys
  // actually written. Requires: removals only in Checkout.
  EventDiff apply_diff_and_convert(const MapDelta& delta, const DiffApplyContext& ctx);
  void apply_diff(const MapDelta& delta, const DiffApplyContext& ctx);

  // The whole state as a Map event, tombstones as deletions.
  EventDiff to_diff(const SharedArena& arena) const;
  // The live entries as a Map value.
  QuibValue get_value() const;

  // The key under which a child container is stored; none when it is not a
  // value of this map.
  std::optional<InternalString> get_child_index(const ContainerID& id) const;
  // Child containers of live entries, in key order.
  std::vector<ContainerID> get_child_containers() const;

  std::size_t len() const { return size_; }
  // No entry at all, tombstones included.
  bool is_state_empty() const { return entries_.empty(); }
  const std::map<InternalString, MapValue>& entries() const { return entries_; }

  // Appends the snapshot body.
  void encode(std::vector<std::uint8_t>& out) const;
  // Rebuilds a state from the value part (decode_map_value) and the rest.
  // Damaged input (a truncated table, an out-of-range peer index, a number
  // above 64 bits) fails with DecodeError and yields nothing. A Lamport time
  // keeps its low 32 bits; a key both live and deleted is deleted, with its
  // second record. Requires: `value` is a Map.
  static QuibResult<MapState> decode(ContainerIdx idx, const QuibValue& value, std::span<const std::uint8_t> rest);

 private:
  ResolvedMapValue resolve(const MapValue& v, const SharedArena& arena) const { return resolve_map_value(v, arena); }
  // Adds an entry whose key is above every key held (decoding).
  void append(InternalString key, MapValue value);

  ContainerIdx idx_;
  std::map<InternalString, MapValue> entries_;
  std::unordered_map<ContainerID, InternalString> child_to_key_;
  std::size_t size_ = 0;
};

// Whether an entry written from a diff under Import replaces a stored entry
// stamped (`lamp`, `peer`): it is not older, by Lamport and then by peer.
bool import_replaces(Lamport lamp, PeerID peer, const MapValue& incoming);

// Reads the value part of a map body: the Map value and the bytes after it.
// Any failure is DecodeError "Decode map value failed".
QuibResult<std::pair<QuibValue, std::span<const std::uint8_t>>> decode_map_value(std::span<const std::uint8_t> bytes);

}  // namespace quib
