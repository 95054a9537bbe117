/*
 * Works out inserts, deletes and marks against the rich-text tree and returns plans that the
 * caller applies. The planners check the requested position and convert it to entity positions,
 * which count style anchors as well as characters; insert and delete plans also carry event
 * positions. Planning an insert compares the styles in force at that spot with those requested, to
 * find what must be marked afterwards. The delta check follows a whole delta with lengths alone
 * and adds up the op counters it may need.
 */
#include "engine/doc/handler/text_edit.h"

#include <algorithm>
#include <limits>
#include <map>
#include <tuple>
#include <unordered_set>

#include <fmt/format.h>

#include "engine/common/assert.h"
#include "engine/common/column_cursor.h"
#include "engine/common/string_slice.h"

namespace quib {

namespace {

// Ops and hints hold 32-bit positions. A larger value stops at the assertion, since cutting it
// down would silently point to another place in the text.
std::uint32_t to_u32(std::uint64_t v, const char* what) {
  QUIB_ASSERT_MSG(v <= std::numeric_limits<std::uint32_t>::max(), "a text {} of {} does not fit 32 bits", what, v);
  return static_cast<std::uint32_t>(v);
}

// The location is a parameter so that the error names the check that failed; taken in here, it
// would name this helper each time.
QuibError out_of_bound(std::uint64_t pos, std::uint64_t len, std::source_location at) {
  return QuibError::OutOfBound{pos, len, position_info(at)};
}

// The key order that the overrides and the marks of a delta follow, so that
// one delta always records the same ops.
std::map<std::string_view, const QuibValue*> sorted(const TextAttributes& attributes) {
  // Holds views of the keys and pointers to the values, so `attributes` must outlive the map and
  // stay unchanged while it is used.
  std::map<std::string_view, const QuibValue*> out;
  for (const auto& [k, v] : attributes) out.emplace(k, &v);
  return out;
}

}  // namespace

std::string position_info(std::source_location at) {
  return fmt::format("Position: {}:{}", at.file_name(), at.line());
}

QuibResult<TextInsertPlan> plan_text_insert(RichtextState& state, std::uint64_t pos, std::string_view text,
                                            const TextAttributes* attributes, PosType measure) {
  QUIB_ASSERT_MSG(!text.empty(), "an empty text insert reached its planning");
  RichtextTree& tree = state.tree();
  if (measure != PosType::Entity) {
    std::uint64_t len = tree.len(measure);
    if (pos > len) return std::unexpected(out_of_bound(pos, len, std::source_location::current()));
  }
  auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  // The rich-text tree only holds UTF-8; a caller's bytes are checked here
  // rather than trusted.
  if (!is_valid_utf8(bytes)) return std::unexpected(QuibError::ArgErr{"The inserted text is not valid UTF-8"});

  TextInsertPlan plan;
  std::uint64_t entity = 0;
  const PosCache& total = tree.total();
  // Equal totals mean that there are no anchors. A text of 5 characters has totals 5 and 5, and
  // position 3 is entity 3; with two anchors the totals are 7 and 5, and the conversion below must
  // decide on which side of an anchor the text goes.
  if ((measure == PosType::Event || measure == PosType::Unicode) && total.entity_len == total.unicode_len) {
    // Without style anchors every entity is a character, so the position
    // is its own entity position and there is no boundary to decide.
    // Typing takes this path; the tree's insert finds the leaf itself.
    entity = pos;
    plan.entity = to_u32(pos, "position");
    plan.event = plan.entity;
  } else {
    auto at = tree.index_to_entity_index(pos, measure);
    if (!at) {
      // A position in range can only fail to convert when it falls inside a character, which byte
      // and UTF-16 positions can do. For the other two measures a failure means a broken tree.
      QUIB_ASSERT_MSG(measure != PosType::Unicode && measure != PosType::Entity,
                      "internal error: a {} position {} did not convert to an entity position",
                      measure == PosType::Unicode ? "Unicode" : "entity", pos);
      return std::unexpected(at.error());
    }
    std::optional<Cursor> cursor;
    std::tie(entity, cursor) = *at;
    plan.entity = to_u32(entity, "position");
    // No cursor comes back only for an empty text, where 0 is the one possible position.
    if (!cursor) {
      QUIB_ASSERT_MSG(entity == 0, "an empty text gave the entity position {}", entity);
      plan.event = 0;
    } else if (measure == PosType::Event || measure == PosType::Unicode) {
      // Event and Unicode positions both count characters here, so the caller's position serves as
      // it is. The other measures are converted back from the entity position just found.
      plan.event = to_u32(pos, "position");
    } else {
      plan.event = to_u32(tree.event_index_of_entity(entity), "position");
    }
  }
  plan.unicode_len = to_u32(unicode_len_of(text), "length");

  const StyleRangeMap* ranges = tree.style_ranges();
  if (ranges && ranges->has_any_style()) {
    StyleMeta meta = ranges->get_styles_for_insert(entity);
    plan.inherited.reserve(meta.size());
    for (auto& [key, item] : meta) plan.inherited.emplace_back(key, std::move(item.value));
    // Sorted here so that neither the hint nor the overrides depend on the order in which the
    // style map hands out its keys.
    std::sort(plan.inherited.begin(), plan.inherited.end(),
              [](const auto& a, const auto& b) { return a.first.as_str() < b.first.as_str(); });
  }

  // Null attributes leave the inherited styles alone, while an empty set asks for unstyled text
  // and so cancels each of them. Say the text inherits bold = true and link = x, and bold = true
  // and color = red are requested: bold matches and is skipped, link gets a null override, and
  // color is added by the second loop.
  if (attributes) {
    for (const auto& [key, value] : plan.inherited) {
      auto want = attributes->find(key.as_str());
      if (want != attributes->end() && want->second == value) continue;
      plan.overrides.emplace_back(key, want != attributes->end() ? want->second : QuibValue::null());
    }
    for (const auto& [key, value] : sorted(*attributes)) {
      bool inherited = std::any_of(plan.inherited.begin(), plan.inherited.end(),
                                   [&](const auto& e) { return e.first.as_str() == key; });
      if (!inherited) plan.overrides.emplace_back(InternalString(key), *value);
    }
  }
  return plan;
}

QuibResult<std::vector<TextDeletePiece>> plan_text_delete(RichtextState& state, std::uint64_t pos, std::uint64_t len,
                                                          PosType measure) {
  std::vector<TextDeletePiece> out;
  // An empty delete succeeds before any bound is looked at, even at a position past the end.
  if (len == 0) return out;
  RichtextTree& tree = state.tree();
  std::uint64_t event_len = tree.len(PosType::Event);
  // The bound is tested in the caller's measure but reported in characters. Subtracting keeps a
  // huge `len` from wrapping around and passing.
  if (pos > tree.len(measure) || len > tree.len(measure) - pos) {
    return std::unexpected(out_of_bound(pos + len, event_len, std::source_location::current()));
  }
  auto start = tree.index_to_event_index(pos, measure);
  if (!start) return std::unexpected(start.error());
  auto end = tree.index_to_event_index(pos + len, measure);
  if (!end) return std::unexpected(end.error());
  // A range of entity positions may hold nothing but style anchors. It then covers no characters,
  // and there is nothing to delete.
  if (*end <= *start) return out;
  auto ranges = tree.get_text_entity_ranges(*start, *end - *start, PosType::Event);
  if (!ranges) return std::unexpected(ranges.error());

  out.reserve(ranges->size());
  // Event positions are found by walking back from the end. For runs of 3 and 2 characters in [2,
  // 7), the last run starts at 7 - 2 = 5 and the first at 5 - 3 = 2, which must equal the start,
  // as the assertion below checks.
  std::uint64_t event = *end;
  for (auto it = ranges->rbegin(); it != ranges->rend(); ++it) {
    event -= it->len;
    out.push_back(TextDeletePiece{ID(it->peer, it->counter), it->entity_start, it->entity_end - it->entity_start, event});
  }
  QUIB_ASSERT_MSG(event == *start, "the text runs of [{}, {}) cover {} characters less", *start, *end, event - *start);
  return out;
}

QuibResult<std::optional<TextMarkPlan>> plan_text_mark(RichtextState& state, std::uint64_t start, std::uint64_t end,
                                                       const InternalString& key, const QuibValue& value,
                                                       const SharedStyleConfig& config) {
  if (start >= end) return std::unexpected(QuibError::ArgErr{"Start must be less than end"});
  RichtextTree& tree = state.tree();
  std::uint64_t len = tree.len(PosType::Event);
  if (end > len) return std::unexpected(out_of_bound(end, len, std::source_location::current()));
  auto range = tree.get_entity_range_and_styles(start, end, PosType::Event);
  if (!range) return std::unexpected(range.error());

  bool already = range->styles && style_set_contains(*range->styles, key.as_str(), value);
  const StyleRangeMap* ranges = tree.style_ranges();
  // The tests before the last one guard it: it is reached only with a style map that has styles
  // and with a range that is not empty.
  bool has_key = ranges && ranges->has_any_style() && range->start < range->end &&
                 ranges->range_has_style_key(range->start, range->end, key.as_str());
  // Decided before the configuration is asked, so removing a key that the range lacks succeeds
  // even when that key has no configuration.
  if (already || (value.is_null() && !has_key)) return std::optional<TextMarkPlan>();

  std::optional<TextStyleInfo> info = config.get_style_flag(key, value.is_null());
  if (!info) return std::unexpected(QuibError::StyleConfigMissing{key});
  return std::optional<TextMarkPlan>(
      TextMarkPlan{to_u32(range->start, "position"), to_u32(range->end, "position"), *info});
}

QuibResult<std::uint64_t> check_text_delta(std::span<const TextDeltaStep> delta, std::uint64_t len,
                                           std::uint64_t inherited_keys, const SharedStyleConfig& config) {
  struct Mark {
    std::uint64_t start, end;
    const TextAttributes* attributes;  // null: only overrides of inherited keys
  };
  std::vector<Mark> marks;
  // `index` is a position in the text as changed by the steps so far, and `len` follows its
  // length. An insert moves both, a delete only shortens `len`, and a retain only moves `index`.
  std::uint64_t index = 0;
  std::uint64_t atoms = 0;
  for (const TextDeltaStep& step : delta) {
    if (const auto* ins = std::get_if<TextDeltaStep::Insert>(&step.v)) {
      std::uint64_t n = unicode_len_of(ins->insert);
      if (n == 0) continue;
      if (index > len) return std::unexpected(out_of_bound(index, len, std::source_location::current()));
      marks.push_back(Mark{index, index + n, ins->attributes ? &*ins->attributes : nullptr});
      // The insert, then at most one mark (two ops) per inherited or
      // requested key.
      atoms += n + 2 * (inherited_keys + (ins->attributes ? ins->attributes->size() : 0));
      len += n;
      index += n;
    } else if (const auto* del = std::get_if<TextDeltaStep::Delete>(&step.v)) {
      if (del->del == 0) continue;
      if (index > len || del->del > len - index) {
        return std::unexpected(out_of_bound(index + del->del, len, std::source_location::current()));
      }
      atoms += del->del;
      len -= del->del;
    } else {
      const auto& retain = std::get<TextDeltaStep::Retain>(step.v);
      // A retain may run past the end without an error. Only a later insert or delete there is
      // refused, while a mark there is met with newlines.
      std::uint64_t end = index + retain.retain;
      if (retain.attributes && !retain.attributes->empty()) {
        marks.push_back(Mark{index, end, &*retain.attributes});
        atoms += 2 * retain.attributes->size();
      }
      index = end;
    }
  }
  // Marks are checked against the final length because they are applied after all inserts and
  // deletes. Their positions still hold then, since later steps change the text only at or after
  // `index`.
  for (const Mark& m : marks) {
    if (m.attributes == nullptr || m.attributes->empty()) continue;
    // With length 5 and a mark over [7, 8), this counts 3 newlines and the length becomes 8, so
    // the mark fits. A mark over [7, 10) gets the same padding and is then refused, because 10
    // lies past 8.
    if (m.start >= len) {
      // Newlines make the text reach one past the mark's start.
      atoms += m.start - len + 1;
      len = m.start + 1;
    }
    for (const auto& [key, value] : sorted(*m.attributes)) {
      // A retain of 0 with attributes gives such an empty range. It is refused here because the
      // mark itself would refuse it after earlier steps had already been applied.
      if (m.start >= m.end) return std::unexpected(QuibError::ArgErr{"Start must be less than end"});
      if (m.end > len) return std::unexpected(out_of_bound(m.end, len, std::source_location::current()));
      // An unmark of a key the range does not carry records nothing and
      // needs no configuration; the mark itself checks that case.
      if (value->is_null()) continue;
      InternalString k(key);
      if (!config.get_style_flag(k, false)) return std::unexpected(QuibError::StyleConfigMissing{k});
    }
  }
  return atoms;
}

std::uint64_t text_style_key_count(const RichtextState& state) {
  const StyleRangeMap* ranges = state.tree().style_ranges();
  if (!ranges || !ranges->has_any_style()) return 0;
  std::unordered_set<InternalString> keys;
  auto it = ranges->styled_ranges();
  while (auto item = it.next()) {
    // A key may style several ranges with different values; the set counts it once, as an insert
    // inherits at most one value for a key.
    for (const auto& [key, ops] : item->styles->entries()) keys.insert(key);
  }
  return keys.size();
}

}  // namespace quib
