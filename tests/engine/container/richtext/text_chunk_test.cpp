/*
 * Checks text chunks, which are slices of a byte buffer with the id of their first character, and
 * the state chunk that wraps either such a text or a style anchor. Slicing, splitting and deleting
 * count in Unicode characters, while the byte and UTF-16 lengths must follow, which is why much of
 * the data mixes one-byte and four-byte characters. A part cut off later in the text gets an id
 * moved forward by the characters before it, and that is what lets two halves merge again. The
 * closing tests cover conversion between units and the checks that stop the process.
 */
#include "engine/container/richtext/text_chunk.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "engine/container/richtext/richtext_state_chunk.h"

namespace quib {
namespace {

// "a", U+1F600 (4 bytes, 2 UTF-16 units), "b".
const std::string kSmiley = "a\xF0\x9F\x98\x80"
                            "b";
// The order is peer, Lamport, counter. The last two differ so that mixing them up would show.
const IdFull kId(7, 100, 10);

// Appends the text and slices just those bytes, so chunks from successive calls on one buffer lie
// next to each other, as merging requires.
TextChunk chunk_of(AppendOnlyBytes& buffer, std::string_view text, IdFull id) {
  std::size_t start = buffer.len();
  buffer.push_str(text);
  return TextChunk(buffer.slice(start, buffer.len()), id);
}

TEST(TextChunk, LengthsAndSplit) {
  AppendOnlyBytes buffer;
  TextChunk left = chunk_of(buffer, kSmiley, kId);
  EXPECT_EQ(left.byte_len(), 6u);
  EXPECT_EQ(left.unicode_len(), 3u);
  EXPECT_EQ(left.utf16_len(), 4u);

  // The cut is after two characters, which is byte 1 + 4 = 5 and UTF-16 unit 1 + 2 = 3. The right
  // half's Lamport and counter both move on by 2, from 100 and 10 to 102 and 12.
  TextChunk right = left.split(2);
  EXPECT_EQ(left.byte_len(), 5u);
  EXPECT_EQ(left.unicode_len(), 2u);
  EXPECT_EQ(left.utf16_len(), 3u);
  EXPECT_EQ(left.id(), kId);
  EXPECT_EQ(right.as_str(), "b");
  EXPECT_EQ(right.unicode_len(), 1u);
  EXPECT_EQ(right.utf16_len(), 1u);
  EXPECT_EQ(right.id(), IdFull(7, 102, 12));
  EXPECT_EQ(debug_string(right), "TextChunk { text: \"b\", unicode_len: 1, utf16_len: 1, id: " + debug_string(right.id()) + " }");

  // The two halves continue each other and merge back either way.
  ASSERT_TRUE(left.can_merge(right));
  TextChunk whole = left;
  whole.merge_right(right);
  // The expected chunk is appended afresh and lies further on in the buffer, so equality does not
  // depend on where the bytes are.
  EXPECT_EQ(whole, chunk_of(buffer, kSmiley, kId));
  // The merge above changed only the copy, so left is still the first half here. Merging to the
  // left must also take over its id, as the text now starts there.
  right.merge_left(left);
  EXPECT_EQ(right.id(), kId);
  EXPECT_EQ(right.as_str(), kSmiley);
  EXPECT_EQ(right.utf16_len(), 4u);
}

TEST(TextChunk, Slice) {
  AppendOnlyBytes buffer;
  TextChunk c = chunk_of(buffer, kSmiley, kId);
  TextChunk mid = c.slice(1, 3);
  EXPECT_EQ(mid.as_str(), "\xF0\x9F\x98\x80"
                          "b");
  EXPECT_EQ(mid.unicode_len(), 2u);
  EXPECT_EQ(mid.utf16_len(), 3u);
  EXPECT_EQ(mid.id(), IdFull(7, 101, 11));
  // A slice refers to the same buffer instead of copying the text.
  EXPECT_TRUE(mid.bytes().same_buffer(c.bytes()));
}

TEST(TextChunk, DeleteRange) {
  AppendOnlyBytes buffer;
  struct Case {
    std::uint32_t start, len;
    std::string kept;
    IdFull kept_id;
    std::optional<std::string> right;
    IdFull right_id;
  };
  // Deleting in the middle keeps the front in place and returns the rest, with its id moved on by
  // start + len: 1 + 1 gives 102 and 12. Deleting a prefix returns nothing and moves the chunk's
  // own id. In the first row kept_id is a filler, since the id of an emptied chunk is not
  // compared.
  const Case cases[] = {
      {0, 3, "", IdFull(~0ull, 0, 0), std::nullopt, {}},
      {1, 1, "a", kId, "c", IdFull(7, 102, 12)},
      {0, 1, "bc", IdFull(7, 101, 11), std::nullopt, {}},
      {1, 2, "a", kId, std::nullopt, {}},
  };
  for (const Case& c : cases) {
    TextChunk chunk = chunk_of(buffer, "abc", kId);
    std::optional<TextChunk> right = chunk.delete_range(c.start, c.len);
    EXPECT_EQ(chunk.as_str(), c.kept) << c.start << "+" << c.len;
    // The byte size can stand for both counts because "abc" is ASCII.
    EXPECT_EQ(chunk.unicode_len(), c.kept.size());
    EXPECT_EQ(chunk.utf16_len(), c.kept.size());
    if (c.kept.empty()) {
      // A chunk with nothing left lets go of the buffer it was cut from.
      EXPECT_FALSE(chunk.bytes().same_buffer(buffer.slice(0, 0)));
    } else {
      EXPECT_EQ(chunk.id(), c.kept_id);
    }
    ASSERT_EQ(right.has_value(), c.right.has_value()) << c.start << "+" << c.len;
    if (right) {
      EXPECT_EQ(right->as_str(), *c.right);
      EXPECT_EQ(right->id(), c.right_id);
    }
  }
  // UTF-16 units of the removed characters leave the count.
  TextChunk chunk = chunk_of(buffer, kSmiley, kId);
  std::optional<TextChunk> right = chunk.delete_range(1, 1);
  // Of the 4 units, the removed character takes 2, leaving 1 on either side.
  EXPECT_EQ(chunk.utf16_len(), 1u);
  ASSERT_TRUE(right);
  EXPECT_EQ(right->utf16_len(), 1u);
}

TEST(TextChunk, MergeNeedsOneBufferAndContiguousOps) {
  AppendOnlyBytes buffer;
  TextChunk a = chunk_of(buffer, "ab", kId);
  struct Case {
    const char* what;
    TextChunk next;
    bool merges;
  };
  AppendOnlyBytes other;
  // The rows build on each other: the first appends "c" at byte 2, and the next three slice that
  // same byte again, so that only the id differs. The chunk "ab" uses counters 10 and 11, so 12
  // with Lamport 102 is the one id that continues it.
  const Case cases[] = {
      {"continues", chunk_of(buffer, "c", IdFull(7, 102, 12)), true},
      {"other peer", TextChunk(buffer.slice(2, 3), IdFull(8, 102, 12)), false},
      {"counter gap", TextChunk(buffer.slice(2, 3), IdFull(7, 102, 13)), false},
      {"lamport gap", TextChunk(buffer.slice(2, 3), IdFull(7, 103, 12)), false},
      {"other buffer", chunk_of(other, "c", IdFull(7, 102, 12)), false},
  };
  for (const Case& c : cases) EXPECT_EQ(a.can_merge(c.next), c.merges) << c.what;
  RichtextStateChunk anchor = RichtextStateChunk::style(std::make_shared<StyleOp>(), AnchorType::Start);
  EXPECT_FALSE(RichtextStateChunk(a).can_merge(anchor));
  // An anchor does not merge even with itself.
  EXPECT_FALSE(anchor.can_merge(anchor));
}

TEST(TextChunk, CheckedConstructorRefusesInvalidUtf8) {
  // The byte C3 opens a two-byte sequence that never ends. Here that comes back as an error value,
  // whereas the plain constructor stops the process on bad UTF-8.
  auto bad = TextChunk::try_from_bytes(BytesSlice::from_str("ab\xC3"), kId);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().is<QuibError::DecodeError>());
  auto good = TextChunk::try_from_bytes(BytesSlice::from_str(kSmiley), kId);
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ(good->utf16_len(), 4u);
}

TEST(RichtextStateChunk, OffsetConversions) {
  RichtextStateChunk text(TextChunk(BytesSlice::from_str(kSmiley), kId));
  RichtextStateChunk anchor = RichtextStateChunk::style(std::make_shared<StyleOp>(), AnchorType::End);
  struct Convert {
    const RichtextStateChunk* chunk;
    PosType measure;
    std::uint32_t offset;
    std::uint32_t want;
  };
  // Two characters of the text are 5 bytes or 3 UTF-16 units, and Event counts them as 2. An
  // anchor has width 1 in entities but 0 in events and bytes.
  const Convert converts[] = {
      {&text, PosType::Bytes, 2, 5},  {&text, PosType::Bytes, 3, 6},   {&text, PosType::Utf16, 2, 3},
      {&text, PosType::Event, 2, 2},  {&text, PosType::Entity, 3, 3},  {&anchor, PosType::Entity, 1, 1},
      {&anchor, PosType::Event, 1, 0}, {&anchor, PosType::Bytes, 1, 0}, {&anchor, PosType::Unicode, 1, 1},
  };
  for (const Convert& c : converts) {
    EXPECT_EQ(c.chunk->convert_unicode_offset(c.measure, c.offset), c.want)
        << debug_string(c.measure) << " " << c.offset << " of " << c.chunk->rle_len();
  }

  struct Reverse {
    const RichtextStateChunk* chunk;
    PosType measure;
    std::uint32_t offset;
    std::pair<bool, std::uint32_t> want;
  };
  // The flag tells whether the offset was matched exactly; UTF-16 offset 2 falls inside the
  // surrogate pair and byte 3 inside the four-byte character. The number beside a false flag
  // follows no common rule: 9 units come back as 9, but 8 bytes as 3. Check the flag before using
  // it as a character offset.
  const Reverse reverses[] = {
      {&text, PosType::Utf16, 3, {true, 2}},   {&text, PosType::Utf16, 2, {false, 2}},
      {&text, PosType::Utf16, 9, {false, 9}},  {&text, PosType::Bytes, 5, {true, 2}},
      {&text, PosType::Bytes, 3, {false, 3}},  {&text, PosType::Bytes, 6, {true, 3}},
      {&text, PosType::Bytes, 8, {false, 3}},  {&text, PosType::Event, 3, {false, 3}},
      {&text, PosType::Entity, 3, {true, 3}},  {&anchor, PosType::Entity, 1, {true, 1}},
      {&anchor, PosType::Entity, 2, {false, 2}}, {&anchor, PosType::Utf16, 1, {false, 0}},
      {&anchor, PosType::Bytes, 0, {true, 0}},
  };
  for (const Reverse& r : reverses) {
    EXPECT_EQ(r.chunk->offset_to_unicode(r.measure, r.offset), r.want)
        << debug_string(r.measure) << " " << r.offset << " of " << r.chunk->rle_len();
  }

  EXPECT_EQ(PosCache::of(text), (PosCache{3, 6, 4, 3}));
  // An anchor takes up one entity position and adds nothing to the text lengths.
  EXPECT_EQ(PosCache::of(anchor), (PosCache{0, 0, 0, 1}));
  EXPECT_EQ(debug_string(PosCache{3, 5, 3, 3}), "PosCache { unicode_len: 3, bytes: 5, utf16_len: 3, entity_len: 3 }");
}

TEST(TextChunkDeathTest, BrokenInvariantsStop) {
  EXPECT_DEATH(TextChunk(BytesSlice::from_str("\xFF"), kId), "not UTF-8");
  // The death checks run their statement in a child process, so this chunk is unchanged from one
  // check to the next.
  TextChunk c(BytesSlice::from_str("ab"), kId);
  EXPECT_DEATH(c.slice(1, 1), "range.start < range.end");
  EXPECT_DEATH(TextChunk().slice(0, 1), "started");
  EXPECT_DEATH(c.split(3), "beyond a chunk");
  RichtextStateChunk anchor = RichtextStateChunk::style(std::make_shared<StyleOp>(), AnchorType::Start);
  EXPECT_DEATH(anchor.split(0), "style anchor");
  // The id continues "ab" exactly, but the bytes come from a separate buffer, so the merge is
  // refused.
  TextChunk other(BytesSlice::from_str("c"), IdFull(7, 102, 12));
  EXPECT_DEATH(c.merge_right(other), "MergeFailed");
}

}  // namespace
}  // namespace quib
