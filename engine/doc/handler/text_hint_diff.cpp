/*
 * Builds the text event delta of one edit hint: each branch of text_hint_diff retains up to the
 * edit's start and then adds the change. StyleEnd counts as a text hint in is_text_hint yet yields
 * no delta, so callers must accept an empty result for it.
 */
#include "engine/doc/handler/text_hint_diff.h"

#include <string>

#include "engine/common/assert.h"
#include "engine/common/string_slice.h"
#include "engine/diff/rope_diff.h"

namespace quib {

bool is_text_hint(const EventHint& hint) {
  return std::holds_alternative<EventHint::StyleStart>(hint.v) ||
         std::holds_alternative<EventHint::InsertText>(hint.v) ||
         std::holds_alternative<EventHint::DeleteText>(hint.v) || std::holds_alternative<EventHint::StyleEnd>(hint.v);
}

std::optional<EventDiff> text_hint_diff(const EventHint& hint, std::span<const Op> ops) {
  if (const auto* s = std::get_if<EventHint::StyleStart>(&hint.v)) {
    TextDelta delta;
    delta.push_retain(s->start);
    TextMeta attrs;
    attrs.map.emplace(std::string(s->key.as_str()), s->value);
    delta.push_retain(s->end - s->start, std::move(attrs));
    return make_event_text_diff(std::move(delta));
  }
  if (const auto* ins = std::get_if<EventHint::InsertText>(&hint.v)) {
    TextMeta attrs;
    for (const auto& [key, value] : ins->styles) attrs.map.emplace(std::string(key.as_str()), value);
    TextDelta delta;
    delta.push_retain(ins->pos);
    // One hint may cover several ops whose slices follow each other, so a single retain in front
    // serves them all.
    for (const Op& op : ops) {
      const ListOpContent* list = op.content.as_list();
      const auto* text = list ? list->get_if<ListOpContent::InsertText>() : nullptr;
      QUIB_ASSERT_MSG(text != nullptr, "internal error: entered unreachable code: a text insert hint over another op");
      delta.push_insert(StringSlice::from_bytes(text->slice), attrs);
    }
    return make_event_text_diff(std::move(delta));
  }
  if (const auto* del = std::get_if<EventHint::DeleteText>(&hint.v)) {
    const DeleteSpan& span = del->span;
    // A negative length counts back from pos, which is itself deleted: pos 5 with signed_len -3
    // removes 3, 4 and 5, so the start is 5 - 3 + 1 = 3.
    std::int64_t start = span.signed_len > 0 ? span.pos : span.pos + span.signed_len + 1;
    TextDelta delta;
    delta.push_retain(static_cast<std::uint64_t>(start));
    delta.push_delete(span.len());
    return make_event_text_diff(std::move(delta));
  }
  return std::nullopt;
}

}  // namespace quib
