// AppendOnlyBytes and BytesSlice: a byte buffer that is only appended to, and
// cheap shared views of byte ranges in it.
//
// Bytes once written are never moved or changed. When the buffer must grow,
// a new one is allocated and the old one lives on for as long as any view
// refers to it, so a view never changes under its holder. Two views that are
// adjacent in the same buffer can be merged into one.
//
// Offsets are 32-bit: a buffer holds at most 4,294,967,295 bytes; growing
// past that stops the process.
//
// Thread safety: views may be read and copied from any thread (the buffer's
// count is atomic). An AppendOnlyBytes is written by one thread at a time,
// under its owner's lock.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "engine/common/debug.h"

namespace quib {

// One shared buffer: its bytes and capacity. Shared by the AppendOnlyBytes
// that writes it and by every view of it.
class ByteBuffer {
 public:
  explicit ByteBuffer(std::size_t capacity)
      : bytes_(capacity ? std::make_unique_for_overwrite<std::uint8_t[]>(capacity) : nullptr),
        capacity_(capacity) {}
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;

  std::size_t capacity() const { return capacity_; }
  const std::uint8_t* data() const { return bytes_.get(); }
  std::uint8_t* mutable_data() { return bytes_.get(); }

 private:
  std::unique_ptr<std::uint8_t[]> bytes_;
  std::size_t capacity_;
};

// The error of merging two views that are not adjacent in one buffer.
struct MergeFailed {
  std::string debug_string() const { return "MergeFailed"; }
};

class BytesSlice {
 public:
  // An empty view of no buffer.
  BytesSlice() = default;
  // Requires: start <= end <= data->capacity().
  BytesSlice(std::shared_ptr<const ByteBuffer> data, std::uint32_t start, std::uint32_t end);

  // A view of a new buffer holding a copy of `bytes` (for bytes decoded from
  // outside data, which belong to no arena).
  static BytesSlice from_bytes(std::span<const std::uint8_t> bytes);
  static BytesSlice from_str(std::string_view text);

  std::uint32_t start() const { return start_; }
  std::uint32_t end() const { return end_; }
  std::uint32_t len() const { return end_ - start_; }
  bool empty() const { return start_ == end_; }

  // The bytes of the view; valid while this view (or a copy) lives.
  std::span<const std::uint8_t> bytes() const;
  std::string_view as_str() const;

  // The view of bytes start..end of this view, sharing the buffer.
  // Requires: start <= end <= len().
  BytesSlice slice(std::uint32_t start, std::uint32_t end) const;

  // Whether `next` continues this view in the same buffer.
  bool can_merge(const BytesSlice& next) const { return data_ == next.data_ && end_ == next.start_; }
  // Extends this view over `next`. Requires: can_merge(next); a failed merge
  // stops the process.
  void merge(const BytesSlice& next);

  // Whether the two views share one buffer.
  bool same_buffer(const BytesSlice& other) const { return data_ == other.data_; }

  // Equal bytes, wherever they live.
  friend bool operator==(const BytesSlice& a, const BytesSlice& b) {
    return std::ranges::equal(a.bytes(), b.bytes());
  }

  // Diagnostic form: BytesSlice { data: [104, 105], start: 3, end: 5 }.
  std::string debug_string() const;

 private:
  std::shared_ptr<const ByteBuffer> data_;
  std::uint32_t start_ = 0;
  std::uint32_t end_ = 0;
};

class AppendOnlyBytes {
 public:
  AppendOnlyBytes();
  AppendOnlyBytes(const AppendOnlyBytes&) = delete;
  AppendOnlyBytes& operator=(const AppendOnlyBytes&) = delete;
  AppendOnlyBytes(AppendOnlyBytes&&) noexcept = default;
  AppendOnlyBytes& operator=(AppendOnlyBytes&&) noexcept = default;

  // Makes room for `n` more bytes: capacity doubles (from at least 32) until
  // it holds them; views made earlier keep the old buffer.
  void reserve(std::size_t n);
  void push(std::span<const std::uint8_t> bytes);
  void push_str(std::string_view text);

  std::size_t len() const { return len_; }
  std::size_t capacity() const { return buffer_->capacity(); }
  std::span<const std::uint8_t> bytes() const { return {buffer_->data(), len_}; }
  std::string_view as_str() const { return {reinterpret_cast<const char*>(buffer_->data()), len_}; }

  // A view of the written bytes start..end. Requires: start <= end <= len().
  BytesSlice slice(std::size_t start, std::size_t end) const;

 private:
  std::shared_ptr<ByteBuffer> buffer_;
  std::size_t len_ = 0;
};

inline void debug_fmt(DebugOut& out, const BytesSlice& v) { out.write(v.debug_string()); }
inline void debug_fmt(DebugOut& out, const MergeFailed&) { out.write("MergeFailed"); }

}  // namespace quib
