// StrArena: the append-only store of the text that a document's text inserts
// add.
//
// Ops refer to their text by a byte view and by code-point offsets into this
// store, so it keeps running totals in bytes, UTF-16 code units and code
// points, and a sparse index of checkpoints (one every 129 to 260 bytes, each
// the three totals at a character boundary). Turning a code-point offset into
// a byte offset is a binary search over the checkpoints and a short walk.
//
// Totals are 32-bit: a store holds at most 4,294,967,295 bytes; an append
// beyond that stops the process.
//
// Thread safety: none of its own; the shared arena's mutex guards it.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "engine/common/append_only_bytes.h"

namespace quib {

class StrArena {
 public:
  // The three totals of the text before a character boundary.
  struct Checkpoint {
    std::uint32_t bytes = 0;
    std::uint32_t utf16 = 0;
    std::uint32_t unicode = 0;
    friend bool operator==(const Checkpoint&, const Checkpoint&) = default;
  };

  StrArena() = default;
  StrArena(const StrArena&) = delete;
  StrArena& operator=(const StrArena&) = delete;

  // Appends `text`. Requires: valid UTF-8.
  void alloc(std::string_view text);

  // The byte offset at which code point `unicode` starts (len_bytes() for
  // len_unicode()). Requires: text is stored and unicode <= len_unicode().
  std::uint32_t unicode_to_byte_index(std::uint32_t unicode) const;

  std::uint32_t len_bytes() const { return len_bytes_; }
  std::uint32_t len_utf16() const { return len_utf16_; }
  std::uint32_t len_unicode() const { return len_unicode_; }
  const std::vector<Checkpoint>& checkpoints() const { return checkpoints_; }
  const AppendOnlyBytes& bytes() const { return bytes_; }

  // A view of stored bytes start..end. Requires: start <= end <= len_bytes().
  BytesSlice slice_bytes(std::uint32_t start, std::uint32_t end) const { return bytes_.slice(start, end); }

 private:
  void append_run(std::string_view run, std::uint32_t utf16, std::uint32_t unicode);

  std::vector<Checkpoint> checkpoints_;
  AppendOnlyBytes bytes_;
  std::uint32_t len_bytes_ = 0;
  std::uint32_t len_utf16_ = 0;
  std::uint32_t len_unicode_ = 0;
};

}  // namespace quib
