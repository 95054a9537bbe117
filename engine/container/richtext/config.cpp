/*
 * Resolves a style key to the flag byte that a mark or unmark op carries. StyleConfigMap picks the
 * key's entry or the default style, adjusts the expansion for an unmark and encodes it as bits.
 * SharedStyleConfig runs the same lookup under a read lock, while replace() swaps the whole map
 * under the write lock.
 */
#include "engine/container/richtext/config.h"

#include <mutex>

namespace quib {
namespace {

constexpr std::uint8_t kExpandBefore = 0x02;
constexpr std::uint8_t kExpandAfter = 0x04;
constexpr std::uint8_t kConfigured = 0x80;

}  // namespace

StyleConfigMap StyleConfigMap::default_rich_text_config() {
  StyleConfigMap map;
  map.insert(InternalString("bold"), {ExpandType::After});
  map.insert(InternalString("italic"), {ExpandType::After});
  map.insert(InternalString("underline"), {ExpandType::After});
  map.insert(InternalString("link"), {ExpandType::None});
  map.insert(InternalString("highlight"), {ExpandType::None});
  map.insert(InternalString("comment"), {ExpandType::None});
  map.insert(InternalString("code"), {ExpandType::None});
  return map;
}

std::optional<StyleConfig> StyleConfigMap::get(const InternalString& key) const {
  auto it = map_.find(key);
  if (it == map_.end()) return std::nullopt;
  return it->second;
}

std::optional<TextStyleInfo> StyleConfigMap::get_style_flag(const InternalString& key, bool is_delete) const {
  std::string_view text = key.as_str();
  std::optional<StyleConfig> config;
  // With a ':' present only the prefix counts, so an entry stored under the full key
  // "comment:alice" is not consulted here.
  if (std::size_t colon = text.find(':'); colon != std::string_view::npos) {
    config = get(InternalString(text.substr(0, colon)));
  } else {
    config = get(key);
  }
  if (!config) config = default_style_;
  if (!config) return std::nullopt;

  // An unmark of a style that grows on both sides is removed without
  // growing, and the removal of a style that never grows spreads to both
  // edges: Both and None swap, Before and After stay.
  ExpandType expand = config->expand;
  if (is_delete && expand == ExpandType::Both) {
    expand = ExpandType::None;
  } else if (is_delete && expand == ExpandType::None) {
    expand = ExpandType::Both;
  }
  // With the default configuration, marking bold gives 0x84 and so does unmarking it, while
  // marking link gives 0x80 and unmarking it 0x86.
  std::uint8_t data = kConfigured;
  if (expand == ExpandType::Before || expand == ExpandType::Both) data |= kExpandBefore;
  if (expand == ExpandType::After || expand == ExpandType::Both) data |= kExpandAfter;
  return TextStyleInfo{data};
}

std::optional<TextStyleInfo> SharedStyleConfig::get_style_flag(const InternalString& key, bool is_delete) const {
  std::shared_lock guard(lock_);
  return map_.get_style_flag(key, is_delete);
}

// Returns a copy because a reference would outlive the lock and could be read while replace()
// writes.
StyleConfigMap SharedStyleConfig::get() const {
  std::shared_lock guard(lock_);
  return map_;
}

void SharedStyleConfig::replace(StyleConfigMap map) {
  std::unique_lock guard(lock_);
  map_ = std::move(map);
}

void debug_fmt(DebugOut& out, ExpandType v) {
  constexpr std::string_view kNames[] = {"Before", "After", "Both", "None"};
  // The names stand in the order of the enum's numeric values; the mask keeps the index within the
  // four entries.
  out.write(kNames[static_cast<std::uint8_t>(v) & 3]);
}

void debug_fmt(DebugOut& out, const StyleConfig& v) { DebugStruct(out, "StyleConfig").field("expand", v.expand).finish(); }

}  // namespace quib
