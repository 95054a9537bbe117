// ArrayVec: a fixed-capacity array held inline: N slots and the count of
// slots in use. List deltas keep the values of one insert in it, so that a
// list item needs no allocation of its own; a longer run of values becomes
// several items.
//
// The array owns its values: dropping it drops the values in use. Every
// operation that would hold more than N values is an internal invariant
// breach and stops the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <new>
#include <span>
#include <utility>

#include "engine/common/assert.h"
#include "engine/common/debug.h"

namespace quib {

template <class T, std::size_t N>
class ArrayVec {
 public:
  static constexpr std::size_t kCapacity = N;

  ArrayVec() = default;
  ArrayVec(std::initializer_list<T> values) {
    for (const T& v : values) push(v);
  }
  ArrayVec(const ArrayVec& o) {
    for (const T& v : o) push(v);
  }
  ArrayVec(ArrayVec&& o) noexcept {
    for (T& v : o) push(std::move(v));
    o.clear();
  }
  ArrayVec& operator=(const ArrayVec& o) {
    if (this != &o) {
      clear();
      for (const T& v : o) push(v);
    }
    return *this;
  }
  ArrayVec& operator=(ArrayVec&& o) noexcept {
    if (this != &o) {
      clear();
      for (T& v : o) push(std::move(v));
      o.clear();
    }
    return *this;
  }
  ~ArrayVec() { clear(); }

  std::size_t size() const { return static_cast<std::size_t>(len_); }
  bool empty() const { return len_ == 0; }
  bool is_full() const { return len_ == N; }

  T* begin() { return data(); }
  T* end() { return data() + len_; }
  const T* begin() const { return data(); }
  const T* end() const { return data() + len_; }
  T& operator[](std::size_t i) { return data()[i]; }
  const T& operator[](std::size_t i) const { return data()[i]; }
  std::span<const T> as_span() const { return {data(), size()}; }

  // Requires: the array is not full.
  void push(T value) {
    QUIB_ASSERT_MSG(len_ < N, "internal error: push onto a full ArrayVec of {}", N);
    std::construct_at(data() + len_, std::move(value));
    ++len_;
  }

  // Appends clones of `other`'s values. Requires: size() + other.size() <= N.
  void extend_from_slice(const ArrayVec& other) {
    QUIB_ASSERT_MSG(len_ + other.len_ <= N, "internal error: ArrayVec would hold {} values, more than {}",
                    len_ + other.len_, N);
    for (const T& v : other) push(v);
  }

  // Moves `other`'s values in at index `at`, the tail moving right.
  // Requires: at <= size() and size() + other.size() <= N.
  void insert_from(std::size_t at, ArrayVec&& other) {
    QUIB_ASSERT(at <= size());
    QUIB_ASSERT_MSG(len_ + other.len_ <= N, "internal error: ArrayVec would hold {} values, more than {}",
                    len_ + other.len_, N);
    ArrayVec tail = split_off(at);
    for (T& v : other) push(std::move(v));
    other.clear();
    for (T& v : tail) push(std::move(v));
  }

  // Returns the values at indexes at..size() and keeps those before.
  // Requires: at <= size().
  ArrayVec split_off(std::size_t at) {
    QUIB_ASSERT(at <= size());
    ArrayVec right;
    for (std::size_t i = at; i < size(); ++i) right.push(std::move(data()[i]));
    truncate(at);
    return right;
  }

  // Clones of the values at indexes start..end. Requires: start <= end <=
  // size().
  ArrayVec clone_range(std::size_t start, std::size_t end) const {
    QUIB_ASSERT(start <= end && end <= size());
    ArrayVec out;
    for (std::size_t i = start; i < end; ++i) out.push(data()[i]);
    return out;
  }

  void truncate(std::size_t n) {
    while (len_ > n) std::destroy_at(data() + --len_);
  }
  void clear() { truncate(0); }

  friend bool operator==(const ArrayVec& a, const ArrayVec& b) {
    if (a.len_ != b.len_) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!(a[i] == b[i])) return false;
    }
    return true;
  }

 private:
  T* data() { return std::launder(reinterpret_cast<T*>(slots_)); }
  const T* data() const { return std::launder(reinterpret_cast<const T*>(slots_)); }

  alignas(T) unsigned char slots_[N * sizeof(T)];
  std::uint64_t len_ = 0;
};

// ArrayVec([a, b])
template <class T, std::size_t N>
void debug_fmt(DebugOut& out, const ArrayVec<T, N>& a) {
  DebugTuple(out, "ArrayVec").field(a.as_span()).finish();
}

}  // namespace quib
