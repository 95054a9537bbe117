// The map state: its merge rule per diff mode, local ops with child
// containers, and the snapshot body in both directions.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/common/column_cursor.h"
#include "engine/encoding/compact.h"
#include "engine/state/map_state.h"
#include "tests/engine/common/hex_bytes.h"

namespace quib {
namespace {

using testing::hex;
using testing::to_hex;

// Packed by hand instead of registered in an arena, as these tests drive a map state on its own.
// Any operation or decode below must use this same index.
const ContainerIdx kIdx = ContainerIdx::pack(ContainerType::Map, 0);

QuibValue str(const char* s) { return QuibValue::from_string(s); }

// An absent value makes a tombstone, which still carries its Lamport and peer. That differs from a
// value of QuibValue::null(), which is a live entry.
MapValue entry(std::optional<QuibValue> v, Lamport lamp, PeerID peer) { return MapValue{std::move(v), lamp, peer}; }

// Each case starts from a fresh state with one stored entry under "k" and applies one incoming
// entry to it. The state and the returned event must agree: an entry that loses the merge changes
// neither.
TEST(MapStateMerge, EachModeDecidesWhetherAnEntryIsWritten) {
  struct Case {
    const char* name;
    MapValue stored;
    MapValue incoming;
    DiffCalcMode mode;
    bool written;
  };
  // In the import modes the Lamport is compared first and the peer only breaks ties. Stored (5, 1)
  // against incoming (4, 9) therefore keeps the stored entry despite the higher peer, while (5, 1)
  // against (5, 2) is replaced. Checkout and Linear write the incoming entry without that
  // comparison.
  const Case cases[] = {
      {"lower lamport loses", entry(str("x"), 5, 1), entry(str("y"), 4, 9), DiffCalcMode::Import, false},
      {"lower lamport loses (greater updates)", entry(str("x"), 5, 1), entry(str("y"), 4, 9),
       DiffCalcMode::ImportGreaterUpdates, false},
      {"higher lamport wins", entry(str("x"), 5, 9), entry(str("y"), 6, 1), DiffCalcMode::Import, true},
      {"equal lamport, higher peer wins", entry(str("x"), 5, 1), entry(str("y"), 5, 2), DiffCalcMode::Import, true},
      {"equal lamport, lower peer loses", entry(str("x"), 5, 2), entry(str("y"), 5, 1), DiffCalcMode::Import, false},
      {"equal pair is rewritten", entry(str("x"), 5, 2), entry(str("y"), 5, 2), DiffCalcMode::Import, true},
      {"late set loses to a newer deletion", entry(std::nullopt, 6, 1), entry(str("y"), 5, 3), DiffCalcMode::Import,
       false},
      {"checkout writes an older entry", entry(str("x"), 5, 1), entry(str("y"), 4, 9), DiffCalcMode::Checkout, true},
      {"linear writes an older entry", entry(str("x"), 5, 1), entry(str("y"), 4, 9), DiffCalcMode::Linear, true},
  };
  SharedArena arena;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MapState state(kIdx);
    state.insert(InternalString("k"), c.stored);
    MapDelta delta;
    delta.updated.emplace(InternalString("k"), c.incoming);
    EventDiff event = state.apply_diff_and_convert(delta, DiffApplyContext{arena, c.mode});
    const ResolvedMapDelta* resolved = resolved_map_delta_of(event);
    ASSERT_NE(resolved, nullptr);
    // get_entry also returns tombstones, so the case with the newer deletion can be compared like
    // the others.
    EXPECT_EQ(*state.get_entry("k"), c.written ? c.incoming : c.stored);
    EXPECT_EQ(resolved->updated.contains(InternalString("k")), c.written);
    // Only live entries count towards the length: the deletion that beats a late set leaves it at
    // 0.
    EXPECT_EQ(state.len(), state.get_entry("k")->value ? 1u : 0u);
  }
}

TEST(MapStateMerge, CheckoutRemovalTakesTheKeyOutAndReportsADeletion) {
  SharedArena arena;
  MapState state(kIdx);
  state.insert(InternalString("k"), entry(str("x"), 5, 1));
  MapDelta delta;
  // The empty optional stands in place of the whole MapValue, not of the value inside one. It
  // removes the key outright and leaves no tombstone, which is why the state is empty afterwards.
  delta.updated.emplace(InternalString("k"), std::nullopt);
  EventDiff event = state.apply_diff_and_convert(delta, DiffApplyContext{arena, DiffCalcMode::Checkout});
  EXPECT_EQ(state.get_entry("k"), nullptr);
  EXPECT_TRUE(state.is_state_empty());
  const ResolvedMapValue& v = resolved_map_delta_of(event)->updated.at(InternalString("k"));
  EXPECT_FALSE(v.value.has_value());
  // A removed key has no entry to take an ID from, so the event carries the largest 32-bit Lamport
  // and peer 0.
  EXPECT_EQ(v.idlp.lamport, 4294967295u);
  EXPECT_EQ(v.idlp.peer, 0u);
  std::vector<std::uint8_t> out;
  state.encode(out);
  // Three zero counts: live entries, tombstones and peers. A tombstone left behind would show up
  // in the second.
  EXPECT_EQ(to_hex(out), "00 00 00");
}

TEST(MapStateLocal, ReplacingAChildReportsItAndDropsItsKey) {
  const ContainerID child = ContainerID::new_normal(ID(1, 0), ContainerType::Map);
  MapState state(kIdx);
  // Sets "k" as peer 1 and returns the child containers that the write displaced.
  auto set = [&](std::optional<QuibValue> v, Lamport lamp) {
    return state.apply_local_op(Op(MapSet{InternalString("k"), std::move(v)}, 0, kIdx), 1, lamp);
  };
  EXPECT_TRUE(set(QuibValue::from_container(child), 1).empty());
  EXPECT_EQ(state.get_child_index(child), InternalString("k"));
  // The same child written again keeps its key.
  state.insert(InternalString("k"), entry(QuibValue::from_container(child), 1, 1));
  // The old and new values are the same ID here, so an insert that recorded the new child and then
  // dropped the old one would lose the key.
  EXPECT_EQ(state.get_child_index(child), InternalString("k"));
  std::vector<ContainerID> replaced = set(str("plain"), 2);
  ASSERT_EQ(replaced.size(), 1u);
  EXPECT_EQ(replaced[0], child);
  EXPECT_FALSE(state.get_child_index(child).has_value());
  // A local delete keeps a tombstone.
  set(std::nullopt, 3);
  // The length leaves tombstones out, but is_state_empty counts them, because the deletion still
  // has to be kept and encoded.
  EXPECT_EQ(state.len(), 0u);
  EXPECT_FALSE(state.is_state_empty());
  EXPECT_FALSE(state.get("k").has_value());
}

// Body bytes of a map with live "a" (null, peer 7, Lamport 3) and deleted
// "b" (peer 7, Lamport 5).
constexpr const char* kExampleBody = "01 01 61 00  01 01 62  01 07 00 00 00 00 00 00 00  00 03 00 05";

// Decodes in two stages: the live values first, then tombstones, peers and records against them.
// An error from either stage comes back through the same result.
QuibResult<MapState> decode_body(const std::vector<std::uint8_t>& body) {
  auto value = decode_map_value(body);
  if (!value) return std::unexpected(value.error());
  return MapState::decode(kIdx, value->first, value->second);
}

TEST(MapStateSnapshot, BodiesRoundTrip) {
  MapState empty(kIdx);
  std::vector<std::uint8_t> out;
  empty.encode(out);
  EXPECT_EQ(to_hex(out), "00 00 00");
  auto back = decode_body(out);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->is_state_empty());

  MapState state(kIdx);
  state.insert(InternalString("a"), entry(QuibValue::null(), 3, 7));
  state.insert(InternalString("b"), entry(std::nullopt, 5, 7));
  out.clear();
  state.encode(out);
  // One live entry, "a" with null; one tombstone, "b"; one peer, 7, in eight little-endian bytes;
  // then a (peer index, Lamport) pair per key, 0 and 3 for "a", 0 and 5 for "b". The pairs follow
  // key order across live and deleted keys together.
  EXPECT_EQ(out, hex(kExampleBody));

  auto decoded = decode_body(hex(kExampleBody));
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(decoded->len(), 1u);
  EXPECT_FALSE(decoded->is_state_empty());
  EXPECT_FALSE(decoded->get("b").has_value());
  EXPECT_EQ(*decoded->get_entry("b"), entry(std::nullopt, 5, 7));
  EXPECT_EQ(*decoded->get_entry("a"), entry(QuibValue::null(), 3, 7));
}

TEST(MapStateSnapshot, LiveEntriesAreWrittenInKeyOrder) {
  // Enough keys that a hash table's order would differ from theirs.
  std::vector<std::string> keys;
  // The zero padding makes string order equal numeric order. Without it "k10" would sort before
  // "k2" and the final comparison with keys would fail.
  for (int i = 0; i < 64; ++i) keys.push_back(fmt::format("k{:02}", i));
  auto encoded = [&](bool reversed) {
    MapState state(kIdx);
    for (int i = 0; i < 64; ++i) {
      // Key and value both come from k, so the two runs hold equal entries and differ only in
      // insertion order.
      const int k = reversed ? 63 - i : i;
      state.insert(InternalString(keys[k]), entry(QuibValue::from_i64(k), 1, 1));
    }
    std::vector<std::uint8_t> out;
    state.encode(out);
    return out;
  };
  const std::vector<std::uint8_t> forward = encoded(false);
  EXPECT_EQ(forward, encoded(true));
  std::vector<std::string> seen;
  ColumnCursor reader(forward);
  // The live entries open the body, so the cursor can read them from its start and leave the rest
  // unread.
  ASSERT_TRUE(visit_value_map(reader, [&](std::string_view key, const ValueView&) { seen.emplace_back(key); }));
  EXPECT_EQ(seen, keys);
}

TEST(MapStateSnapshot, WideLamportsAndKeysBothLiveAndDeleted) {
  // One peer (7); a live key "a" (null) and, where the case says so, "a" again among the deleted keys.
  const std::string kPeer = "01 07 00 00 00 00 00 00 00";
  struct Case {
    const char* name;
    std::string body;
    std::optional<QuibValue> value;
    Lamport lamport;
    std::size_t len;
  };
  // Lamports are varints of seven bits a byte, low bits first, and the state keeps the low 32
  // bits. In 80 80 80 80 10 the last byte gives 16 shifted by 28, which is 2^32, so 0 remains;
  // with 85 in front, 5 remains.
  const Case cases[] = {
      {"Lamport 2^32 keeps its low bits", "01 01 61 00 00 " + kPeer + " 00 80 80 80 80 10", QuibValue::null(), 0, 1},
      {"Lamport 2^32 + 5", "01 01 61 00 00 " + kPeer + " 00 85 80 80 80 10", QuibValue::null(), 5, 1},
      {"Lamport 2^64 - 1", "01 01 61 00 00 " + kPeer + " 00 FF FF FF FF FF FF FF FF FF 01", QuibValue::null(),
       0xFFFFFFFFu, 1},
      // Listed twice, read twice: deleted, with the second record's Lamport.
      {"key both live and deleted", "01 01 61 00 01 01 61 " + kPeer + " 00 03 00 04", std::nullopt, 4, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto state = decode_body(hex(c.body));
    ASSERT_TRUE(state) << state.error().message();
    EXPECT_EQ(*state->get_entry("a"), entry(c.value, c.lamport, 7));
    EXPECT_EQ(state->len(), c.len);
    EXPECT_FALSE(state->is_state_empty());
    // Two records for "a" still make one entry.
    EXPECT_EQ(state->entries().size(), 1u);
  }
  // The state reads back as what it holds: one tombstone.
  auto both = decode_body(hex("01 01 61 00 01 01 61 " + kPeer + " 00 03 00 04"));
  ASSERT_TRUE(both);
  std::vector<std::uint8_t> out;
  both->encode(out);
  // Two records went in and one comes out: no live entries, the tombstone "a", and the second
  // record's Lamport 4.
  EXPECT_EQ(to_hex(out), "00 01 01 61 " + kPeer + " 00 04");
}

TEST(MapStateSnapshot, CorruptBodiesAreDecodeErrors) {
  const char* kPeer = "01 07 00 00 00 00 00 00 00";
  struct Case {
    const char* name;
    std::string body;
  };
  // The cases damage the body section by section, from values to records. With one peer in the
  // table only index 0 is valid, so 01 is the first index out of range. The last varint has ten
  // bytes, and its final 7F sets bits beyond the 64th, where 01 would still fit.
  const Case cases[] = {
      {"value part cut short", "01 01 61"},
      {"tombstone list cut short", "00 01"},
      {"tombstone key not UTF-8", "00 01 01 FF"},
      {"peer count beyond the input", "00 00 05 07"},
      {"peer table cut short", "00 00 01 07 00"},
      {"record missing", std::string("01 01 61 00 00 ") + kPeer},
      {"record cut short", std::string("01 01 61 00 00 ") + kPeer + " 00"},
      {"peer index equal to the table length", std::string("01 01 61 00 00 ") + kPeer + " 01 03"},
      {"lamport varint too long", std::string("01 01 61 00 00 ") + kPeer + " 00 FF FF FF FF FF FF FF FF FF 7F"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decode_body(hex(c.body));
    ASSERT_FALSE(r);
    // The first case fails while the values are decoded and the others in the later stage, yet
    // both must report the same kind of error.
    EXPECT_TRUE(r.error().is<QuibError::DecodeError>()) << r.error().message();
  }
}

}  // namespace
}  // namespace quib
