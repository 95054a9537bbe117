// StringSlice: a piece of UTF-8 text, either a view of a shared append-only
// buffer or an owned string. Text events and the rich-text state carry text
// this way, so that text read from a document's buffers is not copied.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "engine/common/append_only_bytes.h"
#include "engine/common/debug.h"

namespace quib {

class StringSlice {
 public:
  StringSlice() : bytes_(std::string()) {}
  explicit StringSlice(std::string text) : bytes_(std::move(text)) {}
  // Wraps a view of UTF-8 bytes. Requires: the bytes are valid UTF-8 (a
  // breach stops the process).
  static StringSlice from_bytes(BytesSlice bytes);

  std::string_view as_str() const;
  bool is_slice() const { return std::holds_alternative<BytesSlice>(bytes_); }
  const std::variant<BytesSlice, std::string>& bytes() const { return bytes_; }
  // The number of Unicode scalar values.
  std::size_t unicode_len() const;

  friend bool operator==(const StringSlice& a, const StringSlice& b) { return a.as_str() == b.as_str(); }

 private:
  explicit StringSlice(BytesSlice bytes) : bytes_(std::move(bytes)) {}
  std::variant<BytesSlice, std::string> bytes_;
};

// StringSlice { bytes: "hi" }
void debug_fmt(DebugOut& out, const StringSlice& s);

}  // namespace quib

QUIB_FMT_DEBUG(quib::StringSlice);
