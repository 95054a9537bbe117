/*
 * Drives a rich-text state through raw diffs, local ops and snapshots, and compares what a reader
 * sees afterwards, printed as styled segments. Diffs are applied both with and without conversion
 * to an event, and an encoded snapshot is split into its text value and its state section before
 * it is decoded again. Positions in diffs and ops count entities, where a style anchor takes one
 * place just like a character, while events and segments count text alone. A decoded state stays
 * unloaded until it is read, so checks on its loaded flag come before the call that prints its
 * segments.
 */
#include "engine/container/richtext/richtext_state.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "engine/common/string_slice.h"
#include "engine/encoding/richtext_record.h"
#include "tests/engine/common/hex_bytes.h"

namespace quib {
namespace {

using testing::hex;
using testing::to_hex;

// This byte is written unchanged into a snapshot's style row, so the expected rows and the
// hand-built ones below repeat 0x84.
constexpr TextStyleInfo kBoldInfo{0x84};

// The counter is taken from the Lamport time, so two ops with different times also differ in id.
// The default peer 2 keeps the op's id apart from the text of state_of, which belongs to peer 1.
StyleOpRef bold_op(Lamport lamport = 10, PeerID peer = 2, QuibValue value = QuibValue::from_bool(true)) {
  return std::make_shared<const StyleOp>(
      StyleOp{lamport, peer, static_cast<Counter>(lamport), InternalString("bold"), std::move(value), kBoldInfo});
}

// Inserts the text as one op by peer 1, with counters from 0, so character k has counter k. The
// op's length is in Unicode characters, not bytes. Empty text applies no op at all, which leaves a
// state as it was constructed.
RichtextState state_of(std::string_view text) {
  RichtextState s(ContainerIdx(), nullptr);
  if (!text.empty()) {
    auto n = static_cast<std::uint32_t>(unicode_len_of(text));
    s.apply_local_op(ListOpContent::InsertText{BytesSlice::from_str(text), 0, n, 0}, IdFull(1, 0, 0));
  }
  return s;
}

RichtextStateChunk text_chunk(std::string_view text, IdFull id) { return TextChunk(BytesSlice::from_str(text), id); }
RichtextStateChunk start_of(StyleOpRef op) { return RichtextStateChunk::style(std::move(op), AnchorType::Start); }
RichtextStateChunk end_of(StyleOpRef op) { return RichtextStateChunk::style(std::move(op), AnchorType::End); }

// A key listed twice would keep its first value, because emplace does not overwrite.
TextMeta meta(std::initializer_list<std::pair<const char*, QuibValue>> entries) {
  TextMeta m;
  for (const auto& [k, v] : entries) m.map.emplace(k, v);
  return m;
}

// Prints one bracket per segment of get_delta, such as "[a][bc bold=Bool(true)]". Reading the
// delta loads a state that was just decoded, which is why the parameter is not const and why the
// call must come after a check that the state is still unloaded.
std::string segments(RichtextState& s) {
  std::string out;
  for (const auto& [text, attrs] : s.get_delta()) {
    out += "[" + text;
    if (attrs) {
      for (const auto& [k, v] : attrs->map) out += " " + k + "=" + debug_string(v);
    }
    out += "]";
  }
  return out;
}

// ---- Events ----------------------------------------------------------------------

TEST(RichtextState, DiffsBecomeTextEvents) {
  // The same op object is used for marking the tree and for the anchors inside the diffs, so a
  // Start and its End refer to one style.
  StyleOpRef bold = bold_op();
  struct Case {
    const char* name;
    std::string text;            // the state before the diff
    bool bold_bc = false;        // with bold over "bc" first
    RichtextRawDelta diff;
    TextDelta event;
    std::string after;
  };
  // Builds a diff from a list of steps. The fold over the comma operator runs them from left to
  // right, so the argument order is the order of the items in the diff.
  auto raw = [](auto&&... steps) {
    RichtextRawDelta d;
    (steps(d), ...);
    return d;
  };
  auto retain = [](std::uint64_t n) { return [n](RichtextRawDelta& d) { d.push_retain(n); }; };
  auto ins = [](RichtextStateChunk c) { return [c](RichtextRawDelta& d) { d.push_insert(c); }; };
  auto del = [](std::uint64_t n) { return [n](RichtextRawDelta& d) { d.push_delete(n); }; };

  std::vector<Case> cases;
  {
    TextDelta e;
    e.push_insert(StringSlice(std::string("xy")));
    cases.push_back({"two characters into an empty text", "", false, raw(ins(text_chunk("xy", IdFull(3, 0, 0)))),
                     std::move(e), "[xy]"});
  }
  {
    TextDelta e;
    e.push_retain(1);
    // The two inserted anchors have no length in the event. What is left of them is the bold
    // attribute on the three characters they enclose.
    e.push_retain(3, meta({{"bold", QuibValue::from_bool(true)}}));
    cases.push_back({"a new style over three characters", "abcd", false,
                     raw(retain(1), ins(start_of(bold)), retain(3), ins(end_of(bold))), std::move(e),
                     "[a][bcd bold=Bool(true)]"});
  }
  {
    // "a<bc>d": removing the End anchor at entity 4 takes bold off "bc".
    TextDelta e;
    e.push_retain(1);
    // A null value in a retain's attributes is how the event says that the key was taken off this
    // text.
    e.push_retain(2, meta({{"bold", QuibValue::null()}}));
    cases.push_back({"an End anchor removed", "abcd", true, raw(retain(4), del(1)), std::move(e), "[abcd]"});
  }
  {
    TextDelta e;
    // The raw diff retains 3 entities, "a", the Start anchor and "b", which is 2 characters in the
    // event. The inserted chunk carries no style of its own and takes bold from the anchors around
    // it.
    e.push_retain(2);
    e.push_insert(StringSlice(std::string("z")), meta({{"bold", QuibValue::from_bool(true)}}));
    cases.push_back({"text typed inside a style", "abcd", true, raw(retain(3), ins(text_chunk("z", IdFull(3, 0, 0)))),
                     std::move(e), "[a][bzc bold=Bool(true)][d]"});
  }
  {
    TextDelta e;
    e.push_retain(1);
    e.push_delete(2);
    cases.push_back({"text deleted", "abcd", false, raw(retain(1), del(2)), std::move(e), "[ad]"});
  }

  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both ways of applying the diff run on a fresh state and must end in the same segments; the
    // first of them also has to yield the expected event.
    for (bool convert : {true, false}) {
      RichtextState s = state_of(c.text);
      // Entities 1 to 3 of "abcd" are "bc", giving "a<bc>d". The mark goes straight to the tree,
      // so the version is read after it and the later comparison measures the diff alone.
      if (c.bold_bc) s.tree().mark(1, 3, bold);
      std::uint64_t version = s.version();
      if (convert) {
        auto event = s.apply_diff_and_convert(c.diff);
        ASSERT_TRUE(event.has_value());
        EXPECT_EQ(*event, c.event) << debug_string(*event);
      } else {
        ASSERT_TRUE(s.apply_diff(c.diff).has_value());
      }
      EXPECT_GT(s.version(), version);
      EXPECT_EQ(segments(s), c.after);
    }
  }
}

TEST(RichtextState, ADiffThatDoesNotFitLeavesTheStateUntouched) {
  StyleOpRef bold = bold_op();
  StyleOpRef other = bold_op(20, 5);
  struct Case {
    const char* name;
    std::vector<RichtextRawDeltaItem> items;
  };
  // The positions refer to "a<bc>d", with its Start at entity 1 and its End at 4. Retaining 5
  // leaves one entity, too few for a delete of 2, and retaining 7 passes the length of 6. An End
  // inserted at 1 lands before the Start. The last case begins with a valid insert, so its error
  // shows that work already accepted is not left behind.
  const Case cases[] = {
      {"a delete past the end", {RichtextRawDeltaItem::retain(5), RichtextRawDeltaItem::delete_(2)}},
      {"an insert past the end",
       {RichtextRawDeltaItem::retain(7), RichtextRawDeltaItem::insert(text_chunk("x", IdFull(3, 0, 0)))}},
      {"an End anchor without its Start", {RichtextRawDeltaItem::retain(1), RichtextRawDeltaItem::insert(end_of(other))}},
      {"an End anchor before its Start", {RichtextRawDeltaItem::retain(1), RichtextRawDeltaItem::insert(end_of(bold))}},
      {"an End anchor whose Start the same diff removed",
       {RichtextRawDeltaItem::retain(1), RichtextRawDeltaItem::delete_(1), RichtextRawDeltaItem::retain(4),
        RichtextRawDeltaItem::insert(end_of(bold))}},
      {"a good first half, then a bad delete",
       {RichtextRawDeltaItem::insert(text_chunk("x", IdFull(3, 0, 0))), RichtextRawDeltaItem::retain(6),
        RichtextRawDeltaItem::delete_(9)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool convert : {true, false}) {
      RichtextState s = state_of("abcd");
      s.tree().mark(1, 3, bold);  // "a<bc>d", entity length 6
      std::uint64_t version = s.version();
      std::string before = segments(s);
      RichtextRawDelta diff = RichtextRawDelta::from_items(c.items);
      // error() is read without a check first, so these cases rely on both calls failing; a case
      // that fits the state does not belong in this table.
      QuibError error = convert ? s.apply_diff_and_convert(diff).error() : s.apply_diff(diff).error();
      EXPECT_EQ(error, QuibError(QuibError::DecodeDataCorruptionError{}));
      EXPECT_EQ(s.version(), version);
      EXPECT_EQ(segments(s), before);
      // The segments show text and attributes but not stray anchors, so the entity length is
      // compared too: four characters and two anchors.
      EXPECT_EQ(s.tree().len_entity(), 6u);
    }
  }
}

// ---- Local ops ---------------------------------------------------------------------

TEST(RichtextState, LocalOps) {
  RichtextState s = state_of("abcdef");
  // A backward delete of 2 at 4 removes positions 3 and 4.
  s.apply_local_op(ListOpContent::Delete{DeleteSpanWithId{ID(1, 3), DeleteSpan{4, -2}}}, IdFull(1, 6, 6));
  // With "d" and "e" gone the text is "abcf", so the mark that follows, over entities 1 to 3,
  // covers "bc".
  EXPECT_EQ(s.to_string(), QuibValue::from_string("abcf"));
  s.apply_local_op(ListOpContent::StyleStart{1, 3, InternalString("bold"), QuibValue::from_bool(true), kBoldInfo},
                   IdFull(1, 8, 8));
  s.apply_local_op(ListOpContent::StyleEnd{}, IdFull(1, 9, 9));
  EXPECT_EQ(segments(s), "[a][bc bold=Bool(true)][f]");
  // Insert, delete, StyleStart and StyleEnd have each raised the version by one. The StyleEnd
  // counts although it carries no data.
  EXPECT_EQ(s.version(), 4u);

  // Two bold chunks of different ids form one segment.
  RichtextState two = state_of("");
  // Three peers append one after the other, so the chunks cannot merge into one by their ids.
  two.apply_local_op(ListOpContent::InsertText{BytesSlice::from_str("ab"), 0, 2, 0}, IdFull(1, 0, 0));
  two.apply_local_op(ListOpContent::InsertText{BytesSlice::from_str("cd"), 0, 2, 2}, IdFull(2, 0, 0));
  two.apply_local_op(ListOpContent::InsertText{BytesSlice::from_str("e"), 0, 1, 4}, IdFull(3, 0, 0));
  // No StyleEnd follows, yet the range is already bold in the segments: StyleStart alone styles
  // the whole of entities 0 to 4.
  two.apply_local_op(ListOpContent::StyleStart{0, 4, InternalString("bold"), QuibValue::from_bool(true), kBoldInfo},
                     IdFull(1, 5, 5));
  EXPECT_EQ(segments(two), "[abcd bold=Bool(true)][e]");
}

// ---- Snapshot -----------------------------------------------------------------------

std::vector<std::uint8_t> encode(RichtextState& s) {
  // encode_snapshot writes into a vector that the caller owns, so each encoding here starts from
  // an empty one.
  std::vector<std::uint8_t> out;
  s.encode_snapshot(out);
  return out;
}

// Splits an encoded snapshot into its value and state sections.
std::pair<QuibValue, std::vector<std::uint8_t>> sections(const std::vector<std::uint8_t>& bytes) {
  // The text comes first with its length before it, and whatever the cursor has not read yet is
  // the state section. The string result is dereferenced unchecked, so this is meant for bytes
  // produced by encode.
  ColumnCursor c(bytes);
  std::string text = *c.read_string();
  return {QuibValue::from_string(std::move(text)), std::vector<std::uint8_t>(c.rest().begin(), c.rest().end())};
}

TEST(RichtextState, SnapshotBytes) {
  RichtextState empty = state_of("");
  // In order: an empty text, an empty peer table, a record of 3 fields, the 4 span columns with
  // nothing in them, no keys and no styles.
  EXPECT_EQ(to_hex(encode(empty)), "00 00 03 04 00 00 00 00 00 00");

  // Bold over the middle character of "abc": spans 1, 0, 1, -1, 1.
  RichtextState s = state_of("abc");
  // StyleStart takes counter 3 and the End anchor uses 4, the one after it, which the expected
  // counters below depend on.
  s.apply_local_op(ListOpContent::StyleStart{1, 2, InternalString("bold"), QuibValue::from_bool(true), kBoldInfo},
                   IdFull(1, 3, 3));
  auto bytes = encode(s);
  auto [value, state] = sections(bytes);
  EXPECT_EQ(value, QuibValue::from_string("abc"));
  ColumnCursor c(state);
  EXPECT_EQ(*c.read_varint(), 1u);
  // The single peer of the table is written as eight bytes with the lowest first, so peer 1 begins
  // with 01.
  EXPECT_EQ(to_hex(*c.take_bytes(8)), "01 00 00 00 00 00 00 00");
  auto record = decode_richtext_record(c);
  ASSERT_TRUE(record.has_value());
  // A span's length also tells its kind: a positive number is a run of that many characters, 0 a
  // Start anchor and -1 an End anchor. The text "abc" is split in three by the anchors, and its
  // pieces keep counters 0, 1 and 2.
  std::vector<std::int32_t> lens, counters;
  for (const RichtextSpanRow& r : record->spans) {
    lens.push_back(r.len);
    counters.push_back(r.counter);
  }
  EXPECT_EQ(lens, (std::vector<std::int32_t>{1, 0, 1, -1, 1}));
  EXPECT_EQ(counters, (std::vector<std::int32_t>{0, 3, 1, 4, 2}));  // End = Start + 1
  ASSERT_EQ(record->keys.size(), 1u);
  EXPECT_EQ(record->keys[0], "bold");
  ASSERT_EQ(record->styles.size(), 1u);
  // The row holds an index into the key table, here 0 for "bold", then the value and the info
  // byte. There is one row for the Start and none for the End.
  EXPECT_EQ(record->styles[0], (RichtextStyleRow{0, QuibValue::from_bool(true), 0x84}));
}

TEST(RichtextState, SnapshotRoundTripsByteForByte) {
  // Random local edits and marks by two peers, with an unmark among them.
  std::mt19937 rng(7);
  RichtextState s = state_of("");
  AppendOnlyBytes buffer;
  Lamport lamport = 0;
  std::uint64_t len = 0;
  // The characters take 1, 2 and 4 bytes in UTF-8, so a mix-up of byte and character offsets would
  // show.
  const char* alphabet[] = {"a", "\xC3\xA9", "\U0001F600"};
  for (int step = 0; step < 200; ++step) {
    PeerID peer = 1 + rng() % 2;
    // Both peers draw from one running Lamport time, which doubles as the counter, so no id is
    // handed out twice.
    IdFull id(peer, lamport, static_cast<Counter>(lamport));
    std::uint64_t entity = s.tree().len_entity();
    if (len == 0 || rng() % 3 != 0) {
      std::string text = alphabet[rng() % 3];
      std::size_t at = buffer.len();
      buffer.push_str(text);
      // The position is any entity boundary, so text also lands between anchors and inside marked
      // ranges.
      std::uint64_t pos = rng() % (entity + 1);
      s.apply_local_op(ListOpContent::InsertText{buffer.slice(at, buffer.len()), 0, 1, static_cast<std::uint32_t>(pos)}, id);
      len += 1;
      lamport += 1;
    } else if (rng() % 2) {
      std::uint64_t a = rng() % entity;
      // The end lies after the start and at most at the end of the sequence: with 5 entities and a
      // = 2, b is 3, 4 or 5.
      std::uint64_t b = a + 1 + rng() % (entity - a);
      QuibValue v = rng() % 3 ? QuibValue::from_i64(step) : QuibValue::null();
      s.apply_local_op(ListOpContent::StyleStart{static_cast<std::uint32_t>(a), static_cast<std::uint32_t>(b),
                                                 InternalString(rng() % 2 ? "bold" : "comment:long-key"), v, kBoldInfo},
                       id);
      // A mark uses two ids, one for the Start and the next for the End, so the time must advance
      // by two or the next op would share the End's id.
      lamport += 2;
    } else {
      // The character is picked by its Unicode position and then translated to an entity. A random
      // entity could be an anchor, and then len would no longer match the text.
      auto pieces = s.tree().get_text_entity_ranges(rng() % len, 1, PosType::Unicode);
      ASSERT_TRUE(pieces.has_value());
      ASSERT_EQ(pieces->size(), 1u);
      s.apply_local_op(ListOpContent::Delete{DeleteSpanWithId{ID(peer, 0), DeleteSpan{
                                                 static_cast<std::int64_t>((*pieces)[0].entity_start), 1}}},
                       id);
      len -= 1;
      lamport += 1;
    }
  }
  std::vector<std::uint8_t> first = encode(s);
  auto [value, state] = sections(first);
  auto decoded = RichtextState::decode_snapshot(ContainerIdx(), value, state, nullptr);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
  // This has to be checked before segments runs, since reading the delta loads the state.
  EXPECT_FALSE(decoded->is_loaded());
  EXPECT_EQ(decoded->version(), 1u);
  EXPECT_EQ(segments(*decoded), segments(s));
  EXPECT_TRUE(decoded->is_loaded());
  // The state has been loaded by now, so the bytes are written from a state that went through a
  // full decode, and they must still match the first encoding.
  EXPECT_EQ(encode(*decoded), first);
}

// A style value is stored as its bytes: a NaN comes back with its payload,
// and it still equals nothing, itself included (doubles compare by IEEE), so
// comparing what a reader sees takes the bits.
TEST(RichtextState, ANaNStyleValueRoundTripsBitForBit) {
  const double nan = std::bit_cast<double>(std::uint64_t{0x7FF80000DEADBEEF});
  RichtextState s = state_of("abc");
  s.apply_local_op(ListOpContent::StyleStart{1, 2, InternalString("bold"), QuibValue::from_double(nan), kBoldInfo},
                   IdFull(1, 3, 3));
  std::vector<std::uint8_t> first = encode(s);
  auto [value, state] = sections(first);
  auto decoded = RichtextState::decode_snapshot(ContainerIdx(), value, state, nullptr);
  ASSERT_TRUE(decoded.has_value());
  auto delta = decoded->get_delta();
  // The mark splits "abc" into "a", "b" and "c", so index 1 is the styled character.
  ASSERT_EQ(delta.size(), 3u);
  ASSERT_TRUE(delta[1].second.has_value());
  const double* back = delta[1].second->map.at("bold").as_double();
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(std::bit_cast<std::uint64_t>(*back), std::uint64_t{0x7FF80000DEADBEEF});
  EXPECT_NE(delta, s.get_delta());
  EXPECT_EQ(encode(*decoded), first);
}

TEST(RichtextState, TheDensestValidBodiesDecodeWithoutAnOpCount) {
  // The reader bounds its rows by the body's size alone. A writer gives the
  // most rows per byte with marks left behind by deleted text: nested, their
  // span columns shrink to a few runs, leaving two anchor rows per smallest
  // style row (four bytes). One-character runs split by anchors come next.
  enum class Shape { kNestedOverDeletedText, kEachOverItsOwnDeletedCharacter, kEachOverItsOwnKeptCharacter };
  struct Case {
    const char* name;
    Shape shape;
  };
  const Case cases[] = {
      {"nested marks over deleted text", Shape::kNestedOverDeletedText},
      {"marks each over its own deleted character", Shape::kEachOverItsOwnDeletedCharacter},
      {"marks between one-character runs", Shape::kEachOverItsOwnKeptCharacter},
  };
  // In the nested shape this makes 300 Start and 300 End anchors, with 300 style rows to match.
  constexpr int kMarks = 300;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RichtextState s = state_of("");
    AppendOnlyBytes buffer;
    Lamport lamport = 0;
    // Hands out the current id and moves on by the number of ids the op uses: 1 for an insert or a
    // delete, 2 for a mark with its two anchors.
    auto next_id = [&](Lamport span) {
      IdFull id(1, lamport, static_cast<Counter>(lamport));
      lamport += span;
      return id;
    };
    // Returns the entity position the character was put at, so that a mark can be laid around
    // exactly that character.
    auto insert_at_end = [&] {
      std::size_t at = buffer.len();
      buffer.push_str("x");
      auto pos = static_cast<std::uint32_t>(s.tree().len_entity());
      s.apply_local_op(ListOpContent::InsertText{buffer.slice(at, buffer.len()), 0, 1, pos}, next_id(1));
      return pos;
    };
    auto mark = [&](std::uint32_t from, std::uint32_t to) {
      s.apply_local_op(ListOpContent::StyleStart{from, to, InternalString("k"), QuibValue::null(), kBoldInfo},
                       next_id(2));
    };
    // Finds the first character still present by its Unicode position, stepping over the anchors
    // in front of it. When earlier characters have been deleted, this is the one inserted last.
    auto delete_first_character = [&] {
      auto pieces = s.tree().get_text_entity_ranges(0, 1, PosType::Unicode);
      ASSERT_TRUE(pieces.has_value());
      ASSERT_EQ(pieces->size(), 1u);
      s.apply_local_op(ListOpContent::Delete{DeleteSpanWithId{
                           ID(1, 0), DeleteSpan{static_cast<std::int64_t>((*pieces)[0].entity_start), 1}}},
                       next_id(1));
    };
    if (c.shape == Shape::kNestedOverDeletedText) {
      insert_at_end();
      // The range is the whole sequence as it stands, so each mark encloses the earlier ones. The
      // length goes 1, 3, 5 and so on up to 601, and deleting the character leaves 600 anchors.
      for (int i = 0; i < kMarks; ++i) mark(0, static_cast<std::uint32_t>(s.tree().len_entity()));
      delete_first_character();
    } else {
      for (int i = 0; i < kMarks; ++i) {
        std::uint32_t pos = insert_at_end();
        mark(pos, pos + 1);
        if (c.shape == Shape::kEachOverItsOwnDeletedCharacter) delete_first_character();
      }
    }
    std::vector<std::uint8_t> first = encode(s);
    auto [value, state] = sections(first);
    auto decoded = RichtextState::decode_snapshot(ContainerIdx(), value, state, nullptr);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
    EXPECT_EQ(segments(*decoded), segments(s));
    EXPECT_EQ(encode(*decoded), first);
  }
}

TEST(RichtextState, DamagedSnapshotsAreErrors) {
  // A good state section of "abc" with bold over "b", by peer 1:
  //   01  01 00 00 00 00 00 00 00        peer table
  //   03  04 <4 span columns>            spans
  //   01  04 "bold"                      keys
  //   01  03 00 01 01 84                 styles: key 0, true, info 0x84
  RichtextState good = state_of("abc");
  good.apply_local_op(ListOpContent::StyleStart{1, 2, InternalString("bold"), QuibValue::from_bool(true), kBoldInfo},
                      IdFull(1, 3, 3));
  auto [value, state] = sections(encode(good));

  // Writes a state section around hand-made spans. A span row lists the peer index first, the
  // counter second and the length last. The key table holds just "bold", and every peer entry is
  // peer 1, so a case controls how many peers exist but not which.
  auto with_spans = [](std::vector<RichtextSpanRow> spans, std::vector<RichtextStyleRow> styles, std::size_t peers) {
    std::vector<std::uint8_t> out;
    write_varint_u64(out, peers);
    for (std::size_t i = 0; i < peers; ++i) out.insert(out.end(), {1, 0, 0, 0, 0, 0, 0, 0});
    RichtextRecord r;
    r.spans = std::move(spans);
    r.keys = {InternalString("bold")};
    r.styles = std::move(styles);
    encode_richtext_record(r, out);
    return out;
  };
  RichtextStyleRow row{0, QuibValue::from_bool(true), 0x84};
  struct Case {
    const char* name;
    QuibValue value;
    std::vector<std::uint8_t> state;
  };
  // The text is "abc" unless a case replaces it, so spans must add up to 3 characters. A span of 4
  // runs out and a span of 2 leaves one over. Anchors pair by counter, End being Start + 1: Start
  // 5 belongs to End 6, while an End at 9 has no Start at 8. Where another fault is tested, the
  // other parts are kept plausible so that the named one is reached.
  std::vector<Case> cases = {
      {"a value that is not text", QuibValue::from_i64(3), state},
      {"an empty state section", value, {}},
      {"a peer table cut short", value, hex("02 01 00 00 00 00 00 00 00 01 00")},
      {"a record cut short", value, std::vector<std::uint8_t>(state.begin(), state.end() - 3)},
      {"too few record fields", value, hex("00 02 04 00 00 00 00 00")},
      {"a peer index past the table", value, with_spans({{1, 0, 0, 3}}, {}, 1)},
      {"a span length below -1", value, with_spans({{0, 0, 0, 1}, {0, 1, 0, -2}, {0, 2, 0, 2}}, {}, 1)},
      {"text that runs out", value, with_spans({{0, 0, 0, 4}}, {}, 1)},
      {"text left over", value, with_spans({{0, 0, 0, 2}}, {}, 1)},
      {"a Start without a style row", value, with_spans({{0, 0, 0, 0}, {0, 1, 0, 3}}, {}, 1)},
      {"a key index past the table", value, with_spans({{0, 0, 0, 0}, {0, 1, 0, 3}}, {{5, QuibValue(), 0}}, 1)},
      {"an End without its Start (Style start not found)", value, with_spans({{0, 0, 0, 1}, {0, 9, 0, -1}, {0, 1, 0, 2}}, {}, 1)},
      {"an End twice", value,
       with_spans({{0, 5, 0, 0}, {0, 0, 0, 3}, {0, 6, 0, -1}, {0, 6, 0, -1}}, {row}, 1)},
      {"a Start twice", value, with_spans({{0, 5, 0, 0}, {0, 5, 0, 0}, {0, 0, 0, 3}}, {row, row}, 1)},
      {"invalid UTF-8 text", QuibValue::from_string(std::string("a\xFF" "c")), with_spans({{0, 0, 0, 3}}, {}, 1)},
      {"a huge claimed style count", value, hex("01 01 00 00 00 00 00 00 00 03 04 00 00 00 00 00 FF FF FF FF 0F")},
  };
  // The expected error kind depends on the case's name: "record" or "claimed" in it selects
  // Unknown, and other names select DecodeError. Renaming a case can therefore change what it
  // checks.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = RichtextState::decode_snapshot(ContainerIdx(), c.value, c.state, nullptr);
    ASSERT_FALSE(r.has_value());
    // The record reader's own failures travel as the codec reports them.
    bool in_record = std::string_view(c.name).find("record") != std::string_view::npos ||
                     std::string_view(c.name).find("claimed") != std::string_view::npos;
    if (in_record) {
      EXPECT_TRUE(r.error().is<QuibError::Unknown>()) << r.error().message();
    } else {
      EXPECT_TRUE(r.error().is<QuibError::DecodeError>()) << r.error().message();
    }
  }
  // The undamaged sections do decode, so the errors above come from the damage and not from the
  // sample itself.
  ASSERT_TRUE(RichtextState::decode_snapshot(ContainerIdx(), value, state, nullptr).has_value());
}

TEST(RichtextState, ReadingASourceFormLoadsIt) {
  RichtextState s = state_of("héllo");
  // The text has 5 characters in 6 bytes, so the lengths in the spans must be counted in
  // characters for it to decode.
  auto [value, state] = sections(encode(s));
  auto decoded = RichtextState::decode_snapshot(ContainerIdx(), value, state, nullptr);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_FALSE(decoded->is_empty());
  EXPECT_EQ(decoded->to_string(), QuibValue::from_string("héllo"));
  EXPECT_TRUE(decoded->is_loaded());
  TextDelta whole;
  // Unstyled text comes out as a single insert without attributes.
  whole.push_insert(StringSlice(std::string("héllo")));
  EXPECT_EQ(decoded->to_diff(), whole);
}

}  // namespace
}  // namespace quib
