// Arena: a slot vector of one element type that hands out small copyable
// handles (`Index`: a slot and a generation).
//
// A handle names its value until the value is removed; the slot may then be
// reused, and the old handle is recognised as stale because the slot's
// generation has moved on: lookups with it find nothing instead of reaching
// the new occupant. Freed slots are reused last in, first out, before the
// storage grows.
//
// Values live inline in the slot vector, so a reference returned by a lookup
// is valid only until the next insert (which may grow the vector).
//
// Thread safety: none; an arena is used by one thread at a time under its
// owner's lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "engine/common/assert.h"
#include "engine/common/debug.h"
#include "engine/generational_arena/free_pointer.h"

namespace quib {

// A slot's generation: never 0; after u32 maximum comes 1 again.
struct Generation {
  std::uint32_t value = 1;

  static constexpr Generation first() { return Generation{1}; }
  constexpr Generation next() const {
    return Generation{value == std::numeric_limits<std::uint32_t>::max() ? 1u : value + 1};
  }
  friend constexpr bool operator==(Generation, Generation) = default;
};

inline void debug_fmt(DebugOut& out, Generation g) { DebugTuple(out, "Generation").field(g.value).finish(); }

// The handle of one arena slot. A plain value; owns nothing.
struct Index {
  std::uint32_t slot = 0;
  Generation generation;

  friend constexpr bool operator==(const Index&, const Index&) = default;
};

// Index { slot: 4, generation: Generation(2) }
inline void debug_fmt(DebugOut& out, const Index& index) {
  DebugStruct(out, "Index").field("slot", index.slot).field("generation", index.generation).finish();
}

template <class T>
class Arena {
 public:
  Arena() = default;

  // Stores `value` in the most recently freed slot, or in a new one.
  Index insert(T value) {
    if (len_ == std::numeric_limits<std::uint32_t>::max()) {
      QUIB_PANIC("Cannot insert more than u32::MAX elements into Arena");
    }
    ++len_;
    if (auto slot = first_free_.slot()) {
      if (*slot >= storage_.size()) {
        QUIB_PANIC("internal error: entered unreachable code: first_free pointed past the end of the arena's storage");
      }
      Entry& entry = storage_[*slot];
      auto* vacant = std::get_if<Vacant>(&entry);
      if (!vacant) QUIB_PANIC("internal error: entered unreachable code: first_free pointed to an occupied entry");
      first_free_ = vacant->next_free;
      Generation generation = vacant->generation.next();
      entry.template emplace<Occupied>(Occupied{generation, std::move(value)});
      return Index{*slot, generation};
    }
    std::size_t slot = storage_.size();
    if (slot > std::numeric_limits<std::uint32_t>::max()) {
      QUIB_PANIC("internal error: entered unreachable code: Arena storage exceeded what can be represented by a u32");
    }
    storage_.emplace_back(std::in_place_type<Occupied>, Occupied{Generation::first(), std::move(value)});
    return Index{static_cast<std::uint32_t>(slot), Generation::first()};
  }

  // Takes the value out, or returns none (changing nothing) for a stale,
  // vacant or out-of-range index.
  std::optional<T> remove(Index index) {
    Occupied* occupied = find(index);
    if (!occupied) return std::nullopt;
    T value = std::move(occupied->value);
    Generation generation = occupied->generation;
    FreePointer next_free = first_free_;
    first_free_ = FreePointer::from_slot(index.slot);
    storage_[index.slot].template emplace<Vacant>(Vacant{generation, next_free});
    if (len_ == 0) QUIB_UNREACHABLE();
    --len_;
    return value;
  }

  // The value named by `index`, or nullptr when the index is stale.
  const T* get(Index index) const {
    const Occupied* occupied = const_cast<Arena*>(this)->find(index);
    return occupied ? &occupied->value : nullptr;
  }
  T* get_mut(Index index) {
    Occupied* occupied = find(index);
    return occupied ? &occupied->value : nullptr;
  }

  // Two entries at once. Requires: the indices differ (identical ones stop
  // the process). Under one slot with two generations at most one side is
  // present, the first index winning.
  std::pair<T*, T*> get2_mut(Index first, Index second) {
    if (first == second) QUIB_PANIC("Arena::get2_mut is called with two identical indices");
    if (first.slot == second.slot) {
      if (first.slot >= storage_.size()) return {nullptr, nullptr};
      auto* occupied = std::get_if<Occupied>(&storage_[first.slot]);
      if (!occupied) return {nullptr, nullptr};
      if (occupied->generation == first.generation) return {&occupied->value, nullptr};
      if (occupied->generation == second.generation) return {nullptr, &occupied->value};
      return {nullptr, nullptr};
    }
    return {get_mut(first), get_mut(second)};
  }

  // The number of occupied entries.
  std::uint32_t len() const { return len_; }
  bool is_empty() const { return len_ == 0; }
  // The number of slots ever created (occupied or vacant).
  std::size_t capacity() const { return storage_.size(); }

  // Visits every occupied entry in slot order.
  template <class F>
  void for_each(F&& f) const {
    for (std::size_t slot = 0; slot < storage_.size(); ++slot) {
      if (auto* occupied = std::get_if<Occupied>(&storage_[slot])) {
        f(Index{static_cast<std::uint32_t>(slot), occupied->generation}, occupied->value);
      }
    }
  }

 private:
  struct Occupied {
    Generation generation;
    T value;
  };
  struct Vacant {
    Generation generation;
    FreePointer next_free;
  };
  using Entry = std::variant<Occupied, Vacant>;

  Occupied* find(Index index) {
    if (index.slot >= storage_.size()) return nullptr;
    auto* occupied = std::get_if<Occupied>(&storage_[index.slot]);
    if (!occupied || !(occupied->generation == index.generation)) return nullptr;
    return occupied;
  }

  std::vector<Entry> storage_;
  std::uint32_t len_ = 0;
  FreePointer first_free_;
};

}  // namespace quib

QUIB_FMT_DEBUG(quib::Index);

template <>
struct std::hash<quib::Index> {
  std::size_t operator()(const quib::Index& index) const noexcept {
    return std::hash<std::uint64_t>{}((static_cast<std::uint64_t>(index.slot) << 32) | index.generation.value);
  }
};
