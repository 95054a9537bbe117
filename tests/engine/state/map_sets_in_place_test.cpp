// Map sets on a map held as its stored bytes: the wrapper that takes them in
// place against one that decoded its state first, under random local sets
// and imported diffs; and stored bodies that are damaged or that the index
// does not read.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/state/app_state.h"
#include "engine/state/container_wrapper.h"
#include "engine/utils/kv_wrapper.h"
#include "tests/engine/common/hex_bytes.h"

namespace quib {
namespace {

using testing::hex;
using testing::to_hex;

// Short keys are held inline, long ones interned: both kinds of handle.
const char* const kKeys[] = {"a", "b", "k1", "k2", "zz", "a-long-key-0", "a-long-key-1", "task-01JABCDEFGH"};
constexpr Counter kChildren = 6;

ContainerID child(Counter c) { return ContainerID::new_normal(ID(1, c), ContainerType::Map); }

// A child container is only ever the value of one key, as in a document,
// where the op that creates it names its key: child c belongs to key c.
struct Model {
  std::mt19937 rng;

  explicit Model(unsigned seed) : rng(seed) {}
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); }
  std::optional<QuibValue> value(std::size_t key) {
    switch (pick(5)) {
      case 0: return std::nullopt;
      case 1: return QuibValue::from_i64(static_cast<std::int64_t>(pick(100)));
      case 2: return QuibValue::from_string(fmt::format("text {}", pick(100)));
      default:
        if (key >= static_cast<std::size_t>(kChildren)) return QuibValue::from_i64(-1);
        return QuibValue::from_container(child(static_cast<Counter>(key)));
    }
  }
  // A key and an entry for it.
  std::pair<InternalString, MapValue> set() {
    const std::size_t key = pick(std::size(kKeys));
    return {InternalString(kKeys[key]),
            MapValue{value(key), static_cast<Lamport>(pick(12)), static_cast<PeerID>(1 + pick(3))}};
  }
};

// The entry bytes of a random map under the root map "m".
SharedBytes stored_map(Model& m, ContainerIdx idx, const SharedArena& arena) {
  auto state = std::make_unique<MapState>(idx);
  const std::size_t n = m.pick(std::size(kKeys) + 1);
  for (std::size_t i = 0; i < n; ++i) {
    auto [key, entry] = m.set();
    state->insert(std::move(key), std::move(entry));
  }
  ContainerWrapper w = ContainerWrapper::from_state(ContainerState(std::move(state)), arena);
  return w.encode();
}

// The live entries as a visit of the wrapper gives them, in order.
using KeyFilter = std::function<bool(std::string_view)>;

std::vector<std::pair<std::string, QuibValue>> visited(ContainerWrapper& w, const KeyFilter& wanted) {
  std::vector<std::pair<std::string, QuibValue>> out;
  auto r = w.visit_map_entries([&](std::string_view k, const ValueView& v) { out.emplace_back(k, v.to_value()); },
                               wanted);
  EXPECT_TRUE(r);
  return out;
}

std::vector<std::pair<std::string, QuibValue>> live_entries(const MapState& map, const KeyFilter& wanted) {
  std::vector<std::pair<std::string, QuibValue>> out;
  for (const auto& [key, entry] : map.entries())
    if (entry.value && (!wanted || wanted(key.as_str()))) out.emplace_back(key.as_str(), *entry.value);
  return out;
}

const ResolvedMapDelta& map_event(const std::optional<EventDiff>& e) {
  EXPECT_TRUE(e.has_value());
  const ResolvedMapDelta* d = resolved_map_delta_of(*e);
  EXPECT_NE(d, nullptr);
  return *d;
}

// What the in-place wrapper answers without leaving its stored form, against
// the decoded state.
void expect_same_reads(ContainerWrapper& in_place, ContainerIdx idx, const MapState& decoded) {
  for (const char* key : kKeys) {
    SCOPED_TRACE(key);
    auto one = in_place.stored_map_entry(idx, key);
    ASSERT_TRUE(one);
    EXPECT_EQ(*one, decoded.get(key));
  }
  for (Counter c = 0; c < kChildren; ++c) {
    auto held = in_place.stored_map_holds(idx, child(c));
    ASSERT_TRUE(held);
    EXPECT_EQ(*held, decoded.get_child_index(child(c)).has_value()) << "child " << c;
  }
  if (in_place.has_map_overlay()) {
    // Unfiltered visits read the stored entries in a walk, filtered ones
    // through the index.
    const KeyFilter filters[] = {{}, [](std::string_view k) { return k.size() % 2 == 0; }};
    for (const KeyFilter& wanted : filters) EXPECT_EQ(visited(in_place, wanted), live_entries(decoded, wanted));
  }
  EXPECT_EQ(in_place.is_state_empty(), decoded.is_state_empty());
}

TEST(MapSetsInPlace, RandomSetsAndImportsMatchTheDecodedState) {
  const DiffCalcMode modes[] = {DiffCalcMode::Import, DiffCalcMode::ImportGreaterUpdates, DiffCalcMode::Linear,
                                DiffCalcMode::Checkout};
  for (unsigned seed = 0; seed < 300; ++seed) {
    SCOPED_TRACE(fmt::format("seed {}", seed));
    Model m(seed);
    SharedArena arena;
    const ContainerIdx idx = arena.register_container(ContainerID::new_root("m", ContainerType::Map));
    for (Counter c = 0; c < kChildren; ++c) arena.register_container(child(c));
    SharedBytes bytes = stored_map(m, idx, arena);
    auto in_place = ContainerWrapper::new_from_bytes(bytes);
    auto decoded = ContainerWrapper::new_from_bytes(bytes);
    ASSERT_TRUE(in_place && decoded);
    auto state = decoded->get_state_mut(idx);
    ASSERT_TRUE(state);
    MapState& reference = *(*state)->as_map();
    bool set_any = false;

    for (int step = 0; step < 24; ++step) {
      SCOPED_TRACE(fmt::format("step {}", step));
      const std::size_t what = m.pick(10);
      if (what < 4) {
        auto [key, e] = m.set();
        Op op(MapSet{key, e.value}, 0, idx);
        auto replaced = in_place->apply_local_map_set(idx, op, e.peer, e.lamp);
        ASSERT_TRUE(replaced);
        EXPECT_EQ(*replaced, reference.apply_local_op(op, e.peer, e.lamp));
        set_any = true;
      } else if (what < 9) {
        // Checkout comes rarely: it takes the map out of its stored form.
        const DiffCalcMode mode = modes[m.pick(m.pick(4) == 0 ? 4 : 3)];
        MapDelta delta;
        for (std::size_t i = 1 + m.pick(3); i > 0; --i) {
          auto [key, e] = m.set();
          std::optional<MapValue> written = std::move(e);
          if (mode == DiffCalcMode::Checkout && m.pick(3) == 0) written.reset();
          delta.updated.insert_or_assign(std::move(key), std::move(written));
        }
        DiffApplyContext ctx{arena, mode};
        const bool convert = m.pick(2) == 0;
        auto event = in_place->apply_map_delta(idx, delta, ctx, convert);
        ASSERT_TRUE(event);
        set_any = true;
        if (convert) {
          EventDiff expected = reference.apply_diff_and_convert(delta, ctx);
          EXPECT_EQ(map_event(*event).updated, resolved_map_delta_of(expected)->updated);
        } else {
          EXPECT_FALSE(event->has_value());
          reference.apply_diff(delta, ctx);
        }
      } else if (m.pick(4) == 0) {
        // A reader that needs the whole state makes it once.
        ASSERT_TRUE(in_place->get_state(idx));
        EXPECT_FALSE(in_place->has_map_overlay());
      }
      if (!in_place->has_state()) expect_same_reads(*in_place, idx, reference);
    }

    EXPECT_EQ(in_place->saved(), !set_any);
    EXPECT_EQ(to_hex(in_place->encode().view()), to_hex(decoded->encode().view()));
    auto value = in_place->get_value(idx);
    ASSERT_TRUE(value);
    EXPECT_EQ(*value, reference.get_value());
    auto made = in_place->get_state(idx);
    ASSERT_TRUE(made);
    const MapState& map = *(*made)->as_map();
    EXPECT_EQ(map.entries(), reference.entries());
    EXPECT_EQ(map.len(), reference.len());
    for (Counter c = 0; c < kChildren; ++c) EXPECT_EQ(map.get_child_index(child(c)), reference.get_child_index(child(c)));
  }
}

// An encode of the overlaid map is the decoded map's encode, and reading
// that back gives the same map: the overlay reaches snapshots whole.
TEST(MapSetsInPlace, AnEncodedOverlayReadsBackAsTheSetMap) {
  SharedArena arena;
  const ContainerIdx idx = arena.register_container(ContainerID::new_root("m", ContainerType::Map));
  // "a" -> 1 (peer 7, Lamport 3); "c" deleted (peer 7, Lamport 4).
  auto w = ContainerWrapper::new_from_bytes(
      SharedBytes(hex("00 01 00  01 01 61 03 02  01 01 63  01 07 00 00 00 00 00 00 00  00 03 00 04")));
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->apply_local_map_set(idx, Op(MapSet{InternalString("b"), QuibValue::from_i64(2)}, 0, idx), 9, 5));
  ASSERT_TRUE(w->apply_local_map_set(idx, Op(MapSet{InternalString("a"), std::nullopt}, 1, idx), 9, 6));
  EXPECT_TRUE(w->has_bytes());
  EXPECT_FALSE(w->has_state());
  EXPECT_FALSE(w->saved());
  // b -> 2; tombstones a, c; peers 7 and 9 in key order of first use.
  EXPECT_EQ(to_hex(w->encode().view()),
            "00 01 00 01 01 62 03 04 02 01 61 01 63 02 09 00 00 00 00 00 00 00 07 00 00 00 00 00 00 00 00 06 00 05 01 "
            "04");
  EXPECT_FALSE(w->has_map_overlay());
}

// A stored body that does not decode fails every set and check with the
// error the decoder gives, and leaves the wrapper as it was; a body that
// decodes but whose keys are out of order takes sets through its state.
TEST(MapSetsInPlace, DamagedOrUnorderedBodies) {
  struct Case {
    const char* name;
    const char* entry;
  };
  // Header "00 01 00", then value, tombstones, peers, records.
  const Case damaged[] = {
      {"value truncated", "00 01 00  02 01 61 03 02"},
      {"bad value tag", "00 01 00  01 01 61 63 02"},
      {"no tombstone count", "00 01 00  01 01 61 03 02"},
      {"tombstones truncated", "00 01 00  01 01 61 03 02  02 01 62"},
      {"peer count beyond the bytes", "00 01 00  01 01 61 03 02  00  05 07 00 00 00 00 00 00 00  00 01"},
      {"records truncated", "00 01 00  02 01 61 03 02 01 62 03 04  00  01 07 00 00 00 00 00 00 00  00 01"},
      {"peer index out of range", "00 01 00  01 01 61 03 02  00  01 07 00 00 00 00 00 00 00  01 01"},
      {"stored under a map id as a list", "01 01 00 00"},
  };
  SharedArena arena;
  const ContainerIdx idx = arena.register_container(ContainerID::new_root("m", ContainerType::Map));
  const Op set(MapSet{InternalString("z"), QuibValue::from_i64(1)}, 0, idx);
  MapDelta delta;
  delta.updated.emplace(InternalString("z"), MapValue{QuibValue::from_i64(1), 9, 9});
  for (const Case& c : damaged) {
    SCOPED_TRACE(c.name);
    auto reference = ContainerWrapper::new_from_bytes(SharedBytes(hex(c.entry)));
    ASSERT_TRUE(reference);
    auto expected = reference->get_state_mut(idx);
    ASSERT_FALSE(expected);
    auto w = ContainerWrapper::new_from_bytes(SharedBytes(hex(c.entry)));
    ASSERT_TRUE(w);
    auto checked = w->check_map(idx);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message(), expected.error().message());
    auto local = w->apply_local_map_set(idx, set, 9, 9);
    ASSERT_FALSE(local);
    EXPECT_EQ(local.error().message(), expected.error().message());
    auto imported = w->apply_map_delta(idx, delta, DiffApplyContext{arena, DiffCalcMode::Import}, true);
    ASSERT_FALSE(imported);
    EXPECT_EQ(imported.error().message(), expected.error().message());
    EXPECT_TRUE(w->saved());
    EXPECT_FALSE(w->has_map_overlay());
    EXPECT_EQ(to_hex(w->encode().view()), to_hex(hex(c.entry)));
  }

  // Keys "b" before "a", a repeated tombstone, a key both live and deleted
  // and a Lamport stored above 32 bits: the decoder reads these, the index
  // does not, so the sets go through the decoded state.
  const Case unordered[] = {
      {"live keys out of order",
       "00 01 00  02 01 62 03 02 01 61 03 04  00  01 07 00 00 00 00 00 00 00  00 01 00 02"},
      {"tombstone repeated", "00 01 00  00  02 01 61 01 61  01 07 00 00 00 00 00 00 00  00 01"},
      {"key live and deleted", "00 01 00  01 01 61 03 02  01 01 61  01 07 00 00 00 00 00 00 00  00 01 00 02"},
      {"lamport above 32 bits", "00 01 00  01 01 61 03 02  00  01 07 00 00 00 00 00 00 00  00 80 80 80 80 10"},
  };
  for (const Case& c : unordered) {
    SCOPED_TRACE(c.name);
    auto reference = ContainerWrapper::new_from_bytes(SharedBytes(hex(c.entry)));
    ASSERT_TRUE(reference);
    auto state = reference->get_state_mut(idx);
    ASSERT_TRUE(state) << state.error().message();
    (void)(*state)->as_map()->apply_local_op(set, 9, 9);
    auto w = ContainerWrapper::new_from_bytes(SharedBytes(hex(c.entry)));
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->apply_local_map_set(idx, set, 9, 9));
    EXPECT_TRUE(w->has_state());
    EXPECT_EQ(to_hex(w->encode().view()), to_hex(reference->encode().view()));
  }
}

// ---- The document state over a stored map ----

const ContainerID kRoot = ContainerID::new_root("m", ContainerType::Map);
const ContainerID kOther = ContainerID::new_root("n", ContainerType::Map);

// An entry's bytes for a map state holding `entries`.
SharedBytes entry_of(const SharedArena& arena, const ContainerID& id,
                     std::vector<std::pair<const char*, MapValue>> entries) {
  const ContainerIdx idx = arena.register_container(id);
  auto state = std::make_unique<MapState>(idx);
  for (auto& [key, value] : entries) state->insert(InternalString(key), std::move(value));
  return ContainerWrapper::from_state(ContainerState(std::move(state)), arena).encode();
}

// A state loaded from an image of stored entries, with the arena's parents
// set as the op log's registrar would set them.
struct Loaded {
  SharedArena arena;
  AppState state{arena, StateConfig{}, nullptr};
  ContainerIdx root = arena.register_container(kRoot);
  ContainerIdx other = arena.register_container(kOther);

  explicit Loaded(const std::vector<std::pair<ContainerID, SharedBytes>>& entries) {
    KvWrapper kv;
    for (const auto& [id, bytes] : entries) kv.set(ByteView(id.to_bytes()), bytes);
    auto image = kv.export_all();
    EXPECT_TRUE(image);
    EXPECT_TRUE(state.store().import_image(*image));
  }
  ContainerIdx child(Counter c) {
    ContainerIdx idx = arena.register_container(quib::child(c));
    arena.set_parent(idx, root);
    return idx;
  }
  // Takes the map the decoded way, as before sets went in place.
  void decode(ContainerIdx idx) { ASSERT_TRUE((*state.store().get_mut(idx))->get_state_mut(idx)); }
  std::vector<std::pair<std::string, QuibValue>> entries(const ContainerID& id) {
    std::vector<std::pair<std::string, QuibValue>> out;
    auto r = state.visit_map(id, [&](std::string_view k, const ValueView& v) { out.emplace_back(k, v.to_value()); });
    EXPECT_TRUE(r && *r);
    return out;
  }
};

std::vector<std::pair<ContainerID, SharedBytes>> stored_root() {
  SharedArena arena;
  return {{kRoot, entry_of(arena, kRoot,
                           {{"k", MapValue{QuibValue::from_container(child(0)), 3, 1}},
                            {"p", MapValue{QuibValue::from_i64(1), 4, 1}},
                            {"gone", MapValue{std::nullopt, 5, 1}}})},
          {child(0), entry_of(arena, child(0), {{"x", MapValue{QuibValue::from_string("in k"), 2, 1}}})}};
}

TEST(AppStateMapSetsInPlace, SetsImportsAndReadsMatchTheDecodedState) {
  Loaded in_place(stored_root());
  Loaded decoded(stored_root());
  decoded.decode(decoded.root);
  for (Loaded* l : {&in_place, &decoded}) {
    SCOPED_TRACE(l == &in_place ? "in place" : "decoded");
    l->state.set_recording(true);
    const ContainerIdx k = l->child(0);
    EXPECT_FALSE(l->state.is_deleted(k));
    // The stored child under "k" goes, so it is deleted.
    ASSERT_TRUE(l->state.apply_local_op(Op(MapSet{InternalString("k"), QuibValue::from_i64(7)}, 0, l->root), 9, 10));
    EXPECT_TRUE(l->state.is_deleted(k));

    // An import that brings a new child under "n" and loses on "p".
    const ContainerIdx n = l->child(1);
    MapDelta root_delta;
    root_delta.updated.emplace(InternalString("n"), MapValue{QuibValue::from_container(child(1)), 20, 2});
    root_delta.updated.emplace(InternalString("p"), MapValue{QuibValue::from_i64(2), 1, 2});
    root_delta.updated.emplace(InternalString("gone"), MapValue{QuibValue::from_i64(3), 5, 2});
    MapDelta child_delta;
    child_delta.updated.emplace(InternalString("y"), MapValue{QuibValue::from_string("in n"), 21, 2});
    RecordedDiffBatch batch;
    batch.new_version = Frontiers(ID(2, 1));
    batch.trigger = TriggerKind::Import;
    batch.diffs.push_back(ContainerDiff{StateDiff(make_raw_map_diff(root_delta)), l->root, false, DiffCalcMode::Import});
    batch.diffs.push_back(ContainerDiff{StateDiff(make_raw_map_diff(child_delta)), n, true, DiffCalcMode::Import});
    ASSERT_TRUE(l->state.apply_diff(std::move(batch), DiffCalcMode::Import));
    EXPECT_FALSE(l->state.is_deleted(n));
  }
  EXPECT_TRUE((*in_place.state.store().get_mut(in_place.root))->has_map_overlay());

  std::vector<DiffEvent> got = in_place.state.take_events();
  std::vector<DiffEvent> want = decoded.state.take_events();
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(want.size(), 1u);
  ASSERT_EQ(got[0].diffs.size(), want[0].diffs.size());
  for (std::size_t i = 0; i < got[0].diffs.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[0].diffs[i].idx, want[0].diffs[i].idx);
    EXPECT_EQ(got[0].diffs[i].path, want[0].diffs[i].path);
    EXPECT_EQ(resolved_map_delta_of(got[0].diffs[i].diff)->updated,
              resolved_map_delta_of(want[0].diffs[i].diff)->updated);
  }
  const ResolvedMapDelta* root_event = resolved_map_delta_of(got[0].diffs[0].diff);
  ASSERT_NE(root_event, nullptr);
  EXPECT_EQ(root_event->updated.size(), 2u);  // "n" and "gone"; "p" is older than the stored entry

  const std::vector<std::pair<std::string, QuibValue>> live = {
      {"gone", QuibValue::from_i64(3)},
      {"k", QuibValue::from_i64(7)},
      {"n", QuibValue::from_container(child(1))},
      {"p", QuibValue::from_i64(1)}};
  EXPECT_EQ(in_place.entries(kRoot), live);
  EXPECT_EQ(decoded.entries(kRoot), live);
  auto deep = in_place.state.get_deep_value();
  ASSERT_TRUE(deep);
  auto want_deep = decoded.state.get_deep_value();
  ASSERT_TRUE(want_deep);
  EXPECT_EQ(*deep, *want_deep);

  // The flushed entries are the same bytes.
  in_place.state.store().flush();
  decoded.state.store().flush();
  auto got_bytes = in_place.state.store().kv().get(ByteView(kRoot.to_bytes()));
  auto want_bytes = decoded.state.store().kv().get(ByteView(kRoot.to_bytes()));
  ASSERT_TRUE(got_bytes && want_bytes);
  EXPECT_EQ(to_hex(got_bytes->view()), to_hex(want_bytes->view()));
}

// A stored map whose body is damaged past its value section fails a batch
// that writes to it before any diff of the batch is applied, and fails a
// local set, with the decoder's error.
TEST(AppStateMapSetsInPlace, ADamagedStoredMapFailsBeforeAnyWrite) {
  SharedArena arena;
  const SharedBytes damaged(hex("00 01 00  01 01 61 03 02  00  01 07 00 00 00 00 00 00 00  05 01"));
  const SharedBytes fine = entry_of(arena, kOther, {{"a", MapValue{QuibValue::from_i64(1), 1, 7}}});
  Loaded l({{kRoot, damaged}, {kOther, fine}});
  auto w = ContainerWrapper::new_from_bytes(damaged);
  ASSERT_TRUE(w);
  const std::string expected = w->get_state_mut(l.root).error().message();

  MapDelta delta;
  delta.updated.emplace(InternalString("b"), MapValue{QuibValue::from_i64(2), 9, 9});
  RecordedDiffBatch batch;
  batch.new_version = Frontiers(ID(9, 0));
  batch.trigger = TriggerKind::Import;
  batch.diffs.push_back(ContainerDiff{StateDiff(make_raw_map_diff(delta)), l.other, false, DiffCalcMode::Import});
  batch.diffs.push_back(ContainerDiff{StateDiff(make_raw_map_diff(delta)), l.root, false, DiffCalcMode::Import});
  auto applied = l.state.apply_diff(std::move(batch), DiffCalcMode::Import);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().message(), expected);
  EXPECT_TRUE(l.state.frontiers().empty());
  const std::vector<std::pair<std::string, QuibValue>> unchanged = {{"a", QuibValue::from_i64(1)}};
  EXPECT_EQ(l.entries(kOther), unchanged);

  auto set = l.state.apply_local_op(Op(MapSet{InternalString("b"), QuibValue::from_i64(2)}, 0, l.root), 9, 9);
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().message(), expected);
}

}  // namespace
}  // namespace quib
