/*
 * Implements the element of the rich-text tree, which is either a run of text or a style anchor,
 * by forwarding text work to TextChunk and giving anchors their fixed answers. Merging, splitting
 * and slicing go through two helpers that assert the element is text. The two conversion functions
 * translate between an offset in some measure and the element's own units, one in each direction.
 * The debug_fmt overloads at the end write the diagnostic form of these types.
 */
#include "engine/container/richtext/richtext_state_chunk.h"

#include "engine/common/assert.h"
#include "engine/common/string_slice.h"

namespace quib {
namespace {

const TextChunk& text_of(const RichtextStateChunk& c, std::string_view what) {
  const TextChunk* t = c.as_text();
  // `what` completes the message, so splitting an anchor reports "internal error: a split of a
  // style anchor". The pointer is dereferenced right after, which makes this check the guard
  // against null.
  QUIB_ASSERT_MSG(t, "internal error: {} of a style anchor", what);
  return *t;
}

TextChunk& text_of_mut(RichtextStateChunk& c, std::string_view what) {
  TextChunk* t = c.as_text_mut();
  QUIB_ASSERT_MSG(t, "internal error: {} of a style anchor", what);
  return *t;
}

}  // namespace

std::uint32_t RichtextStateChunk::len(PosType measure) const {
  const TextChunk* t = as_text();
  switch (measure) {
    case PosType::Bytes:
      return t ? t->byte_len() : 0;
    case PosType::Unicode:
    case PosType::Event:
      return t ? t->unicode_len() : 0;
    case PosType::Utf16:
      return t ? t->utf16_len() : 0;
    case PosType::Entity:
      // The one measure in which an anchor takes up room, so entity positions can tell the places
      // before and after it apart.
      return t ? t->unicode_len() : 1;
  }
  QUIB_UNREACHABLE();
}

bool RichtextStateChunk::can_merge(const RichtextStateChunk& next) const {
  const TextChunk* a = as_text();
  const TextChunk* b = next.as_text();
  return a && b && a->can_merge(*b);
}

void RichtextStateChunk::merge_right(const RichtextStateChunk& next) {
  text_of_mut(*this, "a merge").merge_right(text_of(next, "a merge"));
}

void RichtextStateChunk::merge_left(const RichtextStateChunk& previous) {
  text_of_mut(*this, "a merge").merge_left(text_of(previous, "a merge"));
}

RichtextStateChunk RichtextStateChunk::split(std::uint32_t offset) {
  return RichtextStateChunk(text_of_mut(*this, "a split").split(offset));
}

RichtextStateChunk RichtextStateChunk::slice(std::uint32_t start, std::uint32_t end) const {
  return RichtextStateChunk(text_of(*this, "a slice").slice(start, end));
}

std::uint32_t RichtextStateChunk::convert_unicode_offset(PosType measure, std::uint32_t offset) const {
  const TextChunk* t = as_text();
  if (!t) {
    QUIB_ASSERT_MSG(offset <= 1, "offset {} is beyond a style anchor", offset);
    // An anchor has just the points 0 and 1. Unicode and Entity hand the offset through, while the
    // other measures collapse both points to 0.
    return measure == PosType::Unicode || measure == PosType::Entity ? offset : 0;
  }
  switch (measure) {
    case PosType::Bytes:
      return static_cast<std::uint32_t>(byte_offset_of_char(t->as_str(), offset));
    case PosType::Utf16:
      return static_cast<std::uint32_t>(utf16_offset_of_char(t->as_str(), offset));
    case PosType::Unicode:
    case PosType::Event:
    case PosType::Entity:
      QUIB_ASSERT_MSG(offset <= t->unicode_len(), "offset {} is beyond a chunk of {} characters", offset,
                      t->unicode_len());
      return offset;
  }
  QUIB_UNREACHABLE();
}

// The flag says whether the offset names a point of the element; when it is false the number is no
// usable cursor offset. In the text "aé" (3 bytes, 2 characters), byte 1 gives {true, 1}, but byte
// 2 lies inside "é" and gives {false, 2}.
std::pair<bool, std::uint32_t> RichtextStateChunk::offset_to_unicode(PosType measure, std::uint32_t offset) const {
  const TextChunk* t = as_text();
  if (!t) {
    switch (measure) {
      case PosType::Unicode:
        return {true, offset};
      case PosType::Entity:
        return {offset <= 1, offset};
      default:
        return {offset == 0, 0};
    }
  }
  switch (measure) {
    case PosType::Unicode:
      return {true, offset};
    case PosType::Event:
      // The end of the chunk does not count as exact for Event, whereas Entity below accepts it.
      // Callers that need the end point have to test for it before asking.
      return {offset < t->unicode_len(), offset};
    case PosType::Entity:
      return {offset <= t->unicode_len(), offset};
    case PosType::Utf16: {
      if (offset == 0) return {true, 0};
      UnicodeIndex i = utf16_to_unicode_index(t->as_str(), offset);
      if (i.exact) return {true, static_cast<std::uint32_t>(i.index)};
      return {false, offset};
    }
    case PosType::Bytes: {
      if (offset == 0) return {true, 0};
      UnicodeIndex i = utf8_to_unicode_index(t->as_str(), offset);
      if (i.exact) return {true, static_cast<std::uint32_t>(i.index)};
      // Past the end: the character count.
      if (offset > t->byte_len()) return {false, t->unicode_len()};
      return {false, offset};
    }
  }
  QUIB_UNREACHABLE();
}

void debug_fmt(DebugOut& out, AnchorType v) { out.write(v == AnchorType::Start ? "Start" : "End"); }

void debug_fmt(DebugOut& out, PosType v) {
  // Indexed by the enum's numeric value, so the order must follow PosType; a value past the last
  // name prints "Unknown".
  constexpr std::string_view kNames[] = {"Bytes", "Unicode", "Utf16", "Event", "Entity"};
  auto i = static_cast<std::size_t>(v);
  out.write(i < 5 ? kNames[i] : "Unknown");
}

void debug_fmt(DebugOut& out, const RichtextStateChunk& chunk) {
  if (const TextChunk* t = chunk.as_text()) {
    DebugTuple(out, "Text").field(*t).finish();
    return;
  }
  const auto* s = chunk.as_style();
  DebugStruct st(out, "Style");
  // A default-constructed Style holds no op, so the pointer is tested before it is printed.
  if (s->style) {
    st.field("style", *s->style);
  } else {
    st.field("style", DebugRaw{"None"});
  }
  st.field("anchor_type", s->anchor_type).finish();
}

void debug_fmt(DebugOut& out, const PosCache& c) {
  DebugStruct(out, "PosCache")
      .field("unicode_len", c.unicode_len)
      .field("bytes", c.bytes)
      .field("utf16_len", c.utf16_len)
      .field("entity_len", c.entity_len)
      .finish();
}

}  // namespace quib
