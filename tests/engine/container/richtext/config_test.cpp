/*
 * Checks how rich text style keys map to flag bytes that say whether a style grows when text is
 * inserted at its edges. A lookup cuts the key at its colon, searches the map for that prefix,
 * then falls back to the default style if one is set. The flag also depends on whether the style
 * is being set or removed.
 */
#include "engine/container/richtext/config.h"

#include <gtest/gtest.h>

#include "engine/doc/doc_inner.h"

namespace quib {
namespace {

// An empty result means that neither an entry nor a default style covers the key, which differs
// from a flag that expands on no side.
std::optional<std::uint8_t> flag(const StyleConfigMap& config, std::string_view key, bool is_delete) {
  auto info = config.get_style_flag(InternalString(key), is_delete);
  if (!info) return std::nullopt;
  return info->data;
}

TEST(StyleConfig, DefaultConfigurationFlags) {
  const StyleConfigMap config = StyleConfigMap::default_rich_text_config();
  struct Case {
    const char* key;
    bool is_delete;
    std::optional<std::uint8_t> want;
  };
  // A key such as "comment:123" takes the settings of "comment". The key ":x" has an empty prefix,
  // which this configuration does not contain, so it finds nothing.
  const Case cases[] = {
      {"bold", false, 0x84},       {"bold", true, 0x84},          {"italic", false, 0x84},
      {"underline", false, 0x84},  {"link", false, 0x80},         {"link", true, 0x86},
      {"highlight", false, 0x80},  {"code", true, 0x86},          {"comment", false, 0x80},
      {"comment:123", false, 0x80}, {"comment:alice", true, 0x86}, {"bold:", false, 0x84},
      {":x", false, std::nullopt}, {"strike", false, std::nullopt}, {"a very long style key", false, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(flag(config, c.key, c.is_delete), c.want) << c.key << " " << c.is_delete;
}

TEST(StyleConfig, ExpandTypesToFlags) {
  struct Case {
    ExpandType expand;
    std::uint8_t mark, unmark;
    bool before, after;  // of the mark
  };
  // In the mark column, 0x02 is set for growth before and 0x04 for growth after, on top of 0x80.
  // Removal swaps Both and None, so 0x86 becomes 0x80 and the reverse, while Before and After keep
  // their flag.
  const Case cases[] = {
      {ExpandType::Before, 0x82, 0x82, true, false},
      {ExpandType::After, 0x84, 0x84, false, true},
      {ExpandType::Both, 0x86, 0x80, true, true},
      {ExpandType::None, 0x80, 0x86, false, false},
  };
  for (const Case& c : cases) {
    StyleConfigMap config;
    config.insert(InternalString("k"), {c.expand});
    EXPECT_EQ(flag(config, "k", false), c.mark) << debug_string(c.expand);
    EXPECT_EQ(flag(config, "k", true), c.unmark) << debug_string(c.expand);
    auto info = config.get_style_flag(InternalString("k"), false);
    EXPECT_EQ(info->expand_before(), c.before);
    EXPECT_EQ(info->expand_after(), c.after);
  }
}

TEST(StyleConfig, KeyWithColonIsLookedUpByItsPrefixOnly) {
  StyleConfigMap config;
  config.insert(InternalString("a:b"), {ExpandType::Both});
  // The entry stored under the whole key "a:b" is not found, because the lookup searches for "a".
  EXPECT_EQ(flag(config, "a:b", false), std::nullopt);
  config.insert(InternalString("a"), {ExpandType::Before});
  EXPECT_EQ(flag(config, "a:b", false), 0x82);
  // An empty key is a valid entry, and it serves keys that begin with a colon.
  config.insert(InternalString(""), {ExpandType::After});
  EXPECT_EQ(flag(config, ":x", false), 0x84);
  // A long prefix (interned rather than inline) is found the same way.
  config.insert(InternalString("reviewer-note"), {ExpandType::Both});
  EXPECT_EQ(flag(config, "reviewer-note:42", false), 0x86);
}

TEST(StyleConfig, DefaultStyleCoversMissingKeys) {
  StyleConfigMap config = StyleConfigMap::default_rich_text_config();
  EXPECT_EQ(flag(config, "strike", false), std::nullopt);
  config.set_default_style(StyleConfig{ExpandType::Both});
  EXPECT_EQ(flag(config, "strike", false), 0x86);
  EXPECT_EQ(flag(config, "strike", true), 0x80);
  // The default style only fills gaps, so a configured key keeps its own flag.
  EXPECT_EQ(flag(config, "bold", false), 0x84);

  // A new document's configuration starts from the default, and its copies
  // share one map.
  Configure doc_config;
  const Configure copy = doc_config;
  EXPECT_EQ(copy.text_styles->get(), StyleConfigMap::default_rich_text_config());
  // The new map is written into the object both configurations point to, so the copy sees it too.
  // Its const covers the pointer, not the map behind it.
  doc_config.text_styles->replace(config);
  EXPECT_EQ(copy.text_styles->get_style_flag(InternalString("strike"), false)->data, 0x86);
}

}  // namespace
}  // namespace quib
