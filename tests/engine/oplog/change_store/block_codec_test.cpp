// Change blocks: encode/decode round trips for every container kind, the
// pinned section bytes, the readers of the outer record and the op table,
// and the rejection of damaged metadata.
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/common/log.h"
#include "engine/oplog/change_store/block_encode.h"
#include "engine/oplog/change_store/block_meta_encode.h"
#include "engine/encoding/compact.h"
#include "engine/state/list_value_decode.h"
#include "tests/engine/oplog/change_store/fixture.h"

namespace quib {
namespace {

using namespace quib::testing;

// `build` receives the arena from the test because container indexes and inserted text belong to
// the arena they were registered in. `name` becomes part of the test's name, so it has to be
// unique and made of letters, digits and underscores.
struct RoundTripCase {
  std::string name;
  std::function<std::vector<Change>(const SharedArena&)> build;
};

// The elements of an initializer list are const, so each entry is copied into the map, and the map
// is then moved into the value.
QuibValue map_value(std::initializer_list<std::pair<const std::string, QuibValue>> entries) {
  QuibValueMap m;
  for (const auto& [k, v] : entries) m.emplace(k, v);
  return QuibValue::from_map(std::move(m));
}

// Each case builds a list of changes by one peer, in counter order, as one block holds them. Later
// changes start at the counter where the one before ended, so adding an op to a change means
// renumbering what follows.
std::vector<RoundTripCase> round_trip_cases() {
  constexpr PeerID P = 7;
  return {
      {"map_string_value",
       [](const SharedArena& a) {
         ContainerIdx m = root(a, "tasks", ContainerType::Map);
         return std::vector{change(P, 0, 0, 100, {}, {map_set(m, 0, "title", QuibValue::from_string("hello"))})};
       }},
      {"map_integer_nested_child_and_deletion",
       [](const SharedArena& a) {
         ContainerIdx m = root(a, "tasks", ContainerType::Map);
         // The child's ID is made of the peer and the counter of the op that creates it. It has to
         // stay equal to op 2 below, which stores the same ID as its value.
         ContainerIdx child = normal(a, P, 2, ContainerType::Map);
         // "n" is set at counter 0 and removed at counter 3 through an empty value, so a set and a
         // removal of one key share a block. The last op goes to the child container, which makes
         // the block name two containers.
         return std::vector{change(
             P, 0, 0, 1700000000, {},
             {map_set(m, 0, "n", QuibValue::from_i64(-5)),
              map_set(m, 1, "m", map_value({{"a", QuibValue::from_i64(1)}, {"b", QuibValue::from_string("x")}})),
              map_set(m, 2, "01HZXTASKIDISLONGERTHANSEVEN",
                      QuibValue::from_container(ContainerID::new_normal(ID(P, 2), ContainerType::Map))),
              map_set(m, 3, "n", std::nullopt), map_set(child, 4, "title", QuibValue::from_string("sub"))})};
       }},
      {"map_commit_messages_and_self_deps",
       [](const SharedArena& a) {
         ContainerIdx m = root(a, "meta", ContainerType::Map);
         // Each later change depends on the op just before it by the same peer. The messages are
         // one in ASCII, one missing and one with multi-byte characters, and the fourth argument
         // goes down from 100 to 90 before it rises, so steps of both signs are encoded.
         return std::vector{
             change(P, 0, 0, 100, {}, {map_set(m, 0, "a", QuibValue::from_bool(true))}, "first"),
             change(P, 1, 1, 90, Frontiers(ID(P, 0)), {map_set(m, 1, "b", QuibValue::null())}),
             change(P, 2, 2, 5000, Frontiers(ID(P, 1)), {map_set(m, 2, "c", QuibValue::from_double(1.5))},
                    "überarbeitet ✓"),
         };
       }},
      {"map_deps_on_several_peers",
       [](const SharedArena& a) {
         ContainerIdx m = root(a, "tasks", ContainerType::Map);
         // The second change does not depend on its own predecessor, while the first and third do,
         // along with other peers. Lamport values also jump: the first change ends at 22 and the
         // next starts at 40, so they cannot be derived from the counters.
         return std::vector{
             change(3, 5, 20, 100, Frontiers::from_ids({ID(3, 4), ID(1, 10), ID(2, 0)}),
                    {map_set(m, 5, "x", QuibValue::from_i64(1)), map_set(m, 6, "y", QuibValue::from_i64(2))}),
             change(3, 7, 40, 100, Frontiers(ID(1, 11)), {map_set(m, 7, "x", QuibValue::from_i64(3))}),
             change(3, 8, 41, 100, Frontiers::from_ids({ID(3, 7), ID(0xFFFFFFFFFFFFull, 2)}),
                    {map_set(m, 8, "z", QuibValue::from_binary(std::vector<std::uint8_t>{0, 1, 255}))}),
         };
       }},
      {"list_insert_and_deletes",
       [](const SharedArena& a) {
         ContainerIdx l = root(a, "items", ContainerType::List);
         // The insert covers counters 10 to 12, one per item, which is why the embedded text
         // container has ID 11, the second item's counter, and the first delete starts at 13. The
         // deletes carry the counts 1 and -2, so the sign has to survive.
         return std::vector{change(
             P, 10, 3, 100, {},
             {list_insert(a, l, 10, 0,
                          {QuibValue::from_i64(1),
                           QuibValue::from_container(ContainerID::new_normal(ID(P, 11), ContainerType::Text)),
                           QuibValue::from_string("z")}),
              list_delete(l, 13, 2, 1, ID(P, 12)), list_delete(l, 14, 1, -2, ID(9, 3))})};
       }},
      {"movable_list_move_and_set",
       [](const SharedArena& a) {
         ContainerIdx l = normal(a, 4, 1, ContainerType::MovableList);
         // Three peers meet here: the container was created by peer 4, the move names an element
         // of peer 9, and the set names one of the block's own peer. All three have to come back
         // from the block's peer table.
         return std::vector{change(
             P, 0, 0, 100, {},
             {list_insert(a, l, 0, 0, {QuibValue::from_i64(1), QuibValue::from_i64(2)}),
              list_op(l, 2, ListOpContent::Move{1, IdLp(9, 3), 0}),
              list_op(l, 3, ListOpContent::Set{IdLp(P, 1), QuibValue::from_string("v")})})};
       }},
      {"text_insert_styles_and_delete",
       [](const SharedArena& a) {
         ContainerIdx t = root(a, "body", ContainerType::Text);
         // "héllo" is five characters but six bytes in UTF-8. The next change starts at counter 5,
         // so text length counts characters; counting bytes would leave a gap between the changes.
         return std::vector{
             change(P, 0, 0, 100, {}, {text_insert(a, t, 0, 0, "héllo")}),
             change(P, 5, 5, 101, Frontiers(ID(P, 4)),
                    {list_op(t, 5,
                             ListOpContent::StyleStart{0, 3, InternalString("bold"), QuibValue::from_bool(true),
                                                       TextStyleInfo{4}}),
                     list_op(t, 6, ListOpContent::StyleEnd{}), list_delete(t, 7, 4, -3, ID(P, 2))}),
         };
       }},
      {"tree_create_move_delete",
       [](const SharedArena& a) {
         ContainerIdx tr = root(a, "tree", ContainerType::Tree);
         // Created nodes take the ID of the op that creates them. Position 80 10 is used by ops 0
         // and 3, so two ops refer to one stored position, and op 3 moves a node that another peer
         // created.
         return std::vector{change(
             P, 0, 0, 100, {},
             {tree_op(tr, 0, TreeOp::Create{TreeID(P, 0), std::nullopt, position({0x80, 0x10})}),
              tree_op(tr, 1, TreeOp::Create{TreeID(P, 1), TreeID(P, 0), position({0x80})}),
              tree_op(tr, 2, TreeOp::Move{TreeID(P, 1), std::nullopt, position({0x7F})}),
              tree_op(tr, 3, TreeOp::Move{TreeID(5, 9), TreeID(P, 0), position({0x80, 0x10})}),
              tree_op(tr, 4, TreeOp::Delete{TreeID(P, 0)})})};
       }},
      {"unknown_container_kind",
       [](const SharedArena& a) {
         ContainerIdx u = normal(a, 2, 3, ContainerType::unknown(9));
         auto stored_i64 = std::make_shared<const StoredOpValue>(op_value::I64{42});
         // A value of a kind this code does not know is kept as its kind number and raw bytes and
         // has to be written back unchanged. The ops also carry 3 and -1 in their first field, so
         // both signs are covered.
         auto stored_opaque = std::make_shared<const StoredOpValue>(
             op_value::Opaque<std::vector<std::uint8_t>>{17, std::vector<std::uint8_t>{1, 2, 3}});
         return std::vector{change(P, 0, 0, 100, {},
                                   {Op(OpContent(UnknownOpContent{3, stored_i64}), 0, u),
                                    Op(OpContent(UnknownOpContent{-1, stored_opaque}), 1, u)})};
       }},
  };
}

class BlockRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

// Decoding goes into arenas of its own, so container indexes need not match those of the source;
// the changes are compared through `describe`, which is given the arena of each side.
TEST_P(BlockRoundTrip, DecodesToTheSameChanges) {
  SharedArena source;
  std::vector<Change> changes = GetParam().build(source);
  std::vector<std::uint8_t> bytes = encode_block(changes, source).value();

  SharedArena fresh;
  auto decoded = decode_block(bytes, fresh, nullptr);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
  EXPECT_EQ(describe(fresh, *decoded), describe(source, changes));

  // With the header decoded first (the lazily parsed path) the result is
  // the same, and so are the ranges read from the leading fields alone.
  auto header = decode_block_header(bytes);
  ASSERT_TRUE(header.has_value()) << header.error().message();
  SharedArena third;
  // The header is passed by pointer, and decoding may fill its stored keys and container IDs, so
  // it cannot be const here.
  auto again = decode_block(bytes, third, &*header);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(describe(third, *again), describe(source, changes));

  // Ends are exclusive. In the case with deps on several peers the counters run from 5 to 9 and
  // the Lamport values from 20 to 42, because the last change has a single op at counter 8 and
  // Lamport 41.
  auto range = decode_block_range(bytes);
  ASSERT_TRUE(range.has_value());
  EXPECT_EQ(range->counter_start, changes.front().id.counter);
  EXPECT_EQ(range->counter_end, changes.back().ctr_end());
  EXPECT_EQ(range->lamport_start, changes.front().lamport);
  EXPECT_EQ(range->lamport_end, changes.back().lamport_end());
  EXPECT_EQ(header->counter_end(), changes.back().ctr_end());
  EXPECT_EQ(header->lamport_end(), changes.back().lamport_end());

  // Re-encoding the decoded changes reproduces the bytes.
  EXPECT_EQ(hex(encode_block(*decoded, fresh).value()), hex(bytes));
}

// The generator's result is appended to the test name, so a failure shows the case by name and not
// by its index.
INSTANTIATE_TEST_SUITE_P(AllKinds, BlockRoundTrip, ::testing::ValuesIn(round_trip_cases()),
                         [](const auto& info) { return info.param.name; });

// ---- Pinned bytes -------------------------------------------------------------------

std::size_t offset_of(std::span<const std::uint8_t> whole, std::span<const std::uint8_t> part) {
  // Subtracting pointers is defined only within one buffer, so `part` has to be a view into
  // `whole`. The sections returned by `parse_encoded_block` are such views, and the encoded bytes
  // have to outlive them.
  return static_cast<std::size_t>(part.data() - whole.data());
}

TEST(BlockBytes, EmptyPositionsAndDeleteSectionsAreOneZeroByte) {
  SharedArena a;
  ContainerIdx m = root(a, "tasks", ContainerType::Map);
  std::vector<Change> cs{change(1, 0, 0, 100, {}, {map_set(m, 0, "k", std::nullopt)})};
  std::vector<std::uint8_t> bytes = encode_block(cs, a).value();
  auto v = parse_encoded_block(bytes);
  ASSERT_TRUE(v.has_value());
  EXPECT_TRUE(v->positions.empty());
  EXPECT_TRUE(v->delete_id_starts.empty());
  // Each section is preceded by its length, so the byte just before an empty section is that
  // length, 0.
  EXPECT_EQ(bytes[offset_of(bytes, v->positions) - 1], 0x00);
  EXPECT_EQ(bytes[offset_of(bytes, v->delete_id_starts) - 1], 0x00);
  // positions and ops follow each other at once: one length byte between.
  EXPECT_EQ(offset_of(bytes, v->ops), offset_of(bytes, v->positions) + 1);

  // A key removal is value kind 8 with nothing in the values section.
  EXPECT_TRUE(v->values.empty());
  auto rows = OpRowReader::open(v->ops);
  ASSERT_TRUE(rows.has_value());
  auto row = rows->next();
  ASSERT_TRUE(row.has_value() && row->has_value());
  EXPECT_EQ((**row).value_kind, 8);
  // A removal carries no value but still takes up one counter, so its row has length 1.
  EXPECT_EQ((**row).length, 1u);
}

TEST(BlockBytes, TreePositionsAreRegisteredInByteOrder) {
  SharedArena a;
  ContainerIdx tr = root(a, "tree", ContainerType::Tree);
  // The longer position is used first on purpose: numbering by first use would give it index 0,
  // while byte order puts 80 ahead of 80 10 and gives it index 1.
  std::vector<Change> cs{change(
      1, 0, 0, 100, {},
      {tree_op(tr, 0, TreeOp::Create{TreeID(1, 0), std::nullopt, position({0x80, 0x10})}),
       tree_op(tr, 1, TreeOp::Create{TreeID(1, 1), std::nullopt, position({0x80})}),
       tree_op(tr, 2, TreeOp::Delete{TreeID(7, 3)})})};
  std::vector<std::uint8_t> bytes = encode_block(cs, a).value();
  auto v = parse_encoded_block(bytes);
  ASSERT_TRUE(v.has_value());
  // Rows (shared 0, rest 80) and (shared 1, rest 10).
  EXPECT_EQ(hex(v->positions), "01 02 03 03 00 01 05 02 01 80 01 10");
  // First op: own target (peer index 0, counter 0), position index 1, no
  // parent. Second: position index 0. The delete: target peer 7 (index 1),
  // position 0, a parent: the deleted root (peer index 2, counter 2^31-1).
  EXPECT_EQ(hex(v->values), "00 00 01 01 00 01 00 01 01 03 00 00 02 FF FF FF FF 07");
  auto header = decode_block_header(bytes);
  ASSERT_TRUE(header.has_value());
  // The block's own peer comes first, then the peers in the order the ops name them: 7 as the
  // target of the delete, then the peer of the deleted root that serves as its parent.
  EXPECT_EQ(header->peers, (std::vector<PeerID>{1, 7, kPeerIdMax}));
}

TEST(BlockBytes, OpsNamingOnePositionShareItsKey) {
  // A block stores a position once however many ops name it; decoded, they
  // share one key rather than a copy each.
  SharedArena a;
  ContainerIdx tr = root(a, "tree", ContainerType::Tree);
  const FractionalIndex long_position = position(std::vector<std::uint8_t>(4096, 0x41));
  std::vector<Op> ops;
  for (Counter i = 0; i < 64; ++i) ops.push_back(tree_op(tr, i, TreeOp::Move{TreeID(7, 0), std::nullopt, long_position}));
  std::vector<Change> cs{change(1, 0, 0, 100, {}, std::move(ops))};
  std::vector<std::uint8_t> bytes = encode_block(cs, a).value();
  // 64 copies of the position would take 262144 bytes; the bound leaves 1024 bytes for everything
  // except a single copy.
  EXPECT_LT(bytes.size(), 4096u + 1024u);
  auto back = decode_block(bytes, a, nullptr);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  ASSERT_EQ(back->front().ops.size(), 64u);
  const std::uint8_t* first = back->front().ops[0].content.as_tree()->position()->bytes().data();
  // Equal data pointers show that the ops share one buffer; comparing contents would also pass
  // with 64 separate copies.
  for (const Op& op : back->front().ops) EXPECT_EQ(op.content.as_tree()->position()->bytes().data(), first);
}

TEST(BlockBytes, BlockPeerHasIndexZeroAndLengthsCoverTheLastChange) {
  SharedArena a;
  ContainerIdx t = root(a, "t", ContainerType::Text);
  // The first op names peer 99 before anything names the block's own peer.
  std::vector<Change> cs{
      change(5, 0, 0, 1, {}, {list_delete(t, 0, 0, 1, ID(99, 0)), text_insert(a, t, 1, 0, "abcdefghi")}),
      change(5, 10, 10, 2, Frontiers(ID(5, 9)), {text_insert(a, t, 10, 9, "xyzzy")}, ""),
  };
  std::vector<std::uint8_t> bytes = encode_block(cs, a).value();
  auto v = parse_encoded_block(bytes);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->counter_start, 0u);
  EXPECT_EQ(v->counter_len, 15u);
  EXPECT_EQ(v->lamport_len, 15u);
  EXPECT_EQ(v->n_changes, 2u);
  auto header = decode_block_header(bytes);
  ASSERT_TRUE(header.has_value());
  // Peer 5 leads although 99 is named first, because the block's own peer has to have index 0.
  EXPECT_EQ(header->peers, (std::vector<PeerID>{5, 99}));
  // The list has one value more than there are changes: the starts 0 and 10, then the end, 15. The
  // length of change i is then entry i + 1 minus entry i, for the last change as well.
  EXPECT_EQ(header->counters, (std::vector<Counter>{0, 10, 15}));
  EXPECT_EQ(header->lamports, (std::vector<Lamport>{0, 10, 15}));
  // An empty commit message reads back as none.
  SharedArena fresh;
  auto decoded = decode_block(bytes, fresh, nullptr);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ((*decoded)[1].commit_msg, nullptr);
}

// Encoding reports the size of each section to an information-level
// collector; decoding a commit message that is not UTF-8 reports it at error
// level. Without a collector nothing is formatted.
TEST(BlockBytes, DiagnosticEventsOfEncodingAndDecoding) {
  SharedArena a;
  ContainerIdx t = root(a, "t", ContainerType::Text);
  std::vector<Change> cs{change(5, 0, 0, 1, {}, {text_insert(a, t, 0, 0, "abc")}, "note")};
  std::vector<std::string> seen;
  std::vector<std::uint8_t> bytes;
  {
    // The inner scope ends the collector's life right after the encoding, so `seen` holds the
    // events of that one call.
    ScopedLogCollector collect(LogLevel::kInfo, [&](const LogEvent& e) {
      EXPECT_EQ(e.target, "quib_internal::oplog::change_store::block_encode");
      seen.emplace_back(e.message);
    });
    bytes = encode_block(cs, a).value();
  }
  // One heading and one line for each of the eight sections.
  ASSERT_EQ(seen.size(), 9u);
  const std::vector<std::string> pieces = {"Diagnosing EncodedBlock:", "  header ", "  change_meta ", "  cids: ",
                                           "  keys: ", "  positions: ", "  ops: ", "  delete_id_starts: ",
                                           "  values: "};
  EXPECT_EQ(seen[0], pieces[0]);
  for (std::size_t i = 1; i < 9; ++i) {
    EXPECT_TRUE(seen[i].starts_with(pieces[i]) && seen[i].ends_with(" bytes")) << seen[i];
  }
  EXPECT_EQ(seen[5], "  positions: 0 bytes");
  EXPECT_EQ(seen[7], "  delete_id_starts: 0 bytes");

  // "note" is the only place these bytes occur; 0xff is never UTF-8.
  std::string_view msg = "note";
  auto at = std::search(bytes.begin(), bytes.end(), msg.begin(), msg.end());
  ASSERT_NE(at, bytes.end());
  // Replacing a byte leaves the lengths as they were, so the block still parses and the message
  // text is what fails. With a different length an end-of-buffer error could come first.
  at[1] = 0xff;
  seen.clear();
  {
    ScopedLogCollector collect(LogLevel::kError, [&](const LogEvent& e) {
      EXPECT_EQ(e.level, LogLevel::kError);
      seen.emplace_back(e.message);
    });
    SharedArena fresh;
    auto r = decode_block(bytes, fresh, nullptr);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), QuibError::DecodeDataCorruptionError{});
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"Invalid UTF8 String"}));
}

TEST(BlockBytes, EveryTruncationFailsWithTheEndOfBufferError) {
  SharedArena a;
  ContainerIdx m = root(a, "tasks", ContainerType::Map);
  std::vector<Change> cs{change(1, 0, 0, 100, {}, {map_set(m, 0, "title", QuibValue::from_string("write"))}, "msg")};
  std::vector<std::uint8_t> bytes = encode_block(cs, a).value();
  // Starts at 0, so the empty input is included, and stops one byte short of the whole block.
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    SharedArena fresh;
    auto r = decode_block(std::span(bytes).first(n), fresh, nullptr);
    ASSERT_FALSE(r.has_value()) << n;
    EXPECT_EQ(r.error().message(), "Decode error: (Decode block error Hit the end of buffer, expected more data)") << n;
    // This reader needs the whole block, even when the cut lies behind the header section.
    // `decode_block_header_head` is the one that accepts a partial block.
    EXPECT_FALSE(decode_block_header(std::span(bytes).first(n)).has_value());
  }
}

// The header read from a block's first bytes is the one the whole block
// gives, from the first length that holds it on; shorter heads give none.
TEST(BlockBytes, HeaderFromTheHeadIsTheWholeBlocksHeader) {
  SharedArena a;
  ContainerIdx m = root(a, "tasks", ContainerType::Map);
  std::vector<Change> cs{change(1, 0, 0, 100, {}, {map_set(m, 0, "title", QuibValue::from_string("write"))}, "msg"),
                         change(1, 1, 1, 130, Frontiers(ID(1, 0)), {map_set(m, 1, "title", QuibValue::from_string("read"))}),
                         change(1, 2, 2, 170, Frontiers(ID(1, 1)), {map_set(m, 2, "state", QuibValue::from_string("done"))})};
  std::vector<std::uint8_t> bytes = encode_block(cs, a).value();
  auto whole = decode_block_header(bytes);
  ASSERT_TRUE(whole.has_value()) << whole.error().message();
  std::optional<std::size_t> first;
  // The upper bound is inclusive, so the complete block is tried as a head as well.
  for (std::size_t n = 0; n <= bytes.size(); ++n) {
    std::optional<BlockHeader> head = decode_block_header_head(std::span(bytes).first(n));
    if (!head) {
      // Once a length has been enough, a longer one must be too. `first` is still unset while the
      // heads are too short, so a missing header is accepted only up to that point.
      EXPECT_FALSE(first) << "a head of " << n << " bytes lost the header a head of " << *first << " held";
      continue;
    }
    if (!first) first = n;
    EXPECT_EQ(head->peers, whole->peers) << n;
    EXPECT_EQ(head->counters, whole->counters) << n;
    EXPECT_EQ(head->lamports, whole->lamports) << n;
    EXPECT_EQ(head->deps, whole->deps) << n;
    EXPECT_EQ(head->peer, whole->peer) << n;
    EXPECT_EQ(head->n_changes, whole->n_changes) << n;
  }
  ASSERT_TRUE(first);
  EXPECT_LT(*first, bytes.size()) << "the later sections are not needed";
}

TEST(BlockBytes, FixedFieldsAreAtMostFiveBytes) {
  // 32-bit fields: a fifth byte above 0x0F is a bad varint, in the block
  // reader and in the range reader alike.
  std::vector<std::uint8_t> bad{0xFF, 0xFF, 0xFF, 0xFF, 0x10, 0, 0, 0, 0};
  auto r = decode_block_range(bad);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "Decode error: (Decode block error Found a varint that didn't terminate. Is the usize too big for this "
            "platform?)");
  SharedArena a;
  EXPECT_FALSE(decode_block(bad, a, nullptr).has_value());
  // Ranges whose end would not fit are refused too.
  std::vector<std::uint8_t> overflow{0xFF, 0xFF, 0xFF, 0xFF, 0x07, 0x01, 0, 0};
  EXPECT_FALSE(decode_block_range(overflow).has_value());
}

// The bytes of `v` with its fixed fields and `header` replaced.
std::vector<std::uint8_t> rebuild(const EncodedBlockView& v, std::uint32_t counter_len, std::uint32_t lamport_len,
                                  std::span<const std::uint8_t> header) {
  // The order of writing has to match the order in which the block is parsed: five varints, the
  // header, then the other seven sections, each with its length in front. The bytes are copied, so
  // the result does not depend on the block that `v` looks into.
  std::vector<std::uint8_t> out;
  for (std::uint32_t f : {v.counter_start, counter_len, v.lamport_start, lamport_len, v.n_changes})
    write_varint_u32(out, f);
  write_bytes(out, header);
  for (auto s : {v.change_meta, v.cids, v.keys, v.positions, v.ops, v.delete_id_starts, v.values}) write_bytes(out, s);
  return out;
}

TEST(BlockBytes, OpWalkKeepsEveryOpInsideItsChange) {
  SharedArena a;
  ContainerIdx t = root(a, "t", ContainerType::Text);
  ContainerIdx m = root(a, "m", ContainerType::Map);
  // A change without ops decodes as one, before a change at the same counter.
  Change empty = change(3, 0, 0, 1, {}, {});
  // Both changes start at counter 0, since the empty one takes up no counters. Decoding has to
  // keep it as a change of its own and not merge it into the next.
  std::vector<Change> with_empty{empty, change(3, 0, 0, 1, {}, {text_insert(a, t, 0, 0, "abcde")})};
  auto bytes = encode_block(with_empty, a).value();
  SharedArena fresh;
  auto decoded = decode_block(bytes, fresh, nullptr);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
  EXPECT_EQ(describe(fresh, *decoded), describe(a, with_empty));

  // Change 0 is a 5-character insert, change 1 one map set.
  std::vector<Change> two{change(3, 0, 0, 1, {}, {text_insert(a, t, 0, 0, "abcde")}),
                          change(3, 5, 5, 1, Frontiers(ID(9, 9)), {map_set(m, 5, "k", std::nullopt)})};
  bytes = encode_block(two, a).value();
  auto v = parse_encoded_block(bytes);
  ASSERT_TRUE(v.has_value());
  std::vector<std::uint8_t> header(v->header.begin(), v->header.end());
  // The header starts with the peer count, one byte here, and eight bytes for each peer. With
  // peers 3 and 9 the lengths begin at 1 + 16 = 17; the check on the next line fails if that ever
  // changes.
  const std::size_t lengths_at = 1 + 8 * std::size_t{header[0]};  // after the peer list
  ASSERT_EQ(header[lengths_at], 5);                                 // the first change's length
  std::vector<std::uint8_t> shorter = header;
  // Change 0 now claims counters 0 to 2 while its insert still covers 0 to 4, so the op crosses
  // into change 1. The total of 6 stays, which keeps the header itself consistent.
  shorter[lengths_at] = 3;
  struct Case {
    std::string name;
    std::vector<std::uint8_t> bytes;
  };
  // The header stores 5 for the first change, and the last one gets what remains of the counter
  // range. A range of 7 gives it 2 counters where the ops fill 1, and a range of 5 gives it none
  // although an op is left.
  for (const Case& c : std::vector<Case>{
           {"an op runs into the next change", rebuild(*v, 6, 6, shorter)},
           {"ops end before the counter range", rebuild(*v, 7, 7, header)},
           {"ops run past the last change", rebuild(*v, 5, 5, std::vector<std::uint8_t>(header))},
       }) {
    SharedArena target;
    auto r = decode_block(c.bytes, target, nullptr);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_TRUE(r.error().is<QuibError::DecodeError>() || r.error().is<QuibError::DecodeDataCorruptionError>())
        << c.name;
  }
  SharedArena target;
  // The same rebuild with the true lengths decodes, so the failures above come from the changed
  // numbers and not from `rebuild`.
  EXPECT_TRUE(decode_block(rebuild(*v, 6, 6, header), target, nullptr).has_value());
}

// `section`, a one-field record of a column group, with `extra` appended to column `column`.
std::vector<std::uint8_t> lengthen_column(std::span<const std::uint8_t> section, std::size_t column,
                                          std::vector<std::uint8_t> extra) {
  // Takes the record apart and writes it again: field count, column count, then each column with
  // its length in front. The reads are dereferenced unchecked, so `section` has to be well formed;
  // a `column` past the count changes nothing.
  ColumnCursor c(section);
  std::vector<std::uint8_t> out;
  const std::uint64_t fields = *c.read_varint_u64();
  const std::uint64_t count = *c.read_varint_u64();
  write_varint_u64(out, fields);
  write_varint_u64(out, count);
  for (std::uint64_t i = 0; i < count; ++i) {
    auto bytes = *c.read_bytes();
    std::vector<std::uint8_t> col(bytes.begin(), bytes.end());
    if (i == column) col.insert(col.end(), extra.begin(), extra.end());
    write_bytes(out, col);
  }
  // Whatever follows the columns is copied as it is, so the result differs from the section in one
  // column and its length only.
  auto rest = c.take_bytes(c.remaining());
  out.insert(out.end(), rest->begin(), rest->end());
  return out;
}

TEST(BlockBytes, LongerColumnsReadAsTheShortest) {
  // A value more in one op column, delete-start column or position column changes nothing: each table
  // reads up to its shortest column.
  SharedArena a;
  ContainerIdx l = root(a, "l", ContainerType::List);
  ContainerIdx m = root(a, "m", ContainerType::Map);
  ContainerIdx tr = root(a, "tr", ContainerType::Tree);
  // The ops are chosen to fill each table under test: the list delete gives a row of delete starts
  // and the two creates give two positions. The map set adds a key and a second kind of container.
  std::vector<Change> changes{change(
      3, 0, 0, 1, {},
      {list_insert(a, l, 0, 0, {QuibValue::from_i64(1), QuibValue::from_i64(2)}),
       list_delete(l, 2, 0, 1, ID(3, 0)), map_set(m, 3, "k", QuibValue::from_i64(4)),
       tree_op(tr, 4, TreeOp::Create{TreeID(3, 4), std::nullopt, position({0x80, 0x10})}),
       tree_op(tr, 5, TreeOp::Create{TreeID(3, 5), std::nullopt, position({0x80})})})};
  auto bytes = encode_block(changes, a).value();
  auto v = parse_encoded_block(bytes);
  ASSERT_TRUE(v.has_value());
  // The column reads this as a run: 0x02 announces one repetition and 0x00 is the value repeated.
  const std::vector<std::uint8_t> run_of_one_zero{0x02, 0x00};
  auto with = [&](std::span<const std::uint8_t> EncodedBlockView::*section, std::size_t column) {
    EncodedBlockView w = *v;
    // `longer` has to live until `rebuild` has copied it, because the view assigned to `w` only
    // points at its bytes.
    std::vector<std::uint8_t> longer = lengthen_column(w.*section, column, run_of_one_zero);
    w.*section = longer;
    return rebuild(w, w.counter_len, w.lamport_len, w.header);
  };
  // Each pass lengthens one column and leaves the others alone, so that column alone is longer
  // than the rest and its additional value has to be ignored.
  for (std::size_t column = 0; column < 4; ++column) {
    SCOPED_TRACE(column);
    SharedArena fresh;
    auto r = decode_block(with(&EncodedBlockView::ops, column), fresh, nullptr);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(describe(fresh, *r), describe(a, changes));
  }
  for (std::size_t column = 0; column < 3; ++column) {
    SCOPED_TRACE(column);
    SharedArena fresh;
    auto r = decode_block(with(&EncodedBlockView::delete_id_starts, column), fresh, nullptr);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(describe(fresh, *r), describe(a, changes));
  }
  SharedArena fresh;
  auto r = decode_block(with(&EncodedBlockView::positions, 0), fresh, nullptr);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(describe(fresh, *r), describe(a, changes));
}

// ---- The op table reader ----------------------------------------------------------

std::vector<std::uint8_t> ops_section(std::vector<std::vector<std::uint8_t>> columns, std::uint8_t count = 4) {
  // The section is one field holding `count` columns. The count is passed apart from the columns,
  // so a caller with three or five columns has to give the matching number.
  std::vector<std::uint8_t> out{1, count};
  for (const auto& c : columns) write_bytes(out, c);
  return out;
}

TEST(OpTable, ReadsRowsAndRejectsDamagedTables) {
  const std::vector<std::uint8_t> zero{0x01, 0x00};     // Rle literal run [0]
  const std::vector<std::uint8_t> minus1{0x01, 0x01};   // DeltaRle [-1]
  const std::vector<std::uint8_t> one{0x01, 0x01};      // Rle [1]
  struct Case {
    std::string name;
    std::vector<std::uint8_t> section;
    // The values stand in the order container, property, value kind, length. Rows read before an
    // error are checked too, so a reader that fails must still have delivered the good rows ahead
    // of it.
    std::vector<BlockOpRow> rows;  // read before the end or the error
    std::string error;             // empty: the table ends cleanly
  };
  // Each run starts with a signed count: 0x02, 0x04 and 0x06 mean one, two and three repetitions,
  // and 0x01 means one literal value. A length column of 04 01 beside columns of three values
  // therefore gives two rows. A property may be -1, while a container index may not.
  std::vector<Case> cases{
      {"property -1", ops_section({zero, minus1, zero, one}), {{0, -1, 0, 1}}, ""},
      {"container -1", ops_section({minus1, zero, zero, one}), {},
       "Decode error: (Failed to decode Columnar: `-1 cannot be safely converted from i128` during rle decoding)"},
      // Unequal columns: the table ends with the shortest one, whichever column it is.
      {"short length column",
       ops_section({{0x06, 0x00}, {0x06, 0x00}, {0x06, 0x0B}, {0x04, 0x01}}),
       {{0, 0, 11, 1}, {0, 0, 11, 1}}, ""},
      {"short container column",
       ops_section({{0x02, 0x00}, {0x06, 0x00}, {0x06, 0x0B}, {0x06, 0x01}}),
       {{0, 0, 11, 1}}, ""},
      {"empty property column", ops_section({{0x06, 0x00}, {}, {0x06, 0x0B}, {0x06, 0x01}}), {}, ""},
      // Columns are read in order before the end is decided: a failure in the row where a later column ends
      // is still a failure.
      {"container -1 in the row where the kind column ends",
       ops_section({{0x02, 0x00, 0x01, 0x01}, {0x06, 0x00}, {0x02, 0x0B}, {0x06, 0x01}}),
       {{0, 0, 11, 1}},
       "Decode error: (Failed to decode Columnar: `-1 cannot be safely converted from i128` during rle decoding)"},
      {"empty table", ops_section({{}, {}, {}, {}}), {}, ""},
  };
  for (const Case& c : cases) {
    auto reader = OpRowReader::open(c.section);
    ASSERT_TRUE(reader.has_value()) << c.name;
    std::vector<BlockOpRow> got;
    std::string error;
    while (true) {
      // `next` has three outcomes: an error, an empty optional at the end of the table, or a row.
      // The outer check has to come first, since the optional exists only when there was no error.
      auto row = reader->next();
      if (!row) {
        error = row.error().message();
        break;
      }
      if (!*row) break;
      got.push_back(**row);
    }
    EXPECT_EQ(got, c.rows) << c.name;
    EXPECT_EQ(error, c.error) << c.name;
  }
  EXPECT_FALSE(OpRowReader::open(std::vector<std::uint8_t>{0x00}).has_value());          // no field
  EXPECT_FALSE(OpRowReader::open(ops_section({zero, zero, zero}, 3)).has_value());       // three columns
  // A fifth column is accepted while a missing fourth is refused, so a table may carry more
  // columns than the reader knows.
  EXPECT_TRUE(OpRowReader::open(ops_section({zero, zero, zero, one, one}, 5)).has_value());  // extra column
}

// ---- Header metadata ------------------------------------------------------------------

struct EncodedMeta {
  // These bytes are the header section alone. The number of changes and the counter and Lamport
  // ranges are not taken from it; the tests hand them to `decode`.
  std::vector<std::uint8_t> header;
  std::vector<Change> changes;
};

EncodedMeta two_changes_with_foreign_dep() {
  SharedArena a;
  ContainerIdx m = root(a, "m", ContainerType::Map);
  EncodedMeta e;
  // This change covers counters 4 and 5, the next one counter 6. Its dependency on ID(1, 3) is the
  // op just before it by its own peer, and ID(2, 6) brings a second peer into the header.
  e.changes = {change(1, 4, 10, 1, Frontiers::from_ids({ID(1, 3), ID(2, 6)}),
                      {map_set(m, 4, "a", QuibValue::null()), map_set(m, 5, "b", QuibValue::null())}),
               change(1, 6, 12, 1, Frontiers(ID(1, 5)), {map_set(m, 6, "c", QuibValue::null())})};
  IndexRegister<PeerID> peers;
  // The block's own peer is registered before encoding, which gives it index 0; peer 2 follows
  // with index 1 when its dependency is written.
  peers.register_value(1);
  e.header = ChangeBlockMeta::encode(e.changes, peers).value().header;
  return e;
}

TEST(BlockHeaderMeta, DecodesCountersLamportsAndDeps) {
  EncodedMeta e = two_changes_with_foreign_dep();
  auto h = ChangeBlockMeta::decode(e.header, 2, 4, 3, 10, 3);
  ASSERT_TRUE(h.has_value()) << h.error().message();
  EXPECT_EQ(h->peers, (std::vector<PeerID>{1, 2}));
  // The stored length of the first change, 2, puts the second at 4 + 2 = 6, and the range of 3
  // leaves one counter for the last change, so the end is 7.
  EXPECT_EQ(h->counters, (std::vector<Counter>{4, 6, 7}));
  EXPECT_EQ(h->lamports, (std::vector<Lamport>{10, 12, 13}));
  EXPECT_EQ(h->deps[0], Frontiers::from_ids({ID(1, 3), ID(2, 6)}));
  EXPECT_EQ(h->deps[1], Frontiers(ID(1, 5)));

  // One change: the whole range, at lamport_start + lamport_len - counter_len.
  SharedArena a;
  ContainerIdx m = root(a, "m", ContainerType::Map);
  std::vector<Change> one{change(1, 0, 0, 1, {}, {map_set(m, 0, "a", QuibValue::null())})};
  IndexRegister<PeerID> peers;
  peers.register_value(1);
  auto one_header = ChangeBlockMeta::encode(one, peers).value().header;
  // The change was encoded with one op but is decoded with a counter length of 5 and gets all 5,
  // so the length of a lone change comes from the range passed in. It starts at Lamport 10 + 8 - 5
  // = 13 and ends at 18.
  auto h1 = ChangeBlockMeta::decode(one_header, 1, 0, 5, 10, 8);
  ASSERT_TRUE(h1.has_value());
  EXPECT_EQ(h1->lamports, (std::vector<Lamport>{13, 18}));
  EXPECT_EQ(h1->counters, (std::vector<Counter>{0, 5}));
}

TEST(BlockHeaderMeta, RejectsDamagedHeaders) {
  EncodedMeta e = two_changes_with_foreign_dep();
  std::vector<std::uint8_t> huge_peer_count = e.header;
  // 0x7F claims 127 peers, 1016 bytes of IDs, far more than the header contains.
  huge_peer_count[0] = 0x7F;
  std::vector<std::uint8_t> no_peer = e.header;
  no_peer[0] = 0x00;
  // Drop peer 2 from the list: the dependency's peer index 1 then points
  // past it.
  std::vector<std::uint8_t> short_peers = e.header;
  short_peers[0] = 0x01;
  // Byte 0 is the count, bytes 1 to 8 are peer 1 and bytes 9 to 16 are peer 2.
  short_peers.erase(short_peers.begin() + 9, short_peers.begin() + 17);
  struct Case {
    std::string name;
    std::vector<std::uint8_t> header;
    std::uint32_t n, counter_start, counter_len, lamport_start, lamport_len;
  };
  // The valid numbers are 2, 4, 3, 10, 3, and a case with the intact header departs from them in
  // one place. A counter length of 1 is less than the stored length 2 of the first change; a
  // counter start of 0 puts that change's dependency on the op before it at -1; and 0x7FFFFFFF
  // plus 3 passes the end of the counters.
  std::vector<Case> cases{
      {"no change", e.header, 0, 4, 3, 10, 3},
      {"lengths past the counter range", e.header, 2, 4, 1, 10, 3},
      {"Lamport range shorter than the last change", e.header, 2, 4, 3, 10, 0},
      {"more changes than the bytes hold", e.header, 1000000, 4, 3, 10, 3},
      {"peer count past the bytes", huge_peer_count, 2, 4, 3, 10, 3},
      {"no peer", no_peer, 2, 4, 3, 10, 3},
      {"dependency peer outside the list", short_peers, 2, 4, 3, 10, 3},
      {"self dependency below counter 0", e.header, 2, 0, 3, 10, 3},
      {"counter range past 2^31", e.header, 2, 0x7FFFFFFF, 3, 10, 3},
      {"truncated", std::vector<std::uint8_t>(e.header.begin(), e.header.end() - 2), 2, 4, 3, 10, 3},
  };
  for (const Case& c : cases) {
    auto h = ChangeBlockMeta::decode(c.header, c.n, c.counter_start, c.counter_len, c.lamport_start, c.lamport_len);
    ASSERT_FALSE(h.has_value()) << c.name;
    // A damaged header has to be reported as a decode error and not as some other kind of failure.
    EXPECT_TRUE(h.error().is<QuibError::DecodeError>()) << c.name << ": " << h.error().message();
  }
}

TEST(BlockHeaderMeta, KeysAndContainerIdsAreDecodedOncePerHeader) {
  SharedArena a;
  ContainerIdx m = root(a, "tasks", ContainerType::Map);
  std::vector<Change> cs{change(1, 0, 0, 1, {}, {map_set(m, 0, "a", QuibValue::null())})};
  std::vector<std::uint8_t> bytes = encode_block(cs, a).value();
  auto h = decode_block_header(bytes);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->keys.get(), nullptr);
  // A header read on its own holds no keys yet; decoding the block with it fills them in, along
  // with the container IDs.
  ASSERT_TRUE(decode_block(bytes, a, &*h).has_value());
  const auto* keys = h->keys.get();
  const auto* cids = h->cids.get();
  ASSERT_NE(keys, nullptr);
  ASSERT_NE(cids, nullptr);
  EXPECT_EQ(keys->size(), 2u);  // "a" and the root's name
  ASSERT_TRUE(decode_block(bytes, a, &*h).has_value());
  // An unchanged address means that the second decode used the stored lists and did not build new
  // ones.
  EXPECT_EQ(h->keys.get(), keys);
  EXPECT_EQ(h->cids.get(), cids);
  auto empty = decode_keys({});
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

// ---- List values ---------------------------------------------------------------------------

TEST(ListValue, DecodesTheLeadingListAndHandsBackTheRest) {
  std::vector<std::uint8_t> two;
  // A list is its item count followed by that many values, with no end marker, so the count alone
  // decides where the list stops and the rest begins.
  write_varint_u64(two, 2);
  serialize_value(two, QuibValue::from_i64(-1));
  serialize_value(two, QuibValue::from_string("a"));
  std::vector<std::uint8_t> with_tail = two;
  with_tail.push_back(0xAB);

  struct Case {
    std::string name;
    std::vector<std::uint8_t> bytes;
    std::size_t items;
    std::string rest;
  };
  for (const Case& c : std::vector<Case>{{"empty list", {0x00, 0x01, 0x02}, 0, "01 02"},
                                         {"two items, no tail", two, 2, ""},
                                         {"two items and a tail", with_tail, 2, "AB"}}) {
    auto r = decode_list_value(c.bytes);
    ASSERT_TRUE(r.has_value()) << c.name;
    // Checked with ASSERT_ because the next line dereferences the result.
    ASSERT_NE(r->first.as_list(), nullptr) << c.name;
    EXPECT_EQ((*r->first.as_list())->size(), c.items) << c.name;
    EXPECT_EQ(hex(r->second), c.rest) << c.name;
  }
  // The inputs are no count at all, a count of 3 followed by a single byte, and a count of 2^32 -
  // 1 with nothing behind it. They share one message, so a caller cannot tell from it which part
  // of the list was missing.
  for (std::vector<std::uint8_t> bad : {std::vector<std::uint8_t>{}, std::vector<std::uint8_t>{0x03, 0x00},
                                        std::vector<std::uint8_t>{0xFF, 0xFF, 0xFF, 0xFF, 0x0F}}) {
    auto r = decode_list_value(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "Decode error: (Decode list value failed)");
  }
}

}  // namespace
}  // namespace quib
