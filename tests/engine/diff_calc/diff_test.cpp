// Composition and emptiness of diff records.
#include <gtest/gtest.h>

#include "engine/diff_calc/diff.h"

namespace quib {
namespace {

MapValue mv(std::int64_t v, Lamport lamp, PeerID peer) { return MapValue{QuibValue::from_i64(v), lamp, peer}; }

// Each case composes two one-entry deltas for the same key, so the result shows how stamps are
// compared: Lamport time first, then peer. Lamport 5 of peer 3 beats Lamport 5 of peer 2, while
// Lamport 4 of peer 9 loses to it although 9 is the greater peer.
TEST(MapDeltaCompose, GreaterStampWinsAndAbsentEntriesYield) {
  struct Case {
    const char* name;
    std::optional<std::optional<MapValue>> a;  // outer none: key not in a
    std::optional<MapValue> b;
    std::optional<MapValue> expected;
  };
  const Case cases[] = {
      {"new key", std::nullopt, mv(1, 1, 1), mv(1, 1, 1)},
      {"equal stamp keeps the first", std::optional<MapValue>(mv(1, 5, 2)), mv(2, 5, 2), mv(1, 5, 2)},
      {"higher peer wins", std::optional<MapValue>(mv(1, 5, 2)), mv(2, 5, 3), mv(2, 5, 3)},
      {"lower lamport loses", std::optional<MapValue>(mv(1, 5, 2)), mv(2, 4, 9), mv(1, 5, 2)},
      {"absent in b keeps a", std::optional<MapValue>(mv(1, 5, 2)), std::nullopt, mv(1, 5, 2)},
      {"absent in a is replaced", std::optional<MapValue>(std::nullopt), mv(2, 1, 1), mv(2, 1, 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MapDelta a, b;
    // An inner none still emplaces the key, so `a` then holds an entry without a value; an outer
    // none leaves `a` with no entry.
    if (c.a) a.updated.emplace(InternalString("k"), *c.a);
    b.updated.emplace(InternalString("k"), c.b);
    auto r = compose(StateDiff(make_raw_map_diff(a)), StateDiff(make_raw_map_diff(b)));
    ASSERT_TRUE(r);
    EXPECT_EQ(map_delta_of(*r->as_internal())->updated.at(InternalString("k")), c.expected);
  }
}

TEST(StateDiffCompose, MismatchedPairsHandTheFirstBack) {
  MapDelta one;
  one.updated.emplace(InternalString("k"), mv(1, 1, 1));
  StateDiff raw(make_raw_map_diff(one));
  StateDiff event(make_event_map_diff(ResolvedMapDelta{}));
  auto r = compose(raw, event);
  ASSERT_FALSE(r);
  // The event delta is empty, so a size of one shows that the error carries the first argument
  // with its entry intact.
  EXPECT_EQ(map_delta_of(*r.error().as_internal())->updated.size(), 1u);
  EXPECT_FALSE(compose(StateDiff(), raw));
  EXPECT_FALSE(compose(StateDiff(RawDiff(RawDiff::Unknown{})), StateDiff(RawDiff(RawDiff::Unknown{}))));
}

TEST(DiffEmptiness, ByKind) {
  MapDelta deleted;
  // An entry without a value records a deletion and still counts as a change: emptiness depends on
  // the entries, not on their values.
  deleted.updated.emplace(InternalString("k"), MapValue{std::nullopt, 1, 1});
  EXPECT_TRUE(is_empty(StateDiff()));
  EXPECT_TRUE(is_empty(RawDiff(RawDiff::Unknown{})));
  EXPECT_TRUE(is_empty(EventDiff(EventDiff::Unknown{})));
  EXPECT_TRUE(is_empty(make_raw_map_diff(MapDelta{})));
  EXPECT_FALSE(is_empty(make_raw_map_diff(deleted)));
}

}  // namespace
}  // namespace quib
