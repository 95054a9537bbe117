// Where a text edit lands: each edit of the text handler is worked out from
// the container's rich-text state in full, checked and converted, before the
// handler records its first op. So an edit that fails records nothing.
//
// Every call reads (and, for position conversions, re-caches) the tree of
// `state`; none of them changes the text. The caller holds whatever lock
// guards the state (the document's state lock, or a detached text's mutex).
#pragma once

#include <cstdint>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "engine/common/error.h"
#include "engine/common/id.h"
#include "engine/common/internal_string.h"
#include "engine/common/value.h"
#include "engine/container/richtext/config.h"
#include "engine/container/richtext/richtext_state.h"
#include "engine/doc/txn.h"

namespace quib {

// Requested style attributes: style key to value (null removes the style).
using TextAttributes = QuibValueMap;

// One step of a text delta, in event positions.
struct TextDeltaStep {
  struct Retain {
    std::uint64_t retain = 0;
    std::optional<TextAttributes> attributes;
    friend bool operator==(const Retain&, const Retain&) = default;
  };
  struct Insert {
    std::string insert;
    std::optional<TextAttributes> attributes;
    friend bool operator==(const Insert&, const Insert&) = default;
  };
  struct Delete {
    std::uint64_t del = 0;
    friend bool operator==(const Delete&, const Delete&) = default;
  };
  using Variant = std::variant<Retain, Insert, Delete>;

  template <class V>
    requires std::is_constructible_v<Variant, V>
  TextDeltaStep(V v) : v(std::move(v)) {}
  friend bool operator==(const TextDeltaStep&, const TextDeltaStep&) = default;

  Variant v;
};

// The styles a caller must mark over freshly inserted text so that it ends
// up with exactly the attributes asked for, in key order.
using StyleOverrides = std::vector<std::pair<InternalString, QuibValue>>;

struct TextInsertPlan {
  std::uint32_t entity = 0;  // where the op inserts
  std::uint32_t event = 0;   // where the event says it inserts
  std::uint32_t unicode_len = 0;
  HintStyles inherited;      // what the new text gets there, in key order
  StyleOverrides overrides;  // empty unless attributes were requested
};

// Where `text` inserted at `pos` of `measure` goes. `attributes`, when
// given, are the styles the caller wants the new text to have.
// Errors: OutOfBound past the length in that measure (entity positions are
// not checked); UTF8InUnicodeCodePoint / UTF16InUnicodeCodePoint for a byte
// or UTF-16 position inside a character.
// Requires: `text` is not empty.
QuibResult<TextInsertPlan> plan_text_insert(RichtextState& state, std::uint64_t pos, std::string_view text,
                                            const TextAttributes* attributes, PosType measure);

// One delete op: a run of characters with consecutive ids.
struct TextDeletePiece {
  ID id_start;
  std::uint64_t entity_start = 0;
  std::uint64_t len = 0;  // characters, which is also the entity length
  std::uint64_t event_start = 0;
};

// The runs of characters in [pos, pos + len) of `measure`, last run first,
// which is the order their ops must be recorded in (each delete leaves the
// entity positions before it unchanged). Style anchors inside the range stay.
// Errors: OutOfBound {pos + len, the length in characters} past the end;
// the conversion errors of plan_text_insert for either end.
QuibResult<std::vector<TextDeletePiece>> plan_text_delete(RichtextState& state, std::uint64_t pos, std::uint64_t len,
                                                          PosType measure);

struct TextMarkPlan {
  std::uint32_t entity_start = 0;
  std::uint32_t entity_end = 0;
  TextStyleInfo info;
};

// The style op that marks [start, end) (event positions) with key = value;
// none when the mark would change nothing (the style is already in force
// over the range, or an unmark of a key the range does not carry).
// Errors: ArgErr "Start must be less than end"; OutOfBound {end, length}
// past the end; StyleConfigMissing when `config` has no flag for the key.
QuibResult<std::optional<TextMarkPlan>> plan_text_mark(RichtextState& state, std::uint64_t start, std::uint64_t end,
                                                       const InternalString& key, const QuibValue& value,
                                                       const SharedStyleConfig& config);

// Checks a whole delta against a text of `len` characters as applying it
// would go (inserts, deletes, the newlines a mark past the end adds, every
// mark's range and style configuration), and returns an upper bound of the
// op counters it takes. A delta that passes cannot fail on its positions or
// its style keys when applied.
QuibResult<std::uint64_t> check_text_delta(std::span<const TextDeltaStep> delta, std::uint64_t len,
                                           std::uint64_t inherited_keys, const SharedStyleConfig& config);

// The number of distinct style keys the text carries anywhere (what an
// insert can inherit at most).
std::uint64_t text_style_key_count(const RichtextState& state);

// "Position: file:line" of the caller, the info of an OutOfBound.
std::string position_info(std::source_location at = std::source_location::current());

}  // namespace quib
