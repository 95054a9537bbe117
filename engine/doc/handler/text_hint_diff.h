// The text events of a local commit, built from the text handler's event
// hints and the ops each hint covers (the commit matches ops to hints).
#pragma once

#include <optional>
#include <span>

#include "engine/common/state_diff.h"
#include "engine/change/op.h"
#include "engine/doc/txn.h"

namespace quib {

// The event of one text hint over its ops; none for a hint that is not a
// text hint, and for StyleEnd, whose event the StyleStart carries.
// Requires: the ops of an InsertText hint are text inserts.
std::optional<EventDiff> text_hint_diff(const EventHint& hint, std::span<const Op> ops);

// Whether the hint is one of the text handler's.
bool is_text_hint(const EventHint& hint);

}  // namespace quib
