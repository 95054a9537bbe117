// Composition of delta ropes: the law apply(compose(a, b), x) ==
// apply(b, apply(a, x)) against the plain model, and the item layouts of the
// cases that show each path of the replace step.
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/shared_arena/shared_arena.h"
#include "engine/delta/list_delta.h"
#include "engine/delta/text_delta.h"
#include "tests/engine/delta/delta_model.h"

namespace quib {
namespace {

using delta_model::Seq;

// Cuts the text into one string per UTF-8 character, stepping by the length that each lead byte
// announces. The model's apply expects as many names as the value's length, so the unit here has
// to be the character and not the byte.
std::vector<std::string> text_tokens(const StringSlice& s) {
  std::vector<std::string> out;
  std::string_view text = s.as_str();
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n = utf8_char_len(static_cast<std::uint8_t>(text[i]));
    out.emplace_back(text.substr(i, n));
    i += n;
  }
  return out;
}

// Names each list item by its debug text, so two items count as equal in the model when they print
// alike. ListSource hands out rising integers, which keeps the names of inserted items distinct.
std::vector<std::string> list_tokens(const ListDeltaValues& v) {
  std::vector<std::string> out;
  for (const ValueOrHandler& x : v) out.push_back(debug_string(x));
  return out;
}

// ---- Random ropes ------------------------------------------------------------------

// Text values made of characters that never repeat (1 to 4 bytes each), so
// that the model tells every inserted character apart. Views are taken from
// one growing buffer in order, so consecutive views touch and join.
class TextSource {
 public:
  // Keeps a reference to the caller's generator, which must outlive the source. Value draws and
  // the step draws of random_rope then come from one stream.
  explicit TextSource(std::mt19937& rng) : rng_(rng) {}

  // Returns 1 to 5 new characters in one of three storage forms: a view of the shared pool, a
  // buffer with spare capacity, or a slice built straight from the string.
  StringSlice value() {
    std::size_t chars = 1 + rng_() % 5;
    std::string text;
    for (std::size_t i = 0; i < chars; ++i) text += next_char();
    switch (rng_() % 3) {
      case 0: {
        // The start has to be read before the push, so that the slice covers just the bytes added
        // now.
        std::size_t start = pool_.len();
        pool_.push_str(text);
        return StringSlice::from_bytes(pool_.slice(start, pool_.len()));
      }
      case 1: {
        StringSlice roomy = StringSlice::with_capacity(32);
        // The insert has to fit: five characters of at most four bytes are 20 bytes, within the
        // capacity of 32.
        EXPECT_TRUE(roomy.try_insert(0, StringSlice(text)));
        return roomy;
      }
      default:
        return StringSlice(text);
    }
  }

  // Half of the draws give an empty map. The key "bold" occurs both with an integer and with true,
  // so composing two ropes also meets one key with differing values.
  TextMeta attr() {
    TextMeta meta;
    switch (rng_() % 6) {
      case 0:
        meta.map.emplace("bold", QuibValue::from_i64(static_cast<std::int64_t>(rng_() % 3)));
        break;
      case 1:
        meta.map.emplace("link", QuibValue::null());
        break;
      case 2:
        meta.map.emplace("bold", QuibValue::from_bool(true));
        meta.map.emplace("code", QuibValue::from_i64(1));
        break;
      default:
        break;
    }
    return meta;
  }

 private:
  // Encodes the next code point by hand. Counter 0 gives 0x100 as C4 80, 1 gives 0x801 as E0 A0
  // 81, and 2 gives 0x10002 as F0 90 80 82. The three-byte range ends at 0xC7FF, below the
  // surrogates, and the four-byte range ends at 0xFFFFF, so the results are valid UTF-8.
  std::string next_char() {
    std::uint32_t i = next_++;
    // Two-, three- and four-byte characters in turn; none repeats within a
    // round.
    std::uint32_t cp = i % 3 == 0 ? 0x100 + i % 0x700 : i % 3 == 1 ? 0x800 + i % 0xC000 : 0x10000 + i % 0xF0000;
    std::string out;
    if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return out;
  }

  std::mt19937& rng_;
  AppendOnlyBytes pool_;
  // Runs on across ropes and rounds, so b's inserted text differs from a's within a round.
  std::uint32_t next_ = 0;
};

class ListSource {
 public:
  explicit ListSource(std::mt19937& rng) : rng_(rng) {}

  ListDeltaValues value() {
    ListDeltaValues v;
    std::size_t n = 1 + rng_() % 8;
    for (std::size_t i = 0; i < n; ++i) v.push(ValueOrHandler(QuibValue::from_i64(next_++)));
    return v;
  }
  // Sets from_move on about one item in four.
  ListDeltaMeta attr() { return ListDeltaMeta{rng_() % 4 == 0}; }

 private:
  std::mt19937& rng_;
  std::int64_t next_ = 0;
};

// A random rope that reads at most `old_len` old items, built by the rope's
// own appends or from a list of items.
template <class V, class A, class Source>
DeltaRope<V, A> random_rope(std::mt19937& rng, Source& src, std::uint64_t old_len) {
  using Item = DeltaItem<V, A>;
  DeltaRope<V, A> rope;
  std::vector<Item> items;
  const bool by_items = rng() % 4 == 0;
  // Old items not yet read. Each retain, delete or replace subtracts its share, which keeps the
  // rope within old_len and lets the model's apply succeed.
  std::uint64_t left = old_len;
  // Zero steps are possible and give an empty rope.
  const std::size_t steps = rng() % 9;
  for (std::size_t s = 0; s < steps; ++s) {
    switch (rng() % 4) {
      case 0: {
        // The length may be 0. The append path passes that on to push_retain, while the item list
        // leaves it out.
        std::uint64_t n = left == 0 ? 0 : rng() % (std::min<std::uint64_t>(left, 6) + 1);
        left -= n;
        A attr = src.attr();
        if (by_items) {
          if (n > 0) items.push_back(Item::retain(n, attr));
        } else {
          rope.push_retain(n, attr);
        }
        break;
      }
      case 1:
        if (by_items) {
          items.push_back(Item::insert(src.value(), src.attr()));
        } else {
          rope.push_insert(src.value(), src.attr());
        }
        break;
      case 2: {
        // Leaves the switch, not the loop: with nothing left to delete, this step adds nothing.
        if (left == 0) break;
        std::uint64_t n = 1 + rng() % std::min<std::uint64_t>(left, 4);
        left -= n;
        if (by_items) {
          items.push_back(Item::delete_(n));
        } else {
          rope.push_delete(n);
        }
        break;
      }
      default: {
        // With n at 0 this is a plain insert. The item is still not empty, because both sources
        // return at least one element.
        std::uint64_t n = left == 0 ? 0 : rng() % (std::min<std::uint64_t>(left, 3) + 1);
        left -= n;
        Item item = Item::replace(src.value(), src.attr(), n);
        if (by_items) {
          items.push_back(std::move(item));
        } else {
          rope.push(std::move(item));
        }
        break;
      }
    }
  }
  if (by_items) return DeltaRope<V, A>::from_items(std::move(items));
  return rope;
}

// Builds a over n old tokens, then b over a's result, and compares applying both in turn with
// applying their composition once. It returns void because the ASSERT macros leave the function
// with a bare return.
template <class V, class A, class Source, class TokensOf>
void check_composition_law(std::uint32_t seed, int rounds, TokensOf tokens_of) {
  std::mt19937 rng(seed);
  Source src(rng);
  for (int round = 0; round < rounds; ++round) {
    const std::uint64_t n = rng() % 20;
    const Seq<A> x = delta_model::old_seq<A>(n);
    DeltaRope<V, A> a = random_rope<V, A>(rng, src, n);
    std::optional<Seq<A>> y = delta_model::apply(a, x, tokens_of);
    ASSERT_TRUE(y) << debug_string(a);
    // b is bounded by the length of y, not n, since it reads what a produces, including the old
    // tail that a leaves unread.
    DeltaRope<V, A> b = random_rope<V, A>(rng, src, y->size());
    const std::optional<Seq<A>> z = delta_model::apply(b, *y, tokens_of);
    ASSERT_TRUE(z) << debug_string(b);

    const DeltaRope<V, A> b_before = b;
    // compose works in place, so it runs on a copy and a stays available for the failure message.
    DeltaRope<V, A> composed = a;
    composed.compose(b);
    // The structure is checked first, so that a broken tree is reported before its items are
    // compared.
    ASSERT_TRUE(delta_model::well_formed(composed)) << "round " << round;
    EXPECT_EQ(b, b_before) << "composition changed its second operand";
    std::optional<Seq<A>> got = delta_model::apply(composed, x, tokens_of);
    ASSERT_TRUE(got) << "round " << round << ": the composition reads past the old sequence: " << debug_string(composed);
    ASSERT_EQ(*got, *z) << "round " << round << "\n a = " << debug_string(a) << "\n b = " << debug_string(b)
                        << "\n a.b = " << debug_string(composed);
  }
}

TEST(DeltaCompose, LawOnRandomTextDeltas) {
  check_composition_law<StringSlice, TextMeta, TextSource>(29, 3000, text_tokens);
}

TEST(DeltaCompose, LawOnRandomListDeltas) {
  check_composition_law<ListDeltaValues, ListDeltaMeta, ListSource>(31, 3000, list_tokens);
}

// ---- Layouts ---------------------------------------------------------------------

// Text values on buffers of their own, so that no two of them join and the
// layouts below are the ones without joins.
StringSlice view(std::string_view text) { return StringSlice::from_bytes(BytesSlice::from_str(text)); }
TextMeta meta(std::string key, QuibValue v) {
  TextMeta m;
  m.map.emplace(std::move(key), std::move(v));
  return m;
}

using TI = TextDeltaItem;
TI retain(std::uint64_t n, TextMeta m = {}) { return TI::retain(n, std::move(m)); }
// A replace writes its value and then skips del old items: ins("xy", 1) puts out x and y and drops
// one old item. With del at 0 it is a plain insert.
TI ins(std::string_view text, std::uint64_t del = 0) { return TI::replace(view(text), {}, del); }
TI del(std::uint64_t n) { return TI::delete_(n); }

TEST(DeltaCompose, ReplaceStepLayouts) {
  const TextMeta bold = meta("bold", QuibValue::from_bool(true));
  struct Case {
    const char* what;
    std::vector<TI> a, b, want;
  };
  // Positions in b count a's output. In the delete across an insert and a retain, a yields a, b
  // and three old items; b keeps the first and deletes four. The inserted b just vanishes, while
  // the three old items must be recorded, which gives ins("a"), del(3).
  const std::vector<Case> cases = {
      {"onto an empty rope: a copy of b", {}, {retain(2), ins("xy", 1)}, {retain(2), ins("xy", 1)}},
      {"a middle inserted item vanishes without deleting old items",
       {ins("abc")},
       {retain(1), del(1)},
       {ins("a"), ins("c")}},
      {"a replace inside a retain", {retain(5)}, {retain(3), ins("x", 2)}, {retain(3), ins("x", 2)}},
      {"a delete across an insert and a retain: kept old items become deletes",
       {ins("ab"), retain(3)},
       {retain(1), del(4)},
       {ins("a"), del(3)}},
      {"an item of b starting at the end of a is appended", {retain(2)}, {retain(2), del(3)}, {retain(2), del(3)}},
      {"a retain with attributes past the end extends a, then styles it", {retain(2)}, {retain(5, bold)},
       {retain(5, bold)}},
      {"a retain with the empty map changes nothing", {ins("ab"), retain(2)}, {retain(4)}, {ins("ab"), retain(2)}},
      {"a retain with attributes styles inserted and kept runs alike",
       {ins("ab"), retain(2)},
       {retain(1), retain(2, bold)},
       {ins("a"), TI::replace(view("b"), bold, 0), retain(1, bold), retain(1)}},
      {"a replace reaching past the end of an insert deletes old items after it",
       {ins("abc")},
       {retain(1), ins("x", 4)},
       {ins("a"), ins("x"), del(2)}},
      {"an emptied item leaves the tree", {ins("ab"), retain(3)}, {del(2)}, {retain(3)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TextDelta a = TextDelta::from_items(c.a);
    const TextDelta b = TextDelta::from_items(c.b);
    // Eight old tokens are more than any case reads, so the model's results can be dereferenced
    // unchecked.
    const auto x = delta_model::old_seq<TextMeta>(8);
    // Has to be computed before compose, which overwrites a.
    auto want_seq = delta_model::apply(b, *delta_model::apply(a, x, text_tokens), text_tokens);
    a.compose(b);
    EXPECT_TRUE(delta_model::well_formed(a));
    // Compares the exact split into items, which the law below cannot see, since different layouts
    // can yield the same sequence.
    EXPECT_EQ(a.items(), c.want) << debug_string(a);
    EXPECT_EQ(delta_model::apply(a, x, text_tokens), want_seq);
  }
}

TEST(DeltaCompose, ReplaceAtReturnsThePositionAfterTheValue) {
  TextDelta a = TextDelta::from_items({ins("abc")});
  // Deleting 4 from position 1 uses up b and c, and the other 2 fall on old items behind the
  // insert. The result is 1 plus the value's length of 1; deletions do not count.
  EXPECT_EQ(a.replace_at(1, view("x"), {}, 4), 2u);
  EXPECT_EQ(a.items(), (std::vector<TI>{ins("a"), ins("x"), del(2)}));
  // Past the end: padded with a retain first.
  TextDelta b;
  b.push_retain(1);
  // The rope covers one position, so a retain of 2 fills the gap up to 3 and shows up joined as
  // retain(3). The return value is 3 + 2 = 5.
  EXPECT_EQ(b.replace_at(3, view("yz"), {}, 1), 5u);
  EXPECT_EQ(b.items(), (std::vector<TI>{retain(3), ins("yz", 1)}));
}

TEST(DeltaCompose, ListRetainSetsFromMoveOnCoveredItems) {
  SharedArena arena;
  const std::vector<QuibValue> values = {QuibValue::from_i64(1), QuibValue::from_i64(2)};
  ListDelta a = list_delta_from_values(values, arena);
  // The rope now covers four positions: the inserted 1 and 2, then two kept old items.
  a.push_retain(2);
  // from_move false changes nothing.
  ListDelta unchanged = a;
  unchanged.compose(ListDelta::from_items({ListDeltaItem::retain(4, ListDeltaMeta{false})}));
  EXPECT_EQ(unchanged, a);

  // Skips position 0 and marks positions 1 and 2. The range straddles the insert and the retain,
  // so both are split and four items result.
  a.compose(ListDelta::from_items({ListDeltaItem::retain(1), ListDeltaItem::retain(2, ListDeltaMeta{true})}));
  std::vector<ListDeltaItem> items = a.items();
  // An ASSERT, because the lines below index up to items[3].
  ASSERT_EQ(items.size(), 4u) << debug_string(a);
  EXPECT_FALSE(items[0].attr().from_move);
  EXPECT_TRUE(items[1].as_replace() && items[1].attr().from_move);  // the inserted 2
  EXPECT_TRUE(items[2].as_retain() && items[2].attr().from_move);   // the first kept item
  EXPECT_FALSE(items[3].attr().from_move);
}

}  // namespace
}  // namespace quib
