// The rope payloads of the diff records (engine/common/state_diff.h): the raw
// rich-text diff and the list and text events, each a delta rope. Kept apart
// from diff.h so that the many users of the other diff cases do not take in
// the rope and its tree.
#pragma once

#include <utility>

#include "engine/common/state_diff.h"
#include "engine/container/richtext/richtext_raw_delta.h"
#include "engine/delta/list_delta.h"
#include "engine/delta/text_delta.h"

namespace quib {

// The raw rich-text diff: a rope of text chunks and style anchors in entity
// positions.
struct RichtextRawDiff : RichtextRawDelta {
  RichtextRawDiff(RichtextRawDelta delta) : RichtextRawDelta(std::move(delta)) {}
};
// The list event: a rope of values and handlers.
struct ListEventDiff : ListDelta {
  ListEventDiff(ListDelta delta) : ListDelta(std::move(delta)) {}
};
// The text event: a rope of text with attributes.
struct TextEventDiff : TextDelta {
  TextEventDiff(TextDelta delta) : TextDelta(std::move(delta)) {}
};

RawDiff make_raw_richtext_diff(RichtextRawDelta delta);
EventDiff make_event_list_diff(ListDelta delta);
EventDiff make_event_text_diff(TextDelta delta);

// The payload of a case; null for another case. Valid while the diff (or a
// copy sharing its payload) lives.
const RichtextRawDelta* richtext_raw_delta_of(const RawDiff& d);
const ListDelta* list_delta_of(const EventDiff& d);
const TextDelta* text_delta_of(const EventDiff& d);

}  // namespace quib
