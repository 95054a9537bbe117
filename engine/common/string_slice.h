// StringSlice: a piece of UTF-8 text, either a view of a shared append-only
// buffer or an owned string. Text events and the rich-text state carry text
// this way, so that text read from a document's buffers is not copied.
//
// Both kinds always hold valid UTF-8. A view never copies bytes: splitting it
// or joining two views that touch in one buffer only moves offsets. An owned
// string joins or takes an insertion only within the capacity it already
// has, so that gathering short inserts into it never reallocates.
//
// Offsets given to the operations below count characters (Unicode scalar
// values) unless they say otherwise.
//
// The second half of this header holds the position arithmetic on plain
// UTF-8 text: character, byte and UTF-16 lengths and the conversions between
// their offsets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "engine/common/append_only_bytes.h"
#include "engine/common/debug.h"
#include "engine/common/error.h"

namespace quib {

class StringSlice {
 public:
  // An owned, empty string.
  StringSlice() : bytes_(std::string()) {}
  // Requires: `text` is valid UTF-8 (the engine's own text; not checked).
  explicit StringSlice(std::string text) : bytes_(std::move(text)) {}
  // An owned, empty string with room for at least `capacity` bytes.
  static StringSlice with_capacity(std::size_t capacity);

  // Wraps a view of bytes the engine wrote itself. Requires: the bytes are
  // valid UTF-8 (a breach stops the process).
  static StringSlice from_bytes(BytesSlice bytes);
  // Wraps a view of bytes read from a file or a peer: invalid UTF-8 is
  // QuibError::DecodeError.
  static QuibResult<StringSlice> try_from_bytes(BytesSlice bytes);

  // The text; valid while this value lives unchanged.
  std::string_view as_str() const;
  bool is_slice() const { return std::holds_alternative<BytesSlice>(bytes_); }
  const std::variant<BytesSlice, std::string>& bytes() const { return bytes_; }
  bool empty() const { return as_str().empty(); }

  std::size_t byte_len() const { return as_str().size(); }
  // The number of Unicode scalar values.
  std::size_t unicode_len() const;
  std::size_t utf16_len() const;
  // The bytes an owned string holds without reallocating; a view's length.
  std::size_t capacity() const;

  // Whether `next` can be appended by merge_right: two views that touch in
  // one buffer (this one ends where `next` begins), or two owned strings
  // whose lengths together fit in this string's capacity. A view and an
  // owned string never join.
  bool can_merge_right(const StringSlice& next) const;
  // Appends `next`. Requires: can_merge_right(next) for views (a view that
  // does not touch stops the process); owned strings append (growing if
  // needed); a view and an owned string are left as they are.
  void merge_right(const StringSlice& next);
  // Puts `previous` in front of this value: two views must touch (this one
  // starts where `previous` ends; else the process stops); owned strings
  // insert the bytes at the front; a view and an owned string are left as
  // they are.
  void merge_left(const StringSlice& previous);

  // Cuts at character `offset`: this value keeps the characters before it
  // and the rest is returned. A view shares its buffer; an owned string
  // hands its tail to a new owned string. Requires: offset <= unicode_len().
  StringSlice split(std::size_t offset);

  // Inserts the bytes of `other` at character `offset` when this is an owned
  // string whose spare capacity holds them all; returns false (and changes
  // nothing) otherwise. A view never takes an insertion; the string never
  // grows here. Requires: offset <= unicode_len().
  bool try_insert(std::size_t offset, const StringSlice& other);

  friend bool operator==(const StringSlice& a, const StringSlice& b) { return a.as_str() == b.as_str(); }

 private:
  explicit StringSlice(BytesSlice bytes) : bytes_(std::move(bytes)) {}
  std::variant<BytesSlice, std::string> bytes_;
};

// StringSlice { bytes: "hi" }
void debug_fmt(DebugOut& out, const StringSlice& s);

// ---- Positions in UTF-8 text ------------------------------------------------------
//
// All functions below require valid UTF-8.

// The byte length of the character whose first byte is `lead`.
constexpr std::size_t utf8_char_len(std::uint8_t lead) {
  return lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
}

std::size_t unicode_len_of(std::string_view text);
std::size_t utf16_len_of(std::string_view text);

// The byte offset at which character `n` begins (the byte length when n is
// the character count). Requires: n <= the character count (else the
// process stops).
std::size_t byte_offset_of_char(std::string_view text, std::size_t n);
// The UTF-16 units of the first `n` characters. Requires: n <= the
// character count (else the process stops).
std::size_t utf16_offset_of_char(std::string_view text, std::size_t n);

// A character index found from an offset in another measure: exact when the
// offset falls on a character boundary; otherwise the index of the character
// that the offset falls inside, or the character count for an offset past
// the end.
struct UnicodeIndex {
  std::size_t index = 0;
  bool exact = false;
  friend bool operator==(const UnicodeIndex&, const UnicodeIndex&) = default;
};

UnicodeIndex utf8_to_unicode_index(std::string_view text, std::size_t byte_offset);
UnicodeIndex utf16_to_unicode_index(std::string_view text, std::size_t utf16_offset);

// The view cut at the byte at which character `n` begins; both parts share
// the buffer. Requires: the view is UTF-8 and n <= its character count.
std::pair<BytesSlice, BytesSlice> split_at_unicode(const BytesSlice& slice, std::size_t n);

}  // namespace quib

QUIB_FMT_DEBUG(quib::StringSlice);
