/*
 * Converts character offsets to byte and UTF-16 offsets and uses them to cut, join and trim views
 * of a shared text buffer. A cut walks the text from the chunk's front to find its byte position,
 * then updates the view, both cached lengths and, where the front moves, the id. These must change
 * together, because the lengths are not recounted after a cut or merge. Merges simply add the
 * cached lengths.
 */
#include "engine/container/richtext/text_chunk.h"

#include <limits>

#include "engine/common/assert.h"
#include "engine/common/column_cursor.h"
#include "engine/common/string_slice.h"

namespace quib {
namespace {

constexpr PeerID kPlaceholderPeer = std::numeric_limits<PeerID>::max();

// Byte and UTF-16 offsets of character `n` of `text`.
struct CharPos {
  std::uint32_t byte = 0;
  std::uint32_t utf16 = 0;
};

// Steps from lead byte to lead byte, so the cost grows with `n`. For a text of one 1-byte, one
// 2-byte and one 4-byte character, n = 3 gives byte 7 and UTF-16 offset 4. An `n` equal to the
// character count is valid and lands at the end, since the check runs only before a byte is read.
CharPos char_pos(std::string_view text, std::uint32_t n) {
  CharPos p;
  for (std::uint32_t i = 0; i < n; ++i) {
    QUIB_ASSERT_MSG(p.byte < text.size(), "character offset {} is beyond a chunk of {} characters", n, i);
    std::size_t len = utf8_char_len(static_cast<std::uint8_t>(text[p.byte]));
    p.byte += static_cast<std::uint32_t>(len);
    // Four-byte UTF-8 sequences encode code points above U+FFFF, which take a surrogate pair in
    // UTF-16.
    p.utf16 += len == 4 ? 2 : 1;
  }
  return p;
}

IdFull advanced(const IdFull& id, std::uint32_t n) { return id.inc(static_cast<std::int32_t>(n)); }

}  // namespace

TextChunk::TextChunk() : id_(kPlaceholderPeer, 0, 0) {}

TextChunk::TextChunk(BytesSlice bytes, IdFull id) : bytes_(std::move(bytes)), id_(id) {
  QUIB_ASSERT_MSG(is_valid_utf8(bytes_.bytes()), "internal error: a text chunk is not UTF-8");
  unicode_len_ = static_cast<std::uint32_t>(unicode_len_of(bytes_.as_str()));
  utf16_len_ = static_cast<std::uint32_t>(utf16_len_of(bytes_.as_str()));
}

TextChunk::TextChunk(BytesSlice bytes, IdFull id, std::uint32_t unicode_len)
    : bytes_(std::move(bytes)), unicode_len_(unicode_len), id_(id) {
  // As many characters as bytes means every one is ASCII, one UTF-16 unit.
  utf16_len_ = unicode_len == bytes_.len() ? unicode_len : static_cast<std::uint32_t>(utf16_len_of(bytes_.as_str()));
}

QuibResult<TextChunk> TextChunk::try_from_bytes(BytesSlice bytes, IdFull id) {
  if (!is_valid_utf8(bytes.bytes())) return std::unexpected(QuibError::DecodeError{"text is not valid UTF-8"});
  return TextChunk(std::move(bytes), id);
}

// A chunk of 3 characters at counter 5 and Lamport time 9 is continued only by one at counter 8
// and Lamport time 12.
bool TextChunk::can_merge(const TextChunk& next) const {
  return bytes_.can_merge(next.bytes_) && id_.peer == next.id_.peer &&
         id_.lamport + unicode_len_ == next.id_.lamport &&
         wrapping_add(id_.counter, static_cast<std::int32_t>(unicode_len_)) == next.id_.counter;
}

void TextChunk::merge_right(const TextChunk& next) {
  bytes_.merge(next.bytes_);
  unicode_len_ += next.unicode_len_;
  utf16_len_ += next.utf16_len_;
}

void TextChunk::merge_left(const TextChunk& previous) {
  // The join starts from a copy of the previous view, because the merge extends a view at its end.
  BytesSlice joined = previous.bytes_;
  joined.merge(bytes_);
  bytes_ = std::move(joined);
  id_ = previous.id_;
  unicode_len_ += previous.unicode_len_;
  utf16_len_ += previous.utf16_len_;
}

// The right half is built first, since it is derived from the view and lengths that the last lines
// overwrite. Splitting "abc" with counter 10 at 1 leaves "a" at 10 and returns "bc" at 11. Offset
// 0 leaves this chunk empty, and the full length returns an empty one.
TextChunk TextChunk::split(std::uint32_t offset) {
  QUIB_ASSERT_MSG(offset <= unicode_len_, "split at {} is beyond a chunk of {} characters", offset, unicode_len_);
  CharPos at = char_pos(as_str(), offset);
  TextChunk right;
  right.bytes_ = bytes_.slice(at.byte, bytes_.len());
  right.unicode_len_ = unicode_len_ - offset;
  right.utf16_len_ = utf16_len_ - at.utf16;
  right.id_ = advanced(id_, offset);
  bytes_ = bytes_.slice(0, at.byte);
  unicode_len_ = offset;
  utf16_len_ = at.utf16;
  return right;
}

TextChunk TextChunk::slice(std::uint32_t start, std::uint32_t end) const {
  QUIB_ASSERT_MSG(start < end, "assertion failed: range.start < range.end");
  QUIB_ASSERT_MSG(unicode_len_ > 0, "assertion failed: started");
  QUIB_ASSERT_MSG(end <= unicode_len_, "slice end {} is beyond a chunk of {} characters", end, unicode_len_);
  CharPos from = char_pos(as_str(), start);
  CharPos to = char_pos(as_str(), end);
  TextChunk out;
  out.bytes_ = bytes_.slice(from.byte, to.byte);
  out.unicode_len_ = end - start;
  out.utf16_len_ = to.utf16 - from.utf16;
  out.id_ = advanced(id_, start);
  return out;
}

std::optional<TextChunk> TextChunk::delete_range(std::uint32_t start, std::uint32_t len) {
  QUIB_ASSERT_MSG(start + len <= unicode_len_, "deleting {}..{} of a chunk of {} characters", start, start + len,
                  unicode_len_);
  // Without this return, an empty range inside the chunk would reach the last case and split the
  // chunk in two.
  if (len == 0) return std::nullopt;
  CharPos from = char_pos(as_str(), start);
  CharPos to = char_pos(as_str(), start + len);
  bool to_end = start + len == unicode_len_;
  if (start == 0) {
    if (to_end) {
      bytes_ = BytesSlice();
      unicode_len_ = 0;
      utf16_len_ = 0;
      return std::nullopt;
    }
    bytes_ = bytes_.slice(to.byte, bytes_.len());
    unicode_len_ -= len;
    utf16_len_ -= to.utf16;
    // The first surviving character is `len` ops later, so the id has to follow it.
    id_ = advanced(id_, len);
    return std::nullopt;
  }
  if (to_end) {
    bytes_ = bytes_.slice(0, from.byte);
    unicode_len_ = start;
    utf16_len_ = from.utf16;
    return std::nullopt;
  }
  // Deleting 1..3 of "abcd" with counter 10 keeps "a" here and returns "d" with counter 13. This
  // constructor counts the lengths of the right part afresh, and it must run before `bytes_`
  // shrinks.
  TextChunk right(bytes_.slice(to.byte, bytes_.len()), advanced(id_, start + len));
  bytes_ = bytes_.slice(0, from.byte);
  unicode_len_ = start;
  utf16_len_ = from.utf16;
  return right;
}

void debug_fmt(DebugOut& out, const TextChunk& chunk) {
  DebugStruct(out, "TextChunk")
      .field("text", chunk.as_str())
      .field("unicode_len", chunk.unicode_len())
      .field("utf16_len", chunk.utf16_len())
      .field("id", chunk.id())
      .finish();
}

}  // namespace quib
