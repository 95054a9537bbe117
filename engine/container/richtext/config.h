// The style configuration of rich text: how a style (mark) with a given key
// behaves when text is typed at the edges of its range.
//
// The configuration is looked up once, when a mark or unmark op is made, and
// frozen into the op as its flag byte (TextStyleInfo); later changes to the
// configuration do not change existing marks.
//
// Flag byte (TextStyleInfo, engine/change/op.h): bit 1 (0x02) expand_before, bit 2
// (0x04) expand_after; flags made by get_style_flag always also carry bit 7
// (0x80).
#pragma once

#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <unordered_map>

#include "engine/common/debug.h"
#include "engine/common/internal_string.h"
#include "engine/change/op.h"

namespace quib {

// Where text typed at a styled range's edges goes.
enum class ExpandType : std::uint8_t {
  Before = 0,  // typed at the start: joins the range; at the end: stays outside
  After = 1,   // typed at the start: stays outside; at the end: joins
  Both = 2,    // joins at both edges
  None = 3,    // stays outside at both edges
};

struct StyleConfig {
  ExpandType expand = ExpandType::None;
  friend bool operator==(const StyleConfig&, const StyleConfig&) = default;
};

class StyleConfigMap {
 public:
  // No entries and no default style.
  StyleConfigMap() = default;
  // What a new document starts with: bold, italic and underline expand
  // After; link, highlight, comment and code expand None; no default.
  static StyleConfigMap default_rich_text_config();

  // Sets the configuration of `key` (replacing any earlier one).
  void insert(InternalString key, StyleConfig config) { map_.insert_or_assign(std::move(key), config); }
  // The configuration of keys that have no entry; none: such keys have no
  // configuration.
  void set_default_style(std::optional<StyleConfig> config) { default_style_ = config; }

  // The entry of exactly `key`, without the default.
  std::optional<StyleConfig> get(const InternalString& key) const;

  // The flags of a mark (is_delete false) or of an unmark (a style op whose
  // value is null, is_delete true). A key holding ':' is looked up by its
  // part before the first ':' only (comment:alice takes the entry of
  // comment); a missing entry falls back to the default style; none when
  // there is neither.
  std::optional<TextStyleInfo> get_style_flag(const InternalString& key, bool is_delete) const;

  friend bool operator==(const StyleConfigMap&, const StyleConfigMap&) = default;

 private:
  std::unordered_map<InternalString, StyleConfig> map_;
  std::optional<StyleConfig> default_style_;
};

// The document's style configuration as its Configure holds it: one map
// shared by every copy of the configuration and by each rich-text state,
// read and replaced under a readers-writer lock. The lock is a leaf: no
// other lock is taken while it is held.
class SharedStyleConfig {
 public:
  SharedStyleConfig() : map_(StyleConfigMap::default_rich_text_config()) {}
  explicit SharedStyleConfig(StyleConfigMap map) : map_(std::move(map)) {}
  SharedStyleConfig(const SharedStyleConfig&) = delete;
  SharedStyleConfig& operator=(const SharedStyleConfig&) = delete;

  // StyleConfigMap::get_style_flag under the read lock.
  std::optional<TextStyleInfo> get_style_flag(const InternalString& key, bool is_delete) const;
  // A copy of the current map.
  StyleConfigMap get() const;
  void replace(StyleConfigMap map);

 private:
  mutable std::shared_mutex lock_;
  StyleConfigMap map_;
};

void debug_fmt(DebugOut& out, ExpandType v);
void debug_fmt(DebugOut& out, const StyleConfig& v);

}  // namespace quib
