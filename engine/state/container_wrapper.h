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
// Damaged bytes are reported as errors, never as a stop. The wrapper takes no
// lock; it is owned by the container store under the document state's lock.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_set>

#include "engine/shared_arena/shared_arena.h"
#include "engine/columnar/strategy/rle.h"
#include "engine/common/container_id.h"
#include "engine/common/container_idx.h"
#include "engine/common/error.h"
#include "engine/common/value.h"
#include "engine/kv_store/shared_bytes.h"
#include "engine/state/container_state.h"

namespace quib {

// What a reader of a stored entry needs of its header.
struct StoredEntry {
  ContainerType kind;
  std::size_t value_offset;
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
  // The stored entry bytes; empty once the state was taken for change.
  std::span<const std::uint8_t> stored_bytes() const {
    return bytes_ ? bytes_->view() : std::span<const std::uint8_t>();
  }

  // The entry bytes: the stored ones when held, else a new encoding (kept).
  // Requires: bytes or a state.
  SharedBytes encode();

  // Decodes the value section when neither value nor state is held.
  QuibResult<void> load_value(ContainerIdx idx);
  // Decodes the state when absent; bytes and value stay.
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
  // so one lookup in a large map costs about its bytes and caches nothing.
  // None for a key the map does not hold, or when the wrapper holds a value
  // or a state (its callers read those instead). Errors: the checks of
  // get_value on the entries read.
  QuibResult<std::optional<QuibValue>> stored_map_entry(ContainerIdx idx, std::string_view key);
  // For a map held only as its stored bytes: whether one of its entries
  // holds `child`, read in place like stored_map_entry. False when the
  // wrapper holds a value or a state. Errors: as stored_map_entry.
  QuibResult<bool> stored_map_holds(ContainerIdx idx, const ContainerID& child);
  // Whether the state holds no data; from the bytes alone (an entry of at
  // most 10 bytes is empty) when no state is held.
  bool is_state_empty() const;

 private:
  ContainerWrapper() = default;
  QuibResult<std::size_t> ensure_value_offset();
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
