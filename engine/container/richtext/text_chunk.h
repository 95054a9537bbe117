// TextChunk: a run of characters of one Text container, as a view of the
// container's shared append-only buffer, with its character and UTF-16
// lengths counted once and the op id of its first character.
//
// The k-th character (from 0) is the op of the same peer whose counter and
// Lamport time are those of `id` advanced by k: a chunk is always the
// contiguous output of one peer's insert ops. Splitting, slicing and merging
// never copy text; only the view's offsets change. A chunk shares its buffer
// with every other view of it (the buffer lives while any view does).
//
// Offsets are character offsets unless said otherwise.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "engine/common/append_only_bytes.h"
#include "engine/common/debug.h"
#include "engine/common/error.h"
#include "engine/common/id.h"

namespace quib {

class TextChunk {
 public:
  // The empty chunk: no bytes (a view of no buffer), both lengths 0, the id
  // of the placeholder peer (all 64 bits set) with Lamport time and counter 0.
  TextChunk();
  // A chunk over bytes the engine wrote itself. Requires: the bytes are
  // valid UTF-8 (a breach stops the process).
  TextChunk(BytesSlice bytes, IdFull id);
  // As above, for bytes whose UTF-8 the caller has already checked and whose
  // characters it has counted (a local insert has done both by the time it
  // reaches the tree), so they are not scanned again.
  // Requires: the bytes are valid UTF-8 of `unicode_len` characters.
  TextChunk(BytesSlice bytes, IdFull id, std::uint32_t unicode_len);
  // A chunk over bytes read from a file or a peer: invalid UTF-8 is
  // QuibError::DecodeError.
  static QuibResult<TextChunk> try_from_bytes(BytesSlice bytes, IdFull id);

  const BytesSlice& bytes() const { return bytes_; }
  std::string_view as_str() const { return bytes_.as_str(); }
  std::uint32_t unicode_len() const { return unicode_len_; }
  std::uint32_t utf16_len() const { return utf16_len_; }
  std::uint32_t byte_len() const { return bytes_.len(); }
  const IdFull& id() const { return id_; }
  bool empty() const { return unicode_len_ == 0; }

  // Whether `next` continues this chunk: both view one buffer, this one's
  // bytes end where next's begin, and next's first character is the op
  // right after this chunk's last (same peer, Lamport time and counter
  // contiguous).
  bool can_merge(const TextChunk& next) const;
  // Extends this chunk over `next`. Requires: the bytes touch in one buffer
  // (else the process stops); the caller has checked can_merge.
  void merge_right(const TextChunk& next);
  // Extends this chunk backwards over `previous`, taking its id. Requires:
  // previous's bytes end where this chunk's begin in one buffer (else the
  // process stops).
  void merge_left(const TextChunk& previous);

  // Keeps characters [0, offset) and returns the rest, its id advanced by
  // offset. Requires: offset <= unicode_len().
  TextChunk split(std::uint32_t offset);
  // A new chunk of characters [start, end) on the same buffer, its id
  // advanced by start. Requires: start < end <= unicode_len() and a
  // non-empty chunk (breaches stop the process).
  TextChunk slice(std::uint32_t start, std::uint32_t end) const;
  // Removes characters [start, start + len) in place. Removing from inside
  // leaves the part before the range here and returns the part after it
  // (to be placed after this chunk); removing all of it leaves the empty
  // chunk on no buffer. Requires: start + len <= unicode_len().
  std::optional<TextChunk> delete_range(std::uint32_t start, std::uint32_t len);

  // Equal text, lengths and id, wherever the bytes live.
  friend bool operator==(const TextChunk&, const TextChunk&) = default;

 private:
  BytesSlice bytes_;
  std::uint32_t unicode_len_ = 0;
  std::uint32_t utf16_len_ = 0;
  IdFull id_;
};

// TextChunk { text: "ab", unicode_len: 2, utf16_len: 2, id: .. }
void debug_fmt(DebugOut& out, const TextChunk& chunk);

}  // namespace quib

QUIB_FMT_DEBUG(quib::TextChunk);
