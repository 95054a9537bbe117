// RichtextStateChunk: the element of the rich-text tree and the value of raw
// rich-text deltas: a run of text (TextChunk) or a zero-width style anchor
// that marks where a style range starts or ends.
//
// PosType names the five measures in which a text position can be given,
// and PosCache holds their sums over a subtree of the rich-text tree:
//
//   element       Bytes      Unicode      Utf16       Event        Entity       rle_len
//   text chunk    byte len   unicode_len  utf16_len   unicode_len  unicode_len  unicode_len
//   style anchor  0          0            0           0            1            1
//
// Offsets inside an element (tree cursors) count rle_len units.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <variant>

#include "engine/common/debug.h"
#include "engine/container/richtext/style_op.h"
#include "engine/container/richtext/text_chunk.h"

namespace quib {

// Which end of a style range an anchor marks.
enum class AnchorType : std::uint8_t { Start = 0, End = 1 };

enum class PosType : std::uint8_t {
  Bytes = 0,    // UTF-8 bytes of text
  Unicode = 1,  // characters
  Utf16 = 2,    // UTF-16 code units of text
  Event = 3,    // the positions of text events: characters
  Entity = 4,   // characters plus one per style anchor
};

class RichtextStateChunk {
 public:
  // A style anchor of one mark or unmark op; the op is shared with the
  // other anchor and the style ranges.
  struct Style {
    std::shared_ptr<const StyleOp> style;
    AnchorType anchor_type = AnchorType::Start;
    // The same op (by identity or by value) and the same end.
    friend bool operator==(const Style& a, const Style& b) {
      return a.anchor_type == b.anchor_type && (a.style == b.style || (a.style && b.style && *a.style == *b.style));
    }
  };
  using Variant = std::variant<TextChunk, Style>;

  // The empty text chunk.
  RichtextStateChunk() : v_(TextChunk()) {}
  RichtextStateChunk(TextChunk text) : v_(std::move(text)) {}
  RichtextStateChunk(Style style) : v_(std::move(style)) {}
  static RichtextStateChunk style(std::shared_ptr<const StyleOp> op, AnchorType anchor) {
    return RichtextStateChunk(Style{std::move(op), anchor});
  }

  const Variant& variant() const { return v_; }
  const TextChunk* as_text() const { return std::get_if<TextChunk>(&v_); }
  TextChunk* as_text_mut() { return std::get_if<TextChunk>(&v_); }
  const Style* as_style() const { return std::get_if<Style>(&v_); }

  // A text chunk's unicode_len; 1 for a style anchor.
  std::uint32_t rle_len() const {
    if (const TextChunk* t = as_text()) return t->unicode_len();
    return 1;
  }
  // The element's length in `measure` (table above).
  std::uint32_t len(PosType measure) const;

  // Whether `next` continues this element: two text chunks for which
  // TextChunk::can_merge holds. A style anchor never merges.
  bool can_merge(const RichtextStateChunk& next) const;
  // TextChunk::merge_right / merge_left. Requires: two text chunks (a style
  // anchor on either side stops the process).
  void merge_right(const RichtextStateChunk& next);
  void merge_left(const RichtextStateChunk& previous);
  // TextChunk::split / slice. Requires: a text chunk (a style anchor is
  // never cut; asking stops the process).
  RichtextStateChunk split(std::uint32_t offset);
  RichtextStateChunk slice(std::uint32_t start, std::uint32_t end) const;

  // The point `offset` (rle_len units) inside this element, in `measure`.
  // Requires: offset <= rle_len() (else the process stops).
  std::uint32_t convert_unicode_offset(PosType measure, std::uint32_t offset) const;
  // The reverse: an offset in `measure` to rle_len units, and whether it
  // falls exactly on a point of this element.
  std::pair<bool, std::uint32_t> offset_to_unicode(PosType measure, std::uint32_t offset) const;

  friend bool operator==(const RichtextStateChunk&, const RichtextStateChunk&) = default;

 private:
  Variant v_;
};

// The per-subtree sums of the rich-text tree.
struct PosCache {
  std::int32_t unicode_len = 0;
  std::int32_t bytes = 0;
  std::int32_t utf16_len = 0;
  std::int32_t entity_len = 0;

  static PosCache of(const RichtextStateChunk& chunk) {
    if (const TextChunk* t = chunk.as_text()) {
      auto u = static_cast<std::int32_t>(t->unicode_len());
      return {u, static_cast<std::int32_t>(t->byte_len()), static_cast<std::int32_t>(t->utf16_len()), u};
    }
    return {0, 0, 0, 1};
  }
  // The field a query in `measure` reads (Event reads unicode_len).
  std::int32_t get(PosType measure) const {
    switch (measure) {
      case PosType::Bytes:
        return bytes;
      case PosType::Utf16:
        return utf16_len;
      case PosType::Entity:
        return entity_len;
      default:
        return unicode_len;
    }
  }

  // Sums wrap like the tree's other caches. Every tree update passes
  // through these, so they stay inline.
  PosCache& operator+=(const PosCache& o) {
    unicode_len = wrap_add(unicode_len, o.unicode_len);
    bytes = wrap_add(bytes, o.bytes);
    utf16_len = wrap_add(utf16_len, o.utf16_len);
    entity_len = wrap_add(entity_len, o.entity_len);
    return *this;
  }
  PosCache& operator-=(const PosCache& o) {
    unicode_len = wrap_add(unicode_len, -static_cast<std::uint32_t>(o.unicode_len));
    bytes = wrap_add(bytes, -static_cast<std::uint32_t>(o.bytes));
    utf16_len = wrap_add(utf16_len, -static_cast<std::uint32_t>(o.utf16_len));
    entity_len = wrap_add(entity_len, -static_cast<std::uint32_t>(o.entity_len));
    return *this;
  }
  friend PosCache operator+(PosCache a, const PosCache& b) { return a += b; }
  friend PosCache operator-(PosCache a, const PosCache& b) { return a -= b; }
  friend bool operator==(const PosCache&, const PosCache&) = default;

 private:
  static std::int32_t wrap_add(std::int32_t a, std::uint32_t b) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + b);
  }
};

void debug_fmt(DebugOut& out, AnchorType v);
void debug_fmt(DebugOut& out, PosType v);
// Text(TextChunk { .. }) or Style { style: StyleOp { .. }, anchor_type: Start }
void debug_fmt(DebugOut& out, const RichtextStateChunk& chunk);
// PosCache { unicode_len: 3, bytes: 5, utf16_len: 3, entity_len: 3 }
void debug_fmt(DebugOut& out, const PosCache& cache);

}  // namespace quib

QUIB_FMT_DEBUG(quib::RichtextStateChunk);
QUIB_FMT_DEBUG(quib::PosCache);
