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
// is valid only until the next insert (which may grow the vector). A slot
// keeps its generation and whether it is occupied in front of the value, so
// a lookup reads one place in memory before the value itself.
//
// Thread safety: none; an arena is used by one thread at a time under its
// owner's lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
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
      Slot& entry = storage_[*slot];
      if (entry.occupied) QUIB_PANIC("internal error: entered unreachable code: first_free pointed to an occupied entry");
      first_free_ = entry.next_free;
      entry.generation = entry.generation.next();
      entry.fill(std::move(value));
      return Index{*slot, entry.generation};
    }
    std::size_t slot = storage_.size();
    if (slot > std::numeric_limits<std::uint32_t>::max()) {
      QUIB_PANIC("internal error: entered unreachable code: Arena storage exceeded what can be represented by a u32");
    }
    storage_.emplace_back(Generation::first(), std::move(value));
    return Index{static_cast<std::uint32_t>(slot), Generation::first()};
  }

  // Takes the value out, or returns none (changing nothing) for a stale,
  // vacant or out-of-range index.
  std::optional<T> remove(Index index) {
    T* occupied = find(index);
    if (!occupied) return std::nullopt;
    Slot& entry = storage_[index.slot];
    std::optional<T> value(std::move(*occupied));
    entry.empty();
    entry.next_free = first_free_;
    first_free_ = FreePointer::from_slot(index.slot);
    if (len_ == 0) QUIB_UNREACHABLE();
    --len_;
    return value;
  }

  // The value named by `index`, or nullptr when the index is stale.
  const T* get(Index index) const { return const_cast<Arena*>(this)->find(index); }
  T* get_mut(Index index) { return find(index); }

  // Two entries at once. Requires: the indices differ (identical ones stop
  // the process). Under one slot with two generations at most one side is
  // present, the first index winning.
  std::pair<T*, T*> get2_mut(Index first, Index second) {
    if (first == second) QUIB_PANIC("Arena::get2_mut is called with two identical indices");
    if (first.slot == second.slot) {
      if (first.slot >= storage_.size()) return {nullptr, nullptr};
      Slot& entry = storage_[first.slot];
      if (!entry.occupied) return {nullptr, nullptr};
      if (entry.generation == first.generation) return {&entry.value, nullptr};
      if (entry.generation == second.generation) return {nullptr, &entry.value};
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
      const Slot& entry = storage_[slot];
      if (entry.occupied) f(Index{static_cast<std::uint32_t>(slot), entry.generation}, entry.value);
    }
  }

 private:
  // One slot: occupied (the value) or vacant (its link in the list of vacant
  // slots), its generation either way.
  struct Slot {
    Generation generation;
    FreePointer next_free;
    bool occupied = false;
    union {
      T value;
    };

    Slot() {}
    Slot(Generation g, T&& v) : generation(g), occupied(true) { std::construct_at(&value, std::move(v)); }
    Slot(Slot&& other) noexcept(std::is_nothrow_move_constructible_v<T>)
        : generation(other.generation), next_free(other.next_free), occupied(other.occupied) {
      if (occupied) std::construct_at(&value, std::move(other.value));
    }
    Slot(const Slot& other)
      requires std::is_copy_constructible_v<T>
        : generation(other.generation), next_free(other.next_free), occupied(other.occupied) {
      if (occupied) std::construct_at(&value, other.value);
    }
    Slot& operator=(Slot&& other) noexcept(std::is_nothrow_move_constructible_v<T>) {
      if (this != &other) {
        empty();
        generation = other.generation;
        next_free = other.next_free;
        if (other.occupied) fill(std::move(other.value));
      }
      return *this;
    }
    Slot& operator=(const Slot& other)
      requires std::is_copy_constructible_v<T>
    {
      if (this != &other) {
        empty();
        generation = other.generation;
        next_free = other.next_free;
        if (other.occupied) fill(T(other.value));
      }
      return *this;
    }
    ~Slot() { empty(); }

    void fill(T&& v) {
      std::construct_at(&value, std::move(v));
      occupied = true;
    }
    void empty() {
      if (occupied) std::destroy_at(&value);
      occupied = false;
    }
  };

  // The slots, in blocks that never move once made: growing the arena
  // copies no values, and a block is touched only when it is first used.
  class Slots {
   public:
    static constexpr std::size_t kBlock = 256;

    Slots() = default;
    Slots(Slots&&) noexcept = default;
    Slots& operator=(Slots&&) noexcept = default;
    Slots(const Slots& other)
      requires std::is_copy_constructible_v<T>
    {
      for (std::size_t i = 0; i < other.size_; ++i) {
        grow();
        (*this)[size_ - 1] = other[i];
      }
    }
    Slots& operator=(const Slots& other)
      requires std::is_copy_constructible_v<T>
    {
      if (this != &other) {
        Slots copy(other);
        *this = std::move(copy);
      }
      return *this;
    }

    std::size_t size() const { return size_; }
    Slot& operator[](std::size_t i) { return blocks_[i / kBlock][i % kBlock]; }
    const Slot& operator[](std::size_t i) const { return blocks_[i / kBlock][i % kBlock]; }

    void emplace_back(Generation generation, T&& value) {
      grow();
      Slot& slot = (*this)[size_ - 1];
      slot.generation = generation;
      slot.fill(std::move(value));
    }

   private:
    // Adds one vacant slot at the end.
    void grow() {
      if (size_ == blocks_.size() * kBlock) blocks_.push_back(std::make_unique<Slot[]>(kBlock));
      ++size_;
    }

    std::vector<std::unique_ptr<Slot[]>> blocks_;
    std::size_t size_ = 0;
  };

  T* find(Index index) {
    if (index.slot >= storage_.size()) return nullptr;
    Slot& entry = storage_[index.slot];
    if (!entry.occupied || !(entry.generation == index.generation)) return nullptr;
    return &entry.value;
  }

  Slots storage_;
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
