// One container's entry in the container store: its identity facts (kind,
// depth, parent) and up to three forms of its content, each made lazily from
// the one before: the entry bytes as stored, the container's value, and the
// decoded state.
//
// Entry bytes (LEB128 unless said otherwise):
//   kind byte    Map 0, List 1, Text 2, Tree 3, MovableList 4; any other value
//                is an unknown kind and is written back unchanged
//   depth        LEB128 (64-bit)
//   parent flag  0 none, 1 a serialised ContainerID follows
//   value        Text: a string; List/MovableList: count + values; Map: the
//                map value; Tree and unknown kinds: nothing
//   state        the kind's snapshot body, to the end
//
// A wrapper that is only read keeps its bytes, and encode() returns them
// unchanged; get_state_mut() drops them (and the cached value) because the
// caller is about to change the state. Read-only callers use get_state(),
// which decodes the state and keeps the bytes.
//
// A map held as its stored bytes takes sets (apply_local_map_set,
// apply_map_delta) without its state being made: a large map would cost far
// more to decode than one set. The first such set indexes the stored body in
// place (keys, value offsets and records, checked as decoding checks them),
// and the sets are kept as an overlay of entries over the stored ones. The
// readers of stored maps (stored_map_entry, stored_map_holds,
// visit_map_entries, is_state_empty) see the overlay; every other use
// (get_state, get_state_mut, get_value, encode) decodes the stored state once,
// applies the overlay to it and drops the bytes, so it sees what the decoded
// path would have made. A stored body the index does not read (damaged, or
// keys out of order) is decoded at the first set instead, which reports its
// damage as decode_state does.
//
// Damaged bytes are reported as errors, never as a stop. The wrapper takes no
// lock; it is owned by the container store under the document state's lock.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "engine/shared_arena/shared_arena.h"
#include "engine/columnar/strategy/rle.h"
#include "engine/common/container_id.h"
#include "engine/common/container_idx.h"
#include "engine/common/error.h"
#include "engine/common/value.h"
#include "engine/common/value_view.h"
#include "engine/kv_store/shared_bytes.h"
#include "engine/state/container_state.h"

namespace quib {

// What a reader of a stored entry needs of its header.
struct StoredEntry {
  ContainerType kind;
  std::size_t value_offset;
};

// The entries of a stored map body, read in place: one per key in key
// order, the key viewing the entry bytes it was read from.
struct StoredMapIndex {
  static constexpr std::size_t kTombstone = static_cast<std::size_t>(-1);
  struct Entry {
    std::string_view key;
    std::size_t value_at;  // the serialised value's offset in the entry; kTombstone for a deleted key
    Lamport lamp;
    PeerID peer;
  };
  std::vector<Entry> entries;

  // The entry of `key`; null when the body has none.
  const Entry* find(std::string_view key) const;
};

class ContainerWrapper {
 public:
  // Splits an entry into header and body; nothing is decoded. A header that
  // ends early, a bad varint or a parent flag other than 0 or 1 is a
  // DecodeError.
  static QuibResult<ContainerWrapper> new_from_bytes(SharedBytes bytes);
  // The kind and value offset of an entry, with the same checks, for a
  // reader that keeps nothing of it.
  static QuibResult<StoredEntry> read_stored(std::span<const std::uint8_t> bytes);
  // Checks the header of an entry stored under an id of kind `kind`: the
  // checks of new_from_bytes, and that its kind is the id's. A DecodeError
  // otherwise.
  static QuibResult<void> check_stored(ContainerType kind, std::span<const std::uint8_t> bytes);
  // Wraps a fresh state; parent and depth come from the arena.
  static ContainerWrapper from_state(ContainerState state, const SharedArena& arena);

  ContainerWrapper(ContainerWrapper&&) = default;
  ContainerWrapper& operator=(ContainerWrapper&&) = default;

  ContainerType kind() const { return kind_; }
  std::uint8_t kind_byte() const { return kind_byte_; }
  std::uint64_t depth() const { return depth_; }
  const std::optional<ContainerID>& parent() const { return parent_; }
  bool saved() const { return saved_; }
  void set_saved() { saved_ = true; }
  // The most rows a stored list, movable-list or tree body may decode to:
  // a state holds at most one row per op of its document, which is what
  // the store sets for entries of a loaded image.
  void set_max_rows(std::size_t max_rows) { max_rows_ = std::min(max_rows, kDefaultMaxColumnValues); }
  bool has_bytes() const { return bytes_.has_value(); }
  bool has_value() const { return value_.has_value(); }
  bool has_state() const { return state_.has_value(); }
  std::optional<std::size_t> value_offset() const { return value_offset_; }
  // The stored entry bytes; empty once the state was taken for change. With
  // sets in place, the bytes the overlay goes over.
  std::span<const std::uint8_t> stored_bytes() const {
    return bytes_ ? bytes_->view() : std::span<const std::uint8_t>();
  }

  // The entry bytes: the stored ones when held, else a new encoding (kept).
  // Requires: bytes or a state.
  SharedBytes encode();

  // Decodes the value section when neither value nor state is held.
  // Requires: no sets in place (get_value makes their state).
  QuibResult<void> load_value(ContainerIdx idx);
  // Decodes the state when absent; bytes and value stay, except with sets
  // in place, which are applied to the decoded state and drop both.
  QuibResult<void> decode_state(ContainerIdx idx);
  // The state for change: decoded when needed, then bytes and value dropped
  // and `saved` cleared. The pointer lives as long as the wrapper.
  QuibResult<ContainerState*> get_state_mut(ContainerIdx idx);
  // The state for reading; the cached bytes and value stay.
  QuibResult<const ContainerState*> get_state(ContainerIdx idx);
  // The container's whole value: cached, else decoded from the bytes (and
  // cached), else computed from the state. Never a container reference.
  QuibResult<QuibValue> get_value(ContainerIdx idx);
  // For a map held only as its stored bytes (no value, no state): the value
  // its entry `key` holds, read in place without making the rest of the map,
  // so one lookup in a large map costs about its bytes. A large body that
  // the index reads is indexed at its first lookup (as for a set), and the
  // lookups after it read only the entry they need.
  // None for a key the map does not hold, or when the wrapper holds a value
  // or a state (its callers read those instead). Errors: the checks of
  // get_value on the entries read. A key set in place holds what was set.
  QuibResult<std::optional<QuibValue>> stored_map_entry(ContainerIdx idx, std::string_view key);
  // For a map held only as its stored bytes: whether one of its entries
  // holds `child`, read in place like stored_map_entry. False when the
  // wrapper holds a value or a state. Errors: as stored_map_entry. Sets in
  // place are seen as in stored_map_entry.
  QuibResult<bool> stored_map_holds(ContainerIdx idx, const ContainerID& child);
  // Whether the state holds no data; from the bytes alone (an entry of at
  // most 10 bytes is empty) when no state is held.
  bool is_state_empty() const;

  // Applies a local map set stamped (peer, lamport) to this map, in place
  // when it is held as stored bytes, else on its state (as
  // MapState::apply_local_op). Returns the child container the entry held
  // before when the new value replaced it. Errors: a stored state that does
  // not decode; nothing is applied then. Requires: a map wrapper and a map
  // set op.
  QuibResult<std::vector<ContainerID>> apply_local_map_set(ContainerIdx idx, const Op& op, PeerID peer,
                                                          Lamport lamport);
  // Applies a map delta under `ctx.mode` (as MapState::apply_diff), in place
  // when the map is held as stored bytes and the mode is not Checkout. With
  // `convert`, returns the Map event of the keys actually written. Errors:
  // as apply_local_map_set. Requires: a map wrapper.
  QuibResult<std::optional<EventDiff>> apply_map_delta(ContainerIdx idx, const MapDelta& delta,
                                                       const DiffApplyContext& ctx, bool convert);
  // Checks that a map's stored state decodes, as decode_state would, without
  // making the state where the map can take sets in place. Errors: those of
  // decode_state.
  QuibResult<void> check_map(ContainerIdx idx);
  // Whether the map holds sets over its stored bytes (no state, no value).
  bool has_map_overlay() const { return in_place_; }
  // For a map with an overlay: calls visit(key, value) for each live entry,
  // in key order, the stored ones read in place; with `wanted`, only the
  // entries whose key it accepts. Errors: a stored value that does not
  // decode. Requires: has_map_overlay().
  QuibResult<void> visit_map_entries(const std::function<void(std::string_view, const ValueView&)>& visit,
                                     const std::function<bool(std::string_view)>& wanted);

 private:
  ContainerWrapper() = default;
  QuibResult<std::size_t> ensure_value_offset();
  // The state from the stored bytes alone.
  QuibResult<void> decode_stored_state(ContainerIdx idx);
  // Makes the map ready for sets in place: true once its stored body is
  // indexed; false when it holds a state or its body is not one the index
  // reads (then decoded, with decode_state's errors).
  QuibResult<bool> ready_for_sets(ContainerIdx idx);
  // Indexes a large stored body for lookups: true once it is indexed; false
  // for a small body or one the index does not read, which is then walked
  // by every lookup (and keeps the errors of the walk). Requires: bytes held.
  bool index_for_lookups(ContainerIdx idx, std::size_t value_offset);
  // Forgets the stored body's index, and that a body could not be indexed.
  void forget_index();
  // The map's state, decoded for change (see get_state_mut).
  QuibResult<MapState*> decoded_map(ContainerIdx idx);
  // The entry that `key` holds now, overlay over stored; none when it has
  // none. Requires: the map is indexed.
  QuibResult<std::optional<MapValue>> current_entry(std::string_view key) const;
  // Marks the wrapper as changed by sets in place.
  void note_set_in_place();
  // The overlay's entry of `key`; null when none was set.
  const MapValue* overlay_find(std::string_view key) const;
  // The bytes from `from` to the end, sharing the buffer.
  SharedBytes tail(std::size_t from) const { return bytes_->slice(from, bytes_->size()); }

  ContainerType kind_ = ContainerType::Map;
  std::uint8_t kind_byte_ = 0;
  std::uint64_t depth_ = 0;
  std::optional<ContainerID> parent_;
  std::optional<SharedBytes> bytes_;
  std::optional<QuibValue> value_;
  std::optional<std::size_t> value_offset_;
  std::optional<std::size_t> state_offset_;
  std::optional<ContainerState> state_;
  bool saved_ = false;
  std::size_t max_rows_ = kDefaultMaxColumnValues;
  // Sets in place: the index of the stored body (views into bytes_, so it
  // goes whenever they do), the entries set since, and the container they
  // belong to. in_place_ once a set went in, until the state is made.
  std::optional<StoredMapIndex> index_;
  // Ordered by text, found by a view of it, so that a stored key is looked
  // up without being interned.
  struct KeyLess {
    using is_transparent = void;
    bool operator()(const InternalString& a, const InternalString& b) const { return a.as_str() < b.as_str(); }
    bool operator()(const InternalString& a, std::string_view b) const { return a.as_str() < b; }
    bool operator()(std::string_view a, const InternalString& b) const { return a < b.as_str(); }
  };
  std::map<InternalString, MapValue, KeyLess> overlay_;
  std::optional<ContainerIdx> index_idx_;
  bool in_place_ = false;
  // The stored body was tried for an index and is not one it reads.
  bool unindexed_ = false;
};

// The document's configuration entries that the state reads.
struct StateConfig {
  std::shared_ptr<std::mutex> hidden_roots_mu = std::make_shared<std::mutex>();
  std::shared_ptr<std::unordered_set<ContainerID>> hidden_roots = std::make_shared<std::unordered_set<ContainerID>>();
  std::shared_ptr<std::atomic<bool>> hide_empty_roots = std::make_shared<std::atomic<bool>>(false);
};

// What a new empty state is made from.
struct StateContext {
  SharedArena arena;
};

// The container store's view of the wrapper.
struct StateStoreTraits {
  using Wrapper = ContainerWrapper;
  using Context = StateContext;
  using Config = StateConfig;

  static QuibResult<Wrapper> from_bytes(SharedBytes b) { return ContainerWrapper::new_from_bytes(std::move(b)); }
  static QuibResult<void> check_stored(ContainerType kind, ByteView b) {
    return ContainerWrapper::check_stored(kind, b);
  }
  static void set_max_rows(Wrapper& w, std::size_t max_rows) { w.set_max_rows(max_rows); }
  static Wrapper new_empty(ContainerIdx idx, const Context& ctx) {
    return ContainerWrapper::from_state(ContainerState::new_empty(idx), ctx.arena);
  }
  static SharedBytes encode(Wrapper& w) { return w.encode(); }
  static bool is_state_empty(Wrapper& w) { return w.is_state_empty(); }
  static bool is_flushed(const Wrapper& w) { return w.saved(); }
  static void set_flushed(Wrapper& w) { w.set_saved(); }
  static std::optional<ContainerID> parent(const Wrapper& w) { return w.parent(); }
  template <class F>
  static void with_hidden_roots(const Config& config, F&& f) {
    std::lock_guard lock(*config.hidden_roots_mu);
    f(std::as_const(*config.hidden_roots));
  }
};

}  // namespace quib
