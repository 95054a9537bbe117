// BoundedVec: a list of at most N values held inline (no heap), used for a
// node's children, root-to-node paths and small results.
//
// All N slots are constructed up front; slots past the size hold
// default-constructed values, and a removed value's slot is reset to the
// default at once, so whatever the value shares (reference-counted payloads)
// is released when it leaves the list. Pushing past N stops the process: every
// caller is arranged so that it never happens.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "engine/common/assert.h"

namespace quib {

template <class T, std::size_t N>
class BoundedVec {
 public:
  static constexpr std::size_t kCapacity = N;

  BoundedVec() = default;

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  bool is_full() const { return size_ == N; }
  static constexpr std::size_t capacity() { return N; }

  T& operator[](std::size_t i) {
    QUIB_ASSERT_MSG(i < size_, "index out of bounds: the len is {} but the index is {}", size_, i);
    return items_[i];
  }
  const T& operator[](std::size_t i) const {
    QUIB_ASSERT_MSG(i < size_, "index out of bounds: the len is {} but the index is {}", size_, i);
    return items_[i];
  }
  T& front() { return (*this)[0]; }
  const T& front() const { return (*this)[0]; }
  T& back() { return (*this)[size_ - 1]; }
  const T& back() const { return (*this)[size_ - 1]; }

  T* begin() { return items_.data(); }
  T* end() { return items_.data() + size_; }
  const T* begin() const { return items_.data(); }
  const T* end() const { return items_.data() + size_; }
  std::span<T> span() { return {items_.data(), size_}; }
  std::span<const T> span() const { return {items_.data(), size_}; }

  void push_back(T value) {
    QUIB_ASSERT_MSG(size_ < N, "internal error: CapacityError pushing past {} entries", N);
    items_[size_++] = std::move(value);
  }

  // Requires: pos <= size() and room for one more.
  void insert(std::size_t pos, T value) {
    QUIB_ASSERT_MSG(pos <= size_, "insertion index (is {}) should be <= len (is {})", pos, size_);
    QUIB_ASSERT_MSG(size_ < N, "internal error: CapacityError inserting past {} entries", N);
    for (std::size_t i = size_; i > pos; --i) items_[i] = std::move(items_[i - 1]);
    items_[pos] = std::move(value);
    ++size_;
  }

  // Removes and returns the value at `pos`; later values move down.
  T remove(std::size_t pos) {
    QUIB_ASSERT_MSG(pos < size_, "removal index (is {}) should be < len (is {})", pos, size_);
    T out = std::move(items_[pos]);
    for (std::size_t i = pos + 1; i < size_; ++i) items_[i - 1] = std::move(items_[i]);
    --size_;
    items_[size_] = T{};
    return out;
  }

  T pop_back() {
    QUIB_ASSERT_MSG(size_ > 0, "internal error: pop from an empty bounded list");
    --size_;
    T out = std::move(items_[size_]);
    items_[size_] = T{};
    return out;
  }

  // Removes the values at positions [from, to); later values move down.
  // Requires: from <= to <= size().
  void remove_range(std::size_t from, std::size_t to) {
    QUIB_ASSERT_MSG(from <= to && to <= size_, "range {}..{} out of bounds of a list of {}", from, to, size_);
    if (from == to) return;
    std::size_t gap = to - from;
    for (std::size_t i = to; i < size_; ++i) items_[i - gap] = std::move(items_[i]);
    for (std::size_t i = size_ - gap; i < size_; ++i) items_[i] = T{};
    size_ -= gap;
  }

  void truncate(std::size_t len) {
    if (len < size_) remove_range(len, size_);
  }

  void clear() { truncate(0); }

  friend bool operator==(const BoundedVec& a, const BoundedVec& b) {
    if (a.size_ != b.size_) return false;
    for (std::size_t i = 0; i < a.size_; ++i) {
      if (!(a.items_[i] == b.items_[i])) return false;
    }
    return true;
  }

 private:
  std::array<T, N> items_{};
  std::uint8_t size_ = 0;
  static_assert(N < 256, "BoundedVec keeps its size in a byte");
};

}  // namespace quib
