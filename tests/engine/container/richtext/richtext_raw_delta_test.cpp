// The raw rich-text delta: composition against the plain model, and the
// inserts and deletes the rich-text state builds it with.
#include "engine/container/richtext/richtext_raw_delta.h"

#include <memory>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/engine/delta/delta_model.h"

namespace quib {
namespace {

using RI = RichtextRawDeltaItem;

// One token per character (its op id) or style anchor (its op's Lamport
// time and end).
std::vector<std::string> chunk_tokens(const RichtextStateChunk& c) {
  std::vector<std::string> out;
  if (const TextChunk* t = c.as_text()) {
    for (std::uint32_t k = 0; k < t->unicode_len(); ++k) {
      IdFull id = t->id().inc(static_cast<std::int32_t>(k));
      out.push_back(fmt::format("{}@{}.{}.{}", t->as_str()[k], id.peer, id.counter, id.lamport));
    }
  } else {
    const auto* s = c.as_style();
    out.push_back(fmt::format("anchor{}{}", s->style->lamport, s->anchor_type == AnchorType::Start ? "<" : ">"));
  }
  return out;
}

// Text chunks cut from one buffer in order, their ids continuing one
// another (so neighbours merge), now and then from another peer; and style
// anchors.
class ChunkSource {
 public:
  explicit ChunkSource(std::mt19937& rng) : rng_(rng) {}

  RichtextStateChunk value() {
    if (rng_() % 5 == 0) {
      auto op = std::make_shared<StyleOp>();
      op->lamport = next_style_++;
      return RichtextStateChunk::style(op, rng_() % 2 ? AnchorType::Start : AnchorType::End);
    }
    std::uint32_t n = 1 + rng_() % 4;
    std::size_t start = buffer_.len();
    for (std::uint32_t i = 0; i < n; ++i) buffer_.push_str(std::string(1, static_cast<char>('a' + rng_() % 26)));
    PeerID peer = rng_() % 6 == 0 ? 2 : 1;
    IdFull id(peer, next_, static_cast<Counter>(next_));
    next_ += n;
    return RichtextStateChunk(TextChunk(buffer_.slice(start, buffer_.len()), id));
  }
  DeltaNoAttr attr() { return {}; }

 private:
  std::mt19937& rng_;
  AppendOnlyBytes buffer_;
  std::uint32_t next_ = 0;
  std::uint32_t next_style_ = 0;
};

RichtextRawDelta random_rope(std::mt19937& rng, ChunkSource& src, std::uint64_t old_len) {
  RichtextRawDelta rope;
  std::uint64_t left = old_len;
  const std::size_t steps = rng() % 9;
  for (std::size_t s = 0; s < steps; ++s) {
    switch (rng() % 5) {
      case 0: {
        std::uint64_t n = left == 0 ? 0 : rng() % (std::min<std::uint64_t>(left, 6) + 1);
        left -= n;
        rope.push_retain(n);
        break;
      }
      case 1:
        rope.push_insert(src.value());
        break;
      case 2: {
        if (left == 0) break;
        std::uint64_t n = 1 + rng() % std::min<std::uint64_t>(left, 4);
        left -= n;
        rope.push_delete(n);
        break;
      }
      case 3: {
        // The state's own edits: an insert or a delete anywhere in the new
        // sequence (a delete only of what the rope itself has, or of old
        // items it keeps).
        std::uint64_t pos = rng() % (rope.len() + 1);
        rope.insert_values(pos, src.value());
        break;
      }
      default: {
        std::uint64_t n = left == 0 ? 0 : rng() % (std::min<std::uint64_t>(left, 3) + 1);
        left -= n;
        rope.push(RI::replace(src.value(), {}, n));
        break;
      }
    }
  }
  return rope;
}

TEST(RichtextRawDelta, CompositionLawOnRandomDeltas) {
  std::mt19937 rng(37);
  ChunkSource src(rng);
  for (int round = 0; round < 3000; ++round) {
    const std::uint64_t n = rng() % 20;
    const auto x = delta_model::old_seq<DeltaNoAttr>(n);
    RichtextRawDelta a = random_rope(rng, src, n);
    auto y = delta_model::apply(a, x, chunk_tokens);
    ASSERT_TRUE(y) << debug_string(a);
    RichtextRawDelta b = random_rope(rng, src, y->size());
    auto z = delta_model::apply(b, *y, chunk_tokens);
    ASSERT_TRUE(z) << debug_string(b);
    RichtextRawDelta composed = a;
    composed.compose(b);
    ASSERT_TRUE(delta_model::well_formed(composed)) << "round " << round;
    auto got = delta_model::apply(composed, x, chunk_tokens);
    ASSERT_TRUE(got) << "round " << round << ": " << debug_string(composed);
    ASSERT_EQ(*got, *z) << "round " << round << "\n a = " << debug_string(a) << "\n b = " << debug_string(b)
                        << "\n a.b = " << debug_string(composed);
  }
}

TEST(RichtextRawDelta, DeleteWithinTheRopeAgreesWithTheModel) {
  std::mt19937 rng(41);
  ChunkSource src(rng);
  for (int round = 0; round < 2000; ++round) {
    const auto x = delta_model::old_seq<DeltaNoAttr>(30);
    RichtextRawDelta rope = random_rope(rng, src, 10);
    auto before = delta_model::apply(rope, x, chunk_tokens);
    ASSERT_TRUE(before);
    std::uint64_t pos = rng() % (rope.len() + 3);
    std::uint64_t len = 1 + rng() % 6;
    // The same delete as a rope of its own, composed through the model.
    RichtextRawDelta del;
    del.push_retain(pos);
    del.push_delete(len);
    auto want = delta_model::apply(del, *before, chunk_tokens);
    ASSERT_TRUE(want);
    rope.delete_range(pos, len);
    ASSERT_TRUE(delta_model::well_formed(rope));
    EXPECT_EQ(delta_model::apply(rope, x, chunk_tokens), want) << "round " << round << ": " << debug_string(rope);
  }
}

TEST(RichtextRawDelta, PastTheEndInsertsAndDeletesPadWithARetain) {
  AppendOnlyBytes buffer;
  buffer.push_str("abcd");
  RichtextStateChunk ab(TextChunk(buffer.slice(0, 2), IdFull(1, 0, 0)));
  RichtextStateChunk cd(TextChunk(buffer.slice(2, 4), IdFull(1, 2, 2)));

  RichtextRawDelta rope;
  rope.push_retain(1);
  rope.insert_values(4, ab);
  EXPECT_EQ(rope.items(), (std::vector<RI>{RI::retain(4), RI::insert(ab)}));

  RichtextRawDelta del;
  del.push_retain(1);
  del.delete_range(3, 2);
  std::vector<RI> items = del.items();
  ASSERT_EQ(items.size(), 2u) << debug_string(del);
  EXPECT_EQ(items[0], RI::retain(3));
  EXPECT_EQ(items[1].as_replace()->del, 2u);
  ASSERT_TRUE(items[1].as_replace()->value.as_text());
  EXPECT_TRUE(items[1].as_replace()->value.as_text()->empty());

  // A chunk that continues the one before it (or leads into the one after
  // it) joins it; a style anchor stays an item of its own.
  RichtextRawDelta joined;
  joined.insert_values(0, cd);
  joined.insert_values(0, ab);
  EXPECT_EQ(joined.item_count(), 1u);
  joined.insert_values(2, RichtextStateChunk::style(std::make_shared<StyleOp>(), AnchorType::Start));
  EXPECT_EQ(joined.item_count(), 3u);
  EXPECT_EQ(joined.len(), 5u);
}

}  // namespace
}  // namespace quib
