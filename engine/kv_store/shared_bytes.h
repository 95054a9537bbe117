// Immutable, reference-counted byte strings.
//
// Keys, values, blocks and images of the key-value store are handed around as
// `SharedBytes`: a view of a byte range inside a buffer that is shared by
// reference counting and never changed once made. Slicing shares the buffer,
// so a value read from an image is a window into the image's own bytes.
#pragma once

#include <bit>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/assert.h"

namespace quib {

using ByteView = std::span<const std::uint8_t>;

// Bytewise order: the common length compares as unsigned bytes, and when that
// part is equal the shorter string comes first.
inline int compare_bytes(ByteView a, ByteView b) {
  std::size_t common = a.size() < b.size() ? a.size() : b.size();
  if (common != 0) {
    int c = std::memcmp(a.data(), b.data(), common);
    if (c != 0) return c < 0 ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

// A key's first 16 bytes as two big-endian words, zero-padded. Prefixes that
// differ order their keys as compare_bytes does; equal prefixes say nothing
// (the keys may differ after byte 16, or in trailing zeros), so the caller
// compares the whole keys then. Keys of at most 16 bytes, like container ids,
// are mostly told apart without touching their bytes again.
struct KeyPrefix {
  std::uint64_t hi = 0;
  std::uint64_t lo = 0;

  // The prefix of the concatenation of `head` and `tail`.
  static KeyPrefix of(ByteView head, ByteView tail = {}) {
    std::uint8_t bytes[16] = {};
    std::size_t n = head.size() < 16 ? head.size() : 16;
    if (n != 0) std::memcpy(bytes, head.data(), n);
    std::size_t m = tail.size() < 16 - n ? tail.size() : 16 - n;
    if (m != 0) std::memcpy(bytes + n, tail.data(), m);
    std::uint64_t hi, lo;
    std::memcpy(&hi, bytes, 8);
    std::memcpy(&lo, bytes + 8, 8);
    if constexpr (std::endian::native == std::endian::little) {
      hi = std::byteswap(hi);
      lo = std::byteswap(lo);
    }
    return KeyPrefix{hi, lo};
  }

  // The 16 bytes the prefix holds: the whole key when it is no longer.
  void write_to(std::uint8_t (&out)[16]) const {
    std::uint64_t h = hi, l = lo;
    if constexpr (std::endian::native == std::endian::little) {
      h = std::byteswap(h);
      l = std::byteswap(l);
    }
    std::memcpy(out, &h, 8);
    std::memcpy(out + 8, &l, 8);
  }

  friend auto operator<=>(const KeyPrefix&, const KeyPrefix&) = default;
};

inline bool bytes_equal(ByteView a, ByteView b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

inline ByteView as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

class SharedBytes {
 public:
  SharedBytes() = default;

  // Takes ownership of `owned` without copying it.
  explicit SharedBytes(std::vector<std::uint8_t> owned) {
    auto buffer = std::make_shared<const std::vector<std::uint8_t>>(std::move(owned));
    ptr_ = buffer->data();
    len_ = buffer->size();
    buf_ = std::move(buffer);
  }
  // Takes ownership of the bytes of `owned` without copying them.
  static SharedBytes from_string(std::string owned) {
    auto buffer = std::make_shared<const std::string>(std::move(owned));
    SharedBytes out;
    out.ptr_ = reinterpret_cast<const std::uint8_t*>(buffer->data());
    out.len_ = buffer->size();
    out.buf_ = std::move(buffer);
    return out;
  }

  static SharedBytes copy_of(ByteView bytes) {
    return SharedBytes(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  }
  static SharedBytes copy_of(std::string_view text) { return copy_of(as_bytes(text)); }
  // Shares `bytes`, which stay valid as long as `owner` lives (a mapped
  // file, say); the owner is released with the last copy.
  static SharedBytes adopt(std::shared_ptr<const void> owner, ByteView bytes) {
    SharedBytes out;
    out.ptr_ = bytes.data();
    out.len_ = bytes.size();
    out.buf_ = std::move(owner);
    return out;
  }

  const std::uint8_t* data() const { return ptr_; }
  std::size_t size() const { return len_; }
  bool empty() const { return len_ == 0; }
  std::uint8_t operator[](std::size_t i) const {
    QUIB_ASSERT(i < len_);
    return ptr_[i];
  }

  ByteView view() const { return {ptr_, len_}; }
  operator ByteView() const { return view(); }  // NOLINT: a view of the same bytes
  std::string_view text() const { return {reinterpret_cast<const char*>(ptr_), len_}; }
  std::vector<std::uint8_t> to_vector() const { return {ptr_, ptr_ + len_}; }

  // Bytes [from, to) of this string, sharing its buffer.
  // Requires: from <= to <= size().
  SharedBytes slice(std::size_t from, std::size_t to) const {
    QUIB_ASSERT(from <= to);
    QUIB_ASSERT(to <= len_);
    SharedBytes out;
    out.buf_ = buf_;
    out.ptr_ = ptr_ + from;
    out.len_ = to - from;
    return out;
  }

  // Whether both strings are windows into the same buffer.
  bool shares_buffer_with(const SharedBytes& other) const {
    return buf_ != nullptr && buf_ == other.buf_;
  }

  friend bool operator==(const SharedBytes& a, const SharedBytes& b) {
    return bytes_equal(a.view(), b.view());
  }
  friend std::strong_ordering operator<=>(const SharedBytes& a, const SharedBytes& b) {
    return compare_bytes(a.view(), b.view()) <=> 0;
  }

 private:
  std::shared_ptr<const void> buf_;  // keeps the buffer alive; compared for sharing
  const std::uint8_t* ptr_ = nullptr;
  std::size_t len_ = 0;
};

// Transparent bytewise "less" for ordered containers keyed by SharedBytes.
struct BytesLess {
  using is_transparent = void;
  bool operator()(ByteView a, ByteView b) const { return compare_bytes(a, b) < 0; }
  bool operator()(const SharedBytes& a, const SharedBytes& b) const {
    return compare_bytes(a.view(), b.view()) < 0;
  }
  bool operator()(const SharedBytes& a, ByteView b) const { return compare_bytes(a.view(), b) < 0; }
  bool operator()(ByteView a, const SharedBytes& b) const { return compare_bytes(a, b.view()) < 0; }
};

}  // namespace quib
