/*
 * Measures, cuts and joins UTF-8 text by walking it from the front, one lead byte at a time, so
 * finding a position takes time linear in its offset. Operations on a slice first ask which
 * alternative the variant holds, then turn a character offset into bytes with byte_offset_of_char
 * before touching storage. The walks trust each lead byte for the character's length, which is why
 * bytes arriving as a view are validated before they are wrapped.
 */
#include "engine/common/string_slice.h"

#include "engine/common/assert.h"
#include "engine/common/column_cursor.h"

namespace quib {
namespace {

std::uint8_t byte_at(std::string_view text, std::size_t i) { return static_cast<std::uint8_t>(text[i]); }

}  // namespace

StringSlice StringSlice::with_capacity(std::size_t capacity) {
  std::string text;
  text.reserve(capacity);
  return StringSlice(std::move(text));
}

StringSlice StringSlice::from_bytes(BytesSlice bytes) {
  QUIB_ASSERT_MSG(is_valid_utf8(bytes.bytes()), "internal error: a text slice is not UTF-8");
  return StringSlice(std::move(bytes));
}

QuibResult<StringSlice> StringSlice::try_from_bytes(BytesSlice bytes) {
  if (!is_valid_utf8(bytes.bytes())) return std::unexpected(QuibError::DecodeError{"text is not valid UTF-8"});
  return StringSlice(std::move(bytes));
}

std::string_view StringSlice::as_str() const {
  if (const auto* slice = std::get_if<BytesSlice>(&bytes_)) return slice->as_str();
  return std::get<std::string>(bytes_);
}

std::size_t StringSlice::unicode_len() const { return unicode_len_of(as_str()); }

std::size_t StringSlice::utf16_len() const { return utf16_len_of(as_str()); }

std::size_t StringSlice::capacity() const {
  if (const auto* owned = std::get_if<std::string>(&bytes_)) return owned->capacity();
  return byte_len();
}

bool StringSlice::can_merge_right(const StringSlice& next) const {
  const auto* a = std::get_if<BytesSlice>(&bytes_);
  const auto* b = std::get_if<BytesSlice>(&next.bytes_);
  if (a && b) return a->can_merge(*b);
  if (a || b) return false;
  const std::string& s = std::get<std::string>(bytes_);
  // With 3 bytes held and a capacity of 15, 12 more bytes fit and 13 do not.
  return s.size() + next.byte_len() <= s.capacity();
}

void StringSlice::merge_right(const StringSlice& next) {
  auto* a = std::get_if<BytesSlice>(&bytes_);
  const auto* b = std::get_if<BytesSlice>(&next.bytes_);
  if (a && b) {
    a->merge(*b);
  } else if (!a && !b) {
    std::get<std::string>(bytes_).append(next.as_str());
  }
}

void StringSlice::merge_left(const StringSlice& previous) {
  auto* a = std::get_if<BytesSlice>(&bytes_);
  const auto* b = std::get_if<BytesSlice>(&previous.bytes_);
  if (a && b) {
    // merge extends the view it is called on to the right, so the join starts from a copy of
    // `previous`, which stays unchanged, and then replaces this view.
    BytesSlice joined = *b;
    joined.merge(*a);
    *a = std::move(joined);
  } else if (!a && !b) {
    std::get<std::string>(bytes_).insert(0, previous.as_str());
  }
}

StringSlice StringSlice::split(std::size_t offset) {
  std::size_t at = byte_offset_of_char(as_str(), offset);
  if (auto* slice = std::get_if<BytesSlice>(&bytes_)) {
    auto cut = static_cast<std::uint32_t>(at);
    // The tail is taken first: once *slice is shortened its old length is gone. Splitting "aéb" at
    // character 2 gives cut 3, leaving "aé" here and "b" on the right.
    StringSlice right(slice->slice(cut, slice->len()));
    *slice = slice->slice(0, cut);
    return right;
  }
  std::string& s = std::get<std::string>(bytes_);
  StringSlice right(s.substr(at));
  s.resize(at);
  return right;
}

bool StringSlice::try_insert(std::size_t offset, const StringSlice& other) {
  auto* s = std::get_if<std::string>(&bytes_);
  // size() never exceeds capacity(), so the subtraction cannot wrap. This test comes before the
  // offset is resolved, so a refused insertion never looks at `offset`.
  if (!s || s->capacity() - s->size() < other.byte_len()) return false;
  s->insert(byte_offset_of_char(*s, offset), other.as_str());
  return true;
}

void debug_fmt(DebugOut& out, const StringSlice& s) { DebugStruct(out, "StringSlice").field("bytes", s.as_str()).finish(); }

// ---- Positions ---------------------------------------------------------------------

std::size_t unicode_len_of(std::string_view text) {
  std::size_t n = 0;
  // Continuation bytes have the form 10xxxxxx; counting the others counts characters. "é" is C3 A9
  // and adds one.
  for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

std::size_t utf16_len_of(std::string_view text) {
  std::size_t n = 0;
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    // A lead byte counts one unit; a four-byte character one more.
    n += ((b & 0xC0) != 0x80) + (b >= 0xF0);
  }
  return n;
}

std::size_t byte_offset_of_char(std::string_view text, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // Checked before each read, so n equal to the character count ends at text.size() without
    // reading there. For "aé" and n = 2, pos goes 0, 1, 3.
    QUIB_ASSERT_MSG(pos < text.size(), "character offset {} is beyond a text of {} characters", n, i);
    pos += utf8_char_len(byte_at(text, pos));
  }
  return pos;
}

std::size_t utf16_offset_of_char(std::string_view text, std::size_t n) {
  std::size_t pos = 0, units = 0;
  for (std::size_t i = 0; i < n; ++i) {
    QUIB_ASSERT_MSG(pos < text.size(), "character offset {} is beyond a text of {} characters", n, i);
    std::size_t len = utf8_char_len(byte_at(text, pos));
    units += len == 4 ? 2 : 1;
    pos += len;
  }
  return units;
}

// For "aéb", whose characters begin at bytes 0, 1 and 3, offset 2 gives {1, false}, offset 4 gives
// {3, true} from the final return and offset 5 gives {3, false}.
UnicodeIndex utf8_to_unicode_index(std::string_view text, std::size_t byte_offset) {
  std::size_t pos = 0, chars = 0;
  while (pos < text.size()) {
    if (pos == byte_offset) return {chars, true};
    std::size_t len = utf8_char_len(byte_at(text, pos));
    if (byte_offset < pos + len) return {chars, false};
    pos += len;
    ++chars;
  }
  return {chars, pos == byte_offset};
}

UnicodeIndex utf16_to_unicode_index(std::string_view text, std::size_t utf16_offset) {
  // The loop compares only after adding a character, so offset 0 has to be answered here.
  if (utf16_offset == 0) return {0, true};
  std::size_t pos = 0, chars = 0, units = 0;
  while (pos < text.size()) {
    std::size_t len = utf8_char_len(byte_at(text, pos));
    units += len == 4 ? 2 : 1;
    pos += len;
    if (units == utf16_offset) return {chars + 1, true};
    // The offset lies between the two units of a surrogate pair: in "a😀b" the totals run 1, 3, 4,
    // so offset 2 gives {1, false} and offset 3 gives {2, true}.
    if (units > utf16_offset) return {chars, false};
    ++chars;
  }
  // Reached only for an offset past the end, since one exactly at the end has returned inside the
  // loop.
  return {chars, false};
}

std::pair<BytesSlice, BytesSlice> split_at_unicode(const BytesSlice& slice, std::size_t n) {
  auto at = static_cast<std::uint32_t>(byte_offset_of_char(slice.as_str(), n));
  return {slice.slice(0, at), slice.slice(at, slice.len())};
}

}  // namespace quib
