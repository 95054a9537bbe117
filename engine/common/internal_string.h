// InternalString: the engine's one-word handle for keys and names that recur
// many times (map keys, root container names, style keys, origins).
//
// The handle is one 64-bit word with a two-bit tag in its lowest bits:
//   tag 1  inline: bits 4-7 hold the length (0..7), byte i of the text is
//          byte i + 1 of the word, the unused bytes are 0;
//   tag 0  interned: the word is the address of a shared, reference-counted
//          record held in the process-wide InternTable.
// Texts of at most 7 bytes are always inline and never allocate or lock;
// longer texts are always interned, so equal long texts share one copy.
//
// Thread safety: any thread may create, copy and drop handles. Interning and
// dropping the last outside handle of a record take the table's mutex; copying
// and every other drop only touch the record's atomic count. The table's mutex
// is never held while another lock is taken.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace quib {

class InternalString {
 public:
  // The empty string (an inline word of length 0).
  InternalString() noexcept : word_(kInlineTag) {}
  // Inline for texts of at most 7 bytes, interned otherwise.
  explicit InternalString(std::string_view text) {
    if (text.size() >= 8) {
      word_ = intern_word(text);
      return;
    }
    std::uint64_t word = kInlineTag | (static_cast<std::uint64_t>(text.size()) << 4);
    for (std::size_t i = 0; i < text.size(); ++i) {
      word |= static_cast<std::uint64_t>(static_cast<unsigned char>(text[i])) << (8 * (i + 1));
    }
    word_ = word;
  }
  explicit InternalString(const char* text) : InternalString(std::string_view(text)) {}
  explicit InternalString(const std::string& text) : InternalString(std::string_view(text)) {}

  // Returns the shared handle of `text`, adding it to the table when no
  // equal text is held there. Requires: text.size() >= 8 (shorter texts
  // are inline; use the constructor).
  static InternalString intern(std::string_view text);

  // Copies are cheap: an inline word is copied, an interned record gets one
  // more reference (atomically, without the table's lock).
  InternalString(const InternalString& other) noexcept;
  InternalString& operator=(const InternalString& other) noexcept;
  // A moved-from handle is the empty string.
  InternalString(InternalString&& other) noexcept : word_(other.word_) { other.word_ = kInlineTag; }
  InternalString& operator=(InternalString&& other) noexcept;
  ~InternalString() { release(); }

  // The text. For an inline handle the view points into this object and is
  // valid while it lives unchanged; for an interned one it stays valid while
  // any handle of the record lives.
  std::string_view as_str() const noexcept;
  std::size_t size() const noexcept { return as_str().size(); }
  bool empty() const noexcept { return word_ == kInlineTag; }
  bool is_inline() const noexcept { return (word_ & kTagMask) == kInlineTag; }

  // The raw word (for tests of the layout and for hashing identities).
  std::uint64_t word() const noexcept { return word_; }

  // Number of references to the shared record (the table's included); 0 for
  // an inline handle. Meant for tests and diagnostics.
  std::size_t use_count() const noexcept;

  friend bool operator==(const InternalString& a, const InternalString& b) noexcept {
    return a.word_ == b.word_ || a.as_str() == b.as_str();
  }
  friend bool operator==(const InternalString& a, std::string_view b) noexcept { return a.as_str() == b; }
  // Byte-wise (unsigned) order; a proper prefix orders first.
  friend std::strong_ordering operator<=>(const InternalString& a, const InternalString& b) noexcept {
    return a.as_str().compare(b.as_str()) <=> 0;
  }

  // Diagnostic form: InternalString("tasks").
  std::string debug_string() const;

 private:
  static constexpr std::uint64_t kTagMask = 3;
  static constexpr std::uint64_t kInlineTag = 1;

  // The word of the interned record of `text` (one reference taken).
  static std::uint64_t intern_word(std::string_view text);
  void release() noexcept;

  std::uint64_t word_;
};

static_assert(sizeof(InternalString) == sizeof(std::uint64_t), "an InternalString is one word");

// What the process-wide table holds right now. For tests and diagnostics.
struct InternTableStats {
  std::size_t entries = 0;
  std::size_t capacity = 0;
  std::size_t sweep_threshold = 0;
};
InternTableStats intern_table_stats();
// Whether the table holds an entry with this text.
bool intern_table_contains(std::string_view text);

}  // namespace quib

template <>
struct std::hash<quib::InternalString> {
  std::size_t operator()(const quib::InternalString& s) const noexcept {
    return std::hash<std::string_view>{}(s.as_str());
  }
};

// Display: the text, with the formatter's width, fill and precision applied.
template <>
struct fmt::formatter<quib::InternalString> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const quib::InternalString& s, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(s.as_str(), ctx);
  }
};
