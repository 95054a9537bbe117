#include "engine/shared_arena/str_arena.h"

#include <algorithm>
#include <limits>

#include "engine/common/assert.h"

namespace quib {
namespace {

// Bytes of the UTF-8 character led by `lead`.
std::size_t utf8_len(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

}  // namespace

void StrArena::alloc(std::string_view text) {
  // Typed text is mostly a few ASCII characters: one run, counted by its
  // length, as the walk below would count it.
  auto is_ascii = [](char c) { return static_cast<unsigned char>(c) < 0x80; };
  if (text.size() <= 128 && std::all_of(text.begin(), text.end(), is_ascii)) {
    if (!text.empty()) {
      auto n = static_cast<std::uint32_t>(text.size());
      append_run(text, n, n);
    }
    return;
  }
  std::size_t run_start = 0;
  std::size_t run_len = 0;
  std::uint32_t utf16 = 0;
  std::uint32_t unicode = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t n = std::min(utf8_len(static_cast<unsigned char>(text[i])), text.size() - i);
    run_len += n;
    unicode += 1;
    utf16 += n == 4 ? 2 : 1;
    i += n;
    if (run_len > 128) {
      append_run(text.substr(run_start, run_len), utf16, unicode);
      run_start = i;
      run_len = 0;
      utf16 = 0;
      unicode = 0;
    }
  }
  if (run_len > 0) append_run(text.substr(run_start, run_len), utf16, unicode);
}

void StrArena::append_run(std::string_view run, std::uint32_t utf16, std::uint32_t unicode) {
  constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
  QUIB_ASSERT_MSG(run.size() <= kMax - len_bytes_, "the text of a document cannot pass {} bytes", kMax);
  len_bytes_ += static_cast<std::uint32_t>(run.size());
  len_utf16_ += utf16;
  len_unicode_ += unicode;
  bytes_.push_str(run);
  if (checkpoints_.empty()) checkpoints_.push_back({});
  if (len_bytes_ - checkpoints_.back().bytes >= 129) {
    checkpoints_.push_back({len_bytes_, len_utf16_, len_unicode_});
  }
}

std::uint32_t StrArena::unicode_to_byte_index(std::uint32_t unicode) const {
  QUIB_ASSERT_MSG(!checkpoints_.empty(), "internal error: no text stored");
  QUIB_ASSERT_MSG(unicode <= len_unicode_, "internal error: code point {} is past the stored text ({})", unicode,
                  len_unicode_);
  // The last checkpoint at or before `unicode`.
  auto it = std::upper_bound(checkpoints_.begin(), checkpoints_.end(), unicode,
                             [](std::uint32_t u, const Checkpoint& c) { return u < c.unicode; });
  const Checkpoint& from = *std::prev(it);
  if (from.unicode == unicode) return from.bytes;
  // Up to the next checkpoint (or the end) as many bytes as code points:
  // all ASCII, so the index is the byte offset.
  const std::uint32_t next_bytes = it == checkpoints_.end() ? len_bytes_ : it->bytes;
  const std::uint32_t next_unicode = it == checkpoints_.end() ? len_unicode_ : it->unicode;
  if (next_bytes - from.bytes == next_unicode - from.unicode) return from.bytes + (unicode - from.unicode);
  std::string_view text = bytes_.as_str();
  std::uint32_t want = unicode - from.unicode;
  std::size_t pos = from.bytes;
  for (std::uint32_t seen = 0; seen < want; ++seen) {
    QUIB_ASSERT_MSG(pos < text.size(), "internal error: code point {} is past the stored text", unicode);
    pos += utf8_len(static_cast<unsigned char>(text[pos]));
  }
  return static_cast<std::uint32_t>(std::min(pos, text.size()));
}

}  // namespace quib
