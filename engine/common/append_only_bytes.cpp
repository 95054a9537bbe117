/*
 * Keeps appended bytes in one shared buffer and hands out views that hold a reference to it. When
 * reserve has to grow, it copies the written bytes to a larger buffer and only the writer moves
 * over. A view made before such a growth therefore cannot merge with one made after it, even if
 * their offsets meet.
 */
#include "engine/common/append_only_bytes.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "engine/common/assert.h"

namespace quib {
namespace {

constexpr std::size_t kMaxBytes = std::numeric_limits<std::uint32_t>::max();

}  // namespace

BytesSlice::BytesSlice(std::shared_ptr<const ByteBuffer> data, std::uint32_t start, std::uint32_t end)
    : data_(std::move(data)), start_(start), end_(end) {
  QUIB_ASSERT(start <= end);
  // A view can check itself only against the capacity; the check against the bytes really written
  // is made in AppendOnlyBytes::slice.
  QUIB_ASSERT_MSG(data_ ? end <= data_->capacity() : end == 0, "assertion failed: end <= max_len");
}

// The local buffer object ends here, but the returned view shares ownership of its bytes and keeps
// them alive.
BytesSlice BytesSlice::from_bytes(std::span<const std::uint8_t> bytes) {
  AppendOnlyBytes buffer;
  buffer.push(bytes);
  return buffer.slice(0, bytes.size());
}

BytesSlice BytesSlice::from_str(std::string_view text) {
  return from_bytes({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

std::span<const std::uint8_t> BytesSlice::bytes() const {
  if (!data_) return {};
  QUIB_ASSERT(start_ <= end_);
  std::size_t max_len = data_->capacity();
  QUIB_ASSERT_MSG(end_ <= max_len, "assertion failed: end <= max_len");
  return {data_->data() + start_, static_cast<std::size_t>(end_ - start_)};
}

std::string_view BytesSlice::as_str() const {
  auto b = bytes();
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

BytesSlice BytesSlice::slice(std::uint32_t start, std::uint32_t end) const {
  QUIB_ASSERT(start <= end);
  std::uint32_t max_len = len();
  QUIB_ASSERT(end <= max_len);
  BytesSlice out;
  out.data_ = data_;
  // Offsets are relative to this view: slicing 2..5 of a view at 3..10 gives 5..8.
  out.start_ = start_ + start;
  out.end_ = start_ + end;
  return out;
}

void BytesSlice::merge(const BytesSlice& next) {
  if (!can_merge(next)) QUIB_PANIC("called `Result::unwrap()` on an `Err` value: {}", MergeFailed{}.debug_string());
  end_ = next.end_;
}

std::string BytesSlice::debug_string() const {
  return fmt::format("BytesSlice {{ data: [{}], start: {}, end: {} }}", fmt::join(bytes(), ", "), start_, end_);
}

AppendOnlyBytes::AppendOnlyBytes() : buffer_(std::make_shared<ByteBuffer>(0)) {}

void AppendOnlyBytes::reserve(std::size_t n) {
  std::size_t capacity = buffer_->capacity();
  // Compared with the room left, since len_ + n could wrap for a huge n.
  QUIB_ASSERT_MSG(n <= kMaxBytes - len_, "AppendOnlyBytes cannot hold more than {} bytes", kMaxBytes);
  std::size_t needed = len_ + n;
  if (needed <= capacity) return;
  // With capacity 32, 30 bytes written and 50 more wanted, 80 are needed and the capacity goes to
  // 64, then 128.
  std::size_t grown = std::max<std::size_t>(capacity * 2, 32);
  while (grown < needed) grown *= 2;
  // Views address bytes with 32-bit offsets: there is no use for capacity
  // beyond that.
  grown = std::min(grown, kMaxBytes);
  auto next = std::make_shared<ByteBuffer>(grown);
  // The first buffer has capacity 0 and a null pointer, which must not be passed to memcpy.
  if (len_ > 0) std::memcpy(next->mutable_data(), buffer_->data(), len_);
  buffer_ = std::move(next);
}

void AppendOnlyBytes::push(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  reserve(bytes.size());
  // Writes start at len_, past the end of every view that slice has handed out.
  std::memcpy(buffer_->mutable_data() + len_, bytes.data(), bytes.size());
  len_ += bytes.size();
}

void AppendOnlyBytes::push_str(std::string_view text) {
  push({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

BytesSlice AppendOnlyBytes::slice(std::size_t start, std::size_t end) const {
  QUIB_ASSERT(start <= end);
  QUIB_ASSERT_MSG(end <= len_, "assertion failed: end <= max_len");
  return BytesSlice(buffer_, static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(end));
}

}  // namespace quib
