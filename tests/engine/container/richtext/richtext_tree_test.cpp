/*
 * Checks the tree that stores rich text as a sequence of text chunks and style anchors, along with
 * the style ranges kept beside it. Entity positions count anchors as well as characters, while
 * Unicode, event, byte and UTF-16 positions count text alone, so a place beside an anchor has
 * several candidate entities and the tests pin down which one is chosen. Small trees are compared
 * through a printed layout, position conversions and entity pieces. The final test applies random
 * edits to a tree and to a flat list together and compares the two after each step.
 */
#include "engine/container/richtext/richtext_tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/btree/btree_check.h"

namespace quib {
namespace {

// The info byte decides on which side of an End anchor new text goes. At the end of "a<b>" this
// one puts text inside the style, and the one below puts it outside.
constexpr TextStyleInfo kExpandAfter{0x84};  // bold
constexpr TextStyleInfo kExpandNone{0x80};   // link

// The counter repeats the Lamport time, and the default peer 7 keeps the op apart from the text,
// which tree_of inserts as peer 1.
StyleOpRef style_op(std::string_view key, TextStyleInfo info, Lamport lamport = 10, PeerID peer = 7,
                    QuibValue value = QuibValue::from_bool(true)) {
  return std::make_shared<const StyleOp>(
      StyleOp{lamport, peer, static_cast<Counter>(lamport), InternalString(key), std::move(value), info});
}

// A tree holding `text` as one chunk by peer 1 from counter 0.
RichtextTree tree_of(std::string_view text) {
  RichtextTree tree;
  if (!text.empty()) tree.insert_text_at_entity_index(0, BytesSlice::from_str(text), IdFull(1, 0, 0));
  return tree;
}

// The elements as text: a chunk's text, "<" for a Start and ">" for an End.
std::string layout(const RichtextTree& tree) {
  // Elements are joined with a bar, so the string shows chunk borders as well as order: "a|c" is
  // two chunks and "ac" would be one.
  std::string out;
  auto it = tree.elements();
  while (const RichtextStateChunk* e = it.next()) {
    if (!out.empty()) out += '|';
    if (const TextChunk* t = e->as_text()) {
      out += t->as_str();
    } else {
      out += e->as_style()->anchor_type == AnchorType::Start ? "<" : ">";
    }
  }
  return out;
}

std::uint64_t to_entity(RichtextTree& tree, std::uint64_t pos, PosType m) {
  auto r = tree.index_to_entity_index(pos, m);
  EXPECT_TRUE(r.has_value());
  // A failed conversion is recorded but does not stop the test, and the largest 64-bit value
  // stands in for the position so that the caller's comparison fails as well.
  return r ? r->first : ~0ull;
}

TEST(RichtextTree, MarkPutsAnchorsAroundTheRangeAndStylesThemBoth) {
  RichtextTree tree = tree_of("abcd");
  StyleOpRef bold = style_op("bold", kExpandAfter);
  // The range is in entities, 1 up to but not including 3, and the anchors go in at its two ends.
  // Each takes one entity, so the length grows from 4 to 6.
  tree.mark(1, 3, bold);
  EXPECT_EQ(layout(tree), "a|<|bc|>|d");
  EXPECT_EQ(tree.len_entity(), 6u);
  for (std::uint64_t p = 0; p < 6; ++p) {
    SCOPED_TRACE(p);
    const Styles* s = tree.style_ranges()->get_styles_of_range(p, p + 1);
    ASSERT_NE(s, nullptr);
    // The styled range runs from the Start at 1 through the End at 4, both anchors included; "a"
    // at 0 and "d" at 5 stay out.
    EXPECT_EQ(s->has_key("bold"), p >= 1 && p <= 4);
  }
  std::vector<std::pair<std::string, bool>> seen;
  // This iterator yields text runs with their styles and leaves the anchors out.
  auto it = tree.iter();
  while (auto item = it.next()) seen.emplace_back(std::string(item->text.as_str()), !item->attributes.empty());
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, bool>>{{"a", false}, {"bc", true}, {"d", false}}));
}

TEST(RichtextTree, DrainInsideOneChunkHandsOutTheSliceAndKeepsIds) {
  RichtextTree tree = tree_of("abc");
  std::vector<RichtextStateChunk> removed;
  DrainResult r = tree.drain_by_entity_index(1, 1, [&](RichtextStateChunk c) { removed.push_back(std::move(c)); });
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].as_text()->as_str(), "b");
  // The slice taken from the middle has its counter and Lamport time moved on by its offset of 1.
  EXPECT_EQ(removed[0].as_text()->id(), IdFull(1, 1, 1));
  // The event range is given in text positions from before the removal.
  EXPECT_EQ(r.event_start, 1u);
  EXPECT_EQ(r.event_end, 2u);
  EXPECT_FALSE(r.style_range.has_value());
  EXPECT_EQ(layout(tree), "a|c");
  std::vector<IdFull> ids;
  auto it = tree.elements();
  while (const RichtextStateChunk* e = it.next()) ids.push_back(e->as_text()->id());
  // "a" and "c" stay two chunks: their counters 0 and 2 leave a gap, so the second does not
  // continue the first.
  EXPECT_EQ(ids, (std::vector<IdFull>{IdFull(1, 0, 0), IdFull(1, 2, 2)}));
}

TEST(RichtextTree, RemovingOnlyAnEndAnchorReportsTheTextThatLostTheStyle) {
  // "a<bc>d": entity positions a0 <1 b2 c3 >4 d5.
  struct Case {
    const char* name;
    std::uint64_t pos, len;
    const char* layout;
    std::optional<DrainResult::StyleRange> range;
  };
  // A style range holds entity bounds and then event bounds, both for the tree after the removal.
  // With the End gone, "a<bcd" has the Start at 1 and "c" at 3, giving entities 1 to 4 and text 1
  // to 3. If "c", the End and "d" go together, "a<b" gives 1 to 3 and 1 to 2. No range is reported
  // when the Start is removed, with or without its End.
  const Case cases[] = {
      {"End alone", 4, 1, "a|<|bc|d", DrainResult::StyleRange{1, 4, 1, 3}},
      {"End with text after", 3, 3, "a|<|b", DrainResult::StyleRange{1, 3, 1, 2}},
      {"Start alone", 1, 1, "a|bc|>|d", std::nullopt},
      {"both anchors", 0, 6, "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RichtextTree tree = tree_of("abcd");
    StyleOpRef bold = style_op("bold", kExpandAfter);
    tree.mark(1, 3, bold);
    DrainResult r = tree.drain_by_entity_index(c.pos, c.len);
    EXPECT_EQ(layout(tree), c.layout);
    EXPECT_EQ(r.style_range, c.range);
    if (c.range) {
      // The Start anchor is still in the tree here, but without its End it must no longer style
      // anything.
      EXPECT_FALSE(tree.style_ranges()->range_has_style_key(0, tree.len_entity(), "bold"));
    }
  }
}

TEST(RichtextTree, TextAtAStyleBoundaryGoesWhereTheStyleExpands) {
  // "a<b>": a0 <1 b2 >3.
  struct Case {
    const char* name;
    TextStyleInfo info;
    std::uint64_t pos;
    PosType measure;
    std::uint64_t entity;
  };
  // Text position 2 lies after "b", which is entity 3 in front of the End or entity 4 behind it;
  // the info byte picks between them. Position 1 goes in front of the Start for both kinds. An
  // entity position already names one place, so it is returned unchanged.
  const Case cases[] = {
      {"after bold, joins", kExpandAfter, 2, PosType::Unicode, 3},
      {"after a link, stays out", kExpandNone, 2, PosType::Unicode, 4},
      {"before the Start", kExpandAfter, 1, PosType::Unicode, 1},
      {"before the Start of a link", kExpandNone, 1, PosType::Unicode, 1},
      {"event positions alike", kExpandNone, 2, PosType::Event, 4},
      {"bytes alike", kExpandNone, 2, PosType::Bytes, 4},
      {"entity positions are taken as given", kExpandNone, 2, PosType::Entity, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RichtextTree tree = tree_of("ab");
    tree.mark(1, 2, style_op("s", c.info));
    ASSERT_EQ(layout(tree), "a|<|b|>");
    EXPECT_EQ(to_entity(tree, c.pos, c.measure), c.entity);
  }
}

TEST(RichtextTree, PositionZeroBeforeLeadingAnchors) {
  RichtextTree starts = tree_of("ab");
  // Entity 0 is in front of the Start, so text typed there stays out of the link.
  starts.mark(0, 1, style_op("link", kExpandNone));  // "<|a|>|b"
  EXPECT_EQ(to_entity(starts, 0, PosType::Unicode), 0u);
  EXPECT_EQ(to_entity(starts, 0, PosType::Entity), 0u);

  RichtextTree ends = tree_of("ab");
  ends.mark(0, 1, style_op("link", kExpandNone));
  ends.drain_by_entity_index(0, 2);  // "|>|b": a link End anchor, then text
  ASSERT_EQ(layout(ends), ">|b");
  // What is left in front is the End of a style that does not expand, so text position 0 moves
  // past it to entity 1. Entity position 0 is still taken literally.
  EXPECT_EQ(to_entity(ends, 0, PosType::Unicode), 1u);
  EXPECT_EQ(to_entity(ends, 0, PosType::Entity), 0u);
}

TEST(RichtextTree, ACachedConversionAgreesWithAFreshOne) {
  // A second conversion with no edit in between used to answer from the
  // cached leaf's edge and miss the anchor placement.
  RichtextTree tree = tree_of("ab");
  tree.mark(1, 2, style_op("link", kExpandNone));
  // Asking twice in a row makes the second call run with whatever the first one cached. Position 2
  // is behind the End and position 1 in front of the Start, the two places where anchors influence
  // the answer.
  EXPECT_EQ(to_entity(tree, 2, PosType::Unicode), 4u);
  EXPECT_EQ(to_entity(tree, 2, PosType::Unicode), 4u);
  EXPECT_EQ(to_entity(tree, 1, PosType::Unicode), 1u);
  EXPECT_EQ(to_entity(tree, 1, PosType::Unicode), 1u);

  // Strictly inside a chunk the cache answers.
  RichtextTree plain = tree_of("hello");
  EXPECT_EQ(to_entity(plain, 3, PosType::Unicode), 3u);
  // The conversion of position 3 has left a cached leaf that can also serve position 2, since both
  // fall inside the one chunk.
  EXPECT_TRUE(plain.cached_cursor(2, PosType::Unicode).has_value());
}

TEST(RichtextTree, PositionsInsideACharacterAreErrors) {
  RichtextTree tree = tree_of("a\U0001F600b");  // bytes 1+4+1, UTF-16 units 1+2+1
  struct Case {
    std::uint64_t pos;
    PosType measure;
    std::optional<std::uint64_t> entity;
  };
  // Byte offset 3 falls inside the four-byte character, and UTF-16 offset 2 between its two units.
  // Offsets on a border map to the count of characters before them, so byte 5 is entity 2.
  const Case cases[] = {
      {1, PosType::Bytes, 1}, {3, PosType::Bytes, std::nullopt}, {5, PosType::Bytes, 2}, {6, PosType::Bytes, 3},
      {2, PosType::Utf16, std::nullopt}, {3, PosType::Utf16, 2}, {4, PosType::Utf16, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.pos << " " << static_cast<int>(c.measure));
    auto r = tree.index_to_entity_index(c.pos, c.measure);
    auto ev = tree.index_to_event_index(c.pos, c.measure);
    if (c.entity) {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->first, *c.entity);
      // The tree has no anchors, so the event index equals the entity index.
      EXPECT_EQ(ev, QuibResult<std::uint64_t>(*c.entity));
    } else {
      // The error carries the position as it was asked for, in its own measure, and both
      // conversions must report the same one.
      QuibError want = c.measure == PosType::Bytes ? QuibError(QuibError::UTF8InUnicodeCodePoint{c.pos})
                                                   : QuibError(QuibError::UTF16InUnicodeCodePoint{c.pos});
      EXPECT_EQ(r.error(), want);
      EXPECT_EQ(ev.error(), want);
    }
  }
}

TEST(RichtextTree, TextEntityRangesSplitAtAnchors) {
  RichtextTree tree = tree_of("abcd");
  tree.mark(2, 2, style_op("link", kExpandNone));  // "ab|<|>|cd", ids contiguous across
  auto pieces = tree.get_text_entity_ranges(1, 2, PosType::Unicode);
  ASSERT_TRUE(pieces.has_value());
  // A piece lists peer, first counter, entity start, entity end and event length. The anchors sit
  // at entities 2 and 3, so "b" is entity 1 and "c" is entity 4. Their counters 1 and 2 are
  // adjacent, but the pieces stay apart because the entities are not.
  EXPECT_EQ(*pieces, (std::vector<TextEntityPiece>{{1, 1, 1, 2, 1}, {1, 2, 4, 5, 1}}));
  // The range 3 to 8 passes the 4 characters of the text. That gives an empty list, neither an
  // error nor a shortened range.
  auto past = tree.get_text_entity_ranges(3, 5, PosType::Unicode);
  ASSERT_TRUE(past.has_value());
  EXPECT_TRUE(past->empty());
}

// A range inside one chunk takes a shorter path than one across chunks;
// both must name the ids of the characters they cover.
TEST(RichtextTree, TextEntityRangesNameTheIdsOfTheirCharacters) {
  RichtextTree tree = tree_of("abcdef");
  tree.mark(3, 3, style_op("link", kExpandNone));  // "abc|<|>|def": d is entity 5, counter 3
  struct Case {
    std::uint64_t pos, len;
    PosType measure;
    std::vector<TextEntityPiece> want;
  };
  // Both sides of the anchors are covered, so an answer that ignored the offset within the chunk
  // or the two anchor places would show. The last two rows cross the anchors: text 2 to 4 gives
  // "c" and "d" as two pieces, and entities 2 to 5 cover "c" and both anchors, of which only "c"
  // is returned.
  const std::vector<Case> cases = {
      {1, 1, PosType::Unicode, {{1, 1, 1, 2, 1}}},
      {0, 3, PosType::Unicode, {{1, 0, 0, 3, 3}}},
      {3, 1, PosType::Unicode, {{1, 3, 5, 6, 1}}},
      {4, 2, PosType::Unicode, {{1, 4, 6, 8, 2}}},
      {5, 1, PosType::Event, {{1, 5, 7, 8, 1}}},
      {6, 2, PosType::Entity, {{1, 4, 6, 8, 2}}},
      {2, 2, PosType::Unicode, {{1, 2, 2, 3, 1}, {1, 3, 5, 6, 1}}},
      {2, 3, PosType::Entity, {{1, 2, 2, 3, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.pos << "+" << c.len << " in measure " << static_cast<int>(c.measure));
    auto pieces = tree.get_text_entity_ranges(c.pos, c.len, c.measure);
    ASSERT_TRUE(pieces.has_value());
    EXPECT_EQ(*pieces, c.want);
  }
}

TEST(RichtextTree, TypingAtTheEndOfARunExtendsItsChunk) {
  AppendOnlyBytes text;
  text.reserve(64);  // one buffer: a grown buffer starts chunks of its own
  RichtextTree tree;
  for (int i = 0; i < 40; ++i) {
    std::size_t at = text.len();
    text.push_str("x");
    // Position, counter, Lamport time and buffer slice all continue the previous character, and
    // this is what allows the chunk to grow.
    tree.insert_text_at_entity_index(i, text.slice(at, at + 1), IdFull(3, i, i));
  }
  EXPECT_EQ(tree.btree().leaf_count(), 1u);
  EXPECT_EQ(layout(tree), std::string(40, 'x'));
}

// ---- Model test -------------------------------------------------------------------

// Random local edits and marks against a plain list of characters and
// anchors. Styles never expand, so text typed at a boundary goes after the
// End anchors there and before the first Start anchor; a character carries
// an op when the op's Start anchor lies before it and its End anchor after.
TEST(RichtextTree, RandomEditsAgreeWithAPlainModel) {
  const char* alphabet[] = {"a", "b", "\xC3\xA9", "\xE2\x82\xAC", "\U0001F600"};
  const char* keys[] = {"link", "comment"};
  // One entry stands for one entity, a character or an anchor, so an index into the model is an
  // entity position in the tree. For an anchor, op is an index into ops.
  struct Item {
    std::string text;  // empty for an anchor
    int op = -1;
    bool start = false;
  };
  for (unsigned seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };

    RichtextTree tree;
    AppendOnlyBytes buffer;
    std::vector<Item> model;
    std::vector<StyleOpRef> ops;
    std::size_t chars = 0;
    Lamport lamport = 0;
    std::size_t typing_at = 0;

    // The model's entity position for text typed at character `p`.
    auto model_entity = [&](std::size_t p) {
      // Passes p characters along with the anchors between them, then steps over the End anchors
      // that follow and stops at a Start or a character. In "a<b>", p = 2 first reaches index 3,
      // the End, and returns 4.
      std::size_t i = 0;
      for (std::size_t seen = 0; seen < p; ++i) {
        if (!model[i].text.empty()) ++seen;
      }
      while (i < model.size() && model[i].text.empty() && !model[i].start) ++i;
      return i;
    };

    for (int step = 0; step < 300; ++step) {
      std::size_t action = pick(10);
      if (action < 5 || chars == 0) {
        // A third of the inserts continue where the last edit was, which exercises merging and the
        // cached leaf. The minimum keeps the position within the text.
        std::size_t pos = pick(3) == 0 ? std::min(typing_at, chars) : pick(chars + 1);
        std::size_t n = 1 + pick(3);
        std::vector<Item> items;
        std::string ins;
        for (std::size_t i = 0; i < n; ++i) {
          items.push_back({alphabet[pick(5)]});
          ins += items.back().text;
        }
        std::size_t at_model = model.empty() ? 0 : model_entity(pos);
        std::uint64_t entity = to_entity(tree, pos, PosType::Unicode);
        // The tree's position is compared before the insert, so a wrong conversion is reported as
        // such and not as a later difference in content.
        ASSERT_EQ(entity, at_model) << "step " << step;
        std::size_t at = buffer.len();
        buffer.push_str(ins);
        // One Lamport time per character, used as the counter too, keeps the ids unique across
        // inserts.
        tree.insert_text_at_entity_index(entity, buffer.slice(at, buffer.len()), IdFull(1, lamport, lamport));
        lamport += n;
        model.insert(model.begin() + at_model, items.begin(), items.end());
        chars += n;
        typing_at = pos + n;
      } else if (action < 8) {
        // Half the deletes are backspaces where the typing was, where the
        // cached leaf answers instead of a descent.
        const bool backspace = pick(2) == 0 && typing_at > 0 && typing_at <= chars;
        std::size_t pos = backspace ? typing_at - 1 : pick(chars);
        std::size_t n = 1 + pick(std::min<std::size_t>(4, chars - pos));
        auto pieces = tree.get_text_entity_ranges(pos, n, PosType::Unicode);
        ASSERT_TRUE(pieces.has_value());
        // The pieces are removed from last to first, because removing an earlier one would shift
        // the entity positions of those after it.
        for (auto it = pieces->rbegin(); it != pieces->rend(); ++it) {
          tree.drain_by_entity_index(it->entity_start, it->entity_end - it->entity_start);
        }
        std::size_t seen = 0;
        // The predicate counts the characters it has passed, so it relies on visiting the items
        // once and in order. Anchors are kept even when the text between them is gone, as in the
        // tree, where just the pieces of text are drained.
        std::erase_if(model, [&](const Item& item) {
          if (item.text.empty()) return false;
          std::size_t i = seen++;
          return i >= pos && i < pos + n;
        });
        chars -= n;
        typing_at = pos;
      } else {
        std::size_t a = pick(chars);
        // The end is after the start and at most the text length: with 5 characters and a = 2, b
        // is 3, 4 or 5.
        std::size_t b = a + 1 + pick(chars - a);
        QuibValue value = pick(4) == 0 ? QuibValue::null() : QuibValue::from_i64(static_cast<std::int64_t>(ops.size()));
        StyleOpRef o = style_op(keys[pick(2)], kExpandNone, lamport, 1 + pick(2), value);
        lamport += 2;
        auto range = tree.get_entity_range_and_styles(a, b, PosType::Unicode);
        ASSERT_TRUE(range.has_value());
        std::size_t s = model_entity(a), t = model_entity(b);
        ASSERT_EQ(range->start, s);
        ASSERT_EQ(range->end, t);
        tree.mark(range->start, range->end, o);
        int id = static_cast<int>(ops.size());
        // The End goes in first. Inserting the Start at s, which is not after t, would otherwise
        // move the place meant for the End by one.
        model.insert(model.begin() + t, Item{"", id, false});
        model.insert(model.begin() + s, Item{"", id, true});
        ops.push_back(o);
      }

      // The same elements in the same order.
      std::vector<std::string> got, want;
      auto elems = tree.elements();
      // Chunks are cut into single characters, so the comparison does not depend on how the tree
      // has merged or split its text.
      while (const RichtextStateChunk* e = elems.next()) {
        if (const TextChunk* t = e->as_text()) {
          for (std::size_t i = 0; i < t->unicode_len(); ++i) {
            std::size_t b = byte_offset_of_char(t->as_str(), i);
            got.emplace_back(t->as_str().substr(b, byte_offset_of_char(t->as_str(), i + 1) - b));
          }
        } else {
          // The op is found by pointer, which also shows that the anchor still refers to the very
          // op it was marked with.
          auto found = std::find(ops.begin(), ops.end(), e->as_style()->style);
          got.push_back(fmt::format("{}{}", e->as_style()->anchor_type == AnchorType::Start ? '<' : '>',
                                    found - ops.begin()));
        }
      }
      for (const Item& item : model) {
        want.push_back(item.text.empty() ? fmt::format("{}{}", item.start ? '<' : '>', item.op) : item.text);
      }
      ASSERT_EQ(got, want) << "step " << step;
      ASSERT_EQ(tree.len(PosType::Unicode), chars);
      // Typing merges into the cached leaf by a path of its own: the caches
      // above it must be what a recomputation gives.
      BTreeCheckOptions loose;
      // Nodes with few children are accepted here, so the check is about the cached values and
      // structure and not about how full the nodes are.
      loose.min_children = 1;
      if (auto broken = check_btree(tree.btree(), loose)) FAIL() << "step " << step << ": " << *broken;

      // Every character with the winning value of each key covering it.
      std::vector<std::map<std::string, QuibValue>> styles;
      auto it = tree.iter();
      while (auto item = it.next()) {
        std::map<std::string, QuibValue> attrs;
        for (const auto& [k, v] : item->attributes) attrs.emplace(std::string(k.as_str()), v.value);
        // The run's attributes are repeated for each character, giving one entry per character to
        // hold against the model.
        for (std::size_t i = 0; i < item->text.unicode_len(); ++i) styles.push_back(attrs);
      }
      ASSERT_EQ(styles.size(), chars);
      // Holds the ops whose Start has been passed and whose End has not, while the model is read
      // from left to right.
      std::set<int> open;
      std::size_t c = 0;
      for (const Item& item : model) {
        if (item.text.empty()) {
          if (item.start) open.insert(item.op); else open.erase(item.op);
          continue;
        }
        std::map<std::string, const StyleOp*> winners;
        for (int o : open) {
          const StyleOp*& w = winners[std::string(ops[o]->key.as_str())];
          // For each key the op that ranks highest in style_op_order wins, whatever the order in
          // which the ops were opened.
          if (!w || style_op_order(*w, *ops[o]) < 0) w = ops[o].get();
        }
        std::map<std::string, QuibValue> expect;
        // A winning null is kept as a value, so the tree's iterator must report the key with null
        // instead of dropping it.
        for (const auto& [k, w] : winners) expect.emplace(k, w->value);
        ASSERT_EQ(styles[c], expect) << "step " << step << " char " << c;
        ++c;
      }
    }
  }
}

}  // namespace
}  // namespace quib
