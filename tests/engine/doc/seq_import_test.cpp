// Documents importing list, movable-list and text changes: any delivery
// order of three peers' changes gives byte-identical snapshots, and a change
// whose positions or elements the document does not have is refused whole,
// leaving the document as it was, on every replica alike.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <numeric>
#include <random>

#include "engine/blob/blob_header.h"
#include "tests/engine/diff_calc/seq_fixture.h"
#include "tests/engine/doc/doc_fixtures.h"

namespace quib {
namespace {

// An updates blob holding `changes`, whose values live in `arena`.
std::vector<std::uint8_t> blob_of(const SharedArena& arena, const std::vector<Change>& changes) {
  ChangeStore store(arena, make_merge_interval());
  VersionVector vv;
  for (const Change& c : changes) {
    EXPECT_TRUE(store.insert_change(c, false, false));
    vv.set_max(c.id.peer, c.ctr_end());
  }
  auto blob = encode_with_header(EncodeMode::FastUpdates, [&](std::vector<std::uint8_t>& out) {
    return store.export_changes_between(VersionVector(), ImVersionVector(), vv, out);
  });
  EXPECT_TRUE(blob);
  return blob ? *blob : std::vector<std::uint8_t>();
}

// Writes the blobs as one seed of the doc_updates fuzz target (mode byte,
// blobs split by its separator).
void write_seed(const std::string& dir, std::string name, const std::vector<std::vector<std::uint8_t>>& blobs) {
  for (char& ch : name)
    if (ch == ' ') ch = '_';
  std::ofstream out(dir + "/crafted_" + name, std::ios::binary);
  out.put(0);
  for (std::size_t i = 0; i < blobs.size(); ++i) {
    if (i > 0) out << "\n~~kiv-blob~~\n";
    out.write(reinterpret_cast<const char*>(blobs[i].data()), static_cast<std::streamsize>(blobs[i].size()));
  }
}

const ContainerID kText = ContainerID::new_root("t", ContainerType::Text);

ListOpContent insert_text(const SharedArena& arena, std::uint32_t pos, std::string_view text) {
  StrAllocResult at = arena.alloc_str(text);
  return ListOpContent::InsertText{at.bytes, at.unicode.start, at.unicode.len(), pos};
}

// A mark over [start, end) of a text: its two ops, as the text handler
// writes them.
ChangeBuilder& mark(ChangeBuilder& b, ContainerIdx text, std::uint32_t start, std::uint32_t end) {
  return b.op(ListOpContent::StyleStart{start, end, InternalString("bold"), QuibValue::from_bool(true), TextStyleInfo{0x84}},
              text)
      .op(ListOpContent::StyleEnd{}, text);
}

std::vector<std::uint8_t> snapshot(QuibDoc& d) {
  auto s = d.export_blob(ExportMode::snapshot());
  EXPECT_TRUE(s) << s.error().message();
  return s ? *s : std::vector<std::uint8_t>();
}

TEST(SeqImport, AnyDeliveryOrderGivesByteIdenticalSnapshots) {
  Scenario sc(11, 6);
  std::vector<std::vector<std::uint8_t>> blobs;
  for (const Change& c : sc.changes) blobs.push_back(blob_of(sc.arena, {c}));

  auto import_in = [&](const std::vector<std::size_t>& order) {
    QuibDoc d = auto_doc(99);
    for (std::size_t k : order) {
      auto r = d.import(blobs[k]);
      EXPECT_TRUE(r) << r.error().message();
    }
    EXPECT_TRUE(d.pending_change_counts().empty());
    return d;
  };
  std::vector<std::size_t> causal(blobs.size());
  std::iota(causal.begin(), causal.end(), 0);
  QuibDoc reference = import_in(causal);
  Replica built(sc.arena);
  for (const Change& c : sc.changes) ASSERT_TRUE(built.deliver(c));
  EXPECT_EQ(deep(reference), built.value());
  const std::vector<std::uint8_t> want = snapshot(reference);

  std::vector<int> peers = {1, 2, 3};
  do {
    std::vector<std::size_t> order;
    for (int p : peers)
      for (std::size_t k = 0; k < sc.changes.size(); ++k)
        if (sc.changes[k].id.peer == static_cast<PeerID>(p)) order.push_back(k);
    QuibDoc d = import_in(order);
    EXPECT_EQ(snapshot(d), want) << peers[0] << peers[1] << peers[2];
  } while (std::next_permutation(peers.begin(), peers.end()));

  std::mt19937 rng(5);
  for (int run = 0; run < 200; ++run) {
    std::vector<std::size_t> order = causal;
    std::shuffle(order.begin(), order.end(), rng);
    QuibDoc d = import_in(order);
    EXPECT_EQ(snapshot(d), want) << "run " << run;
  }

  // A snapshot reads back as the same document.
  auto loaded = QuibDoc::from_snapshot(want);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(deep(*loaded), deep(reference));
}

// A list [1, 2, 3] by peer 1 and then a movable list [7, 8] and a text
// "abc" by peer 2, then a crafted change by peer 9 on top of both.
struct CraftedCase {
  const char* name;
  std::function<Change(const SharedArena&, ContainerIdx list, ContainerIdx movable, Frontiers deps)> make;
  bool out_of_bound;  // else data corruption
};

TEST(SeqImport, ACraftedChangeIsRefusedWholeAndLeavesTheDocumentAsItWas) {
  auto v = [](int x) { return QuibValue::from_i64(x); };
  const std::vector<CraftedCase> cases = {
      {"list insert past the end",
       [&](const SharedArena& a, ContainerIdx l, ContainerIdx, Frontiers f) {
         return ChangeBuilder(9, 0, f).op(insert_values(a, 4, {v(0)}), l).done();
       },
       true},
      {"list delete past the end",
       [&](const SharedArena&, ContainerIdx l, ContainerIdx, Frontiers f) {
         return ChangeBuilder(9, 0, f).op(delete_at(ID(1, 1), 1, 5), l).done();
       },
       true},
      {"backward delete past the end",
       [&](const SharedArena&, ContainerIdx l, ContainerIdx, Frontiers f) {
         return ChangeBuilder(9, 0, f).op(delete_at(ID(1, 2), 3, -2), l).done();
       },
       true},
      {"concurrent insert past the end of its own version",
       [&](const SharedArena& a, ContainerIdx l, ContainerIdx, Frontiers) {
         return ChangeBuilder(9, 0, Frontiers()).op(insert_values(a, 2, {v(0)}), l).done();
       },
       true},
      // Past the end at the op's own version ([1]), and deleted again by
      // the same change: the change leaves nothing for the state to check,
      // so a replica whose calculation starts above the empty version must
      // find the fault in the op itself, as one that starts below does.
      {"insert past the end of its own version, then its delete",
       [&](const SharedArena& a, ContainerIdx l, ContainerIdx, Frontiers) {
         return ChangeBuilder(9, 0, Frontiers::from_ids({ID(1, 0)}))
             .op(insert_values(a, 2, {v(0)}), l)
             .op(delete_at(ID(9, 0), 2, 1), l)
             .done();
       },
       true},
      {"insert past the end of a new root list",
       [&](const SharedArena& a, ContainerIdx, ContainerIdx, Frontiers f) {
         ContainerIdx fresh = a.register_container(ContainerID::new_root("new", ContainerType::List));
         return ChangeBuilder(9, 0, f).op(insert_values(a, 1, {v(0)}), fresh).done();
       },
       true},
      {"move from past the end of its own version within the source",
       [&](const SharedArena&, ContainerIdx, ContainerIdx m, Frontiers) {
         return ChangeBuilder(9, 0, Frontiers::from_ids({ID(2, 0)}))
             .op(ListOpContent::Move{1, IdLp(2, 0), 0}, m)
             .done();
       },
       true},
      {"move from past the end",
       [&](const SharedArena&, ContainerIdx, ContainerIdx m, Frontiers f) {
         return ChangeBuilder(9, 0, f).op(ListOpContent::Move{5, IdLp(2, 0), 0}, m).done();
       },
       true},
      {"move of an element that does not exist",
       [&](const SharedArena&, ContainerIdx, ContainerIdx m, Frontiers f) {
         return ChangeBuilder(9, 0, f).op(ListOpContent::Move{0, IdLp(77, 40), 1}, m).done();
       },
       false},
      {"set of an element that does not exist",
       [&](const SharedArena&, ContainerIdx, ContainerIdx m, Frontiers f) {
         return ChangeBuilder(9, 0, f).op(ListOpContent::Set{IdLp(77, 40), v(0)}, m).done();
       },
       false},
      {"text insert past the end",
       [&](const SharedArena& a, ContainerIdx, ContainerIdx, Frontiers f) {
         return ChangeBuilder(9, 0, f).op(insert_text(a, 4, "x"), a.register_container(kText)).done();
       },
       true},
      {"text delete past the end",
       [&](const SharedArena& a, ContainerIdx, ContainerIdx, Frontiers f) {
         return ChangeBuilder(9, 0, f).op(delete_at(ID(2, 3), 1, 5), a.register_container(kText)).done();
       },
       true},
      {"mark past the end of the text",
       [&](const SharedArena& a, ContainerIdx, ContainerIdx, Frontiers f) {
         ChangeBuilder b(9, 0, f);
         return mark(b, a.register_container(kText), 1, 9).done();
       },
       true},
      // As for the list above: "a" at the op's own version, and nothing left
      // of the insert for the state to check.
      {"text insert past the end of its own version, then its delete",
       [&](const SharedArena& a, ContainerIdx, ContainerIdx, Frontiers) {
         ContainerIdx t = a.register_container(kText);
         return ChangeBuilder(9, 0, Frontiers::from_ids({ID(2, 2)}))
             .op(insert_text(a, 2, "x"), t)
             .op(delete_at(ID(9, 0), 2, 1), t)
             .done();
       },
       true},
      {"mark past the end of its own version",
       [&](const SharedArena& a, ContainerIdx, ContainerIdx, Frontiers) {
         ChangeBuilder b(9, 0, Frontiers::from_ids({ID(2, 2)}));
         return mark(b, a.register_container(kText), 0, 3).done();
       },
       true},
      {"move in a plain list",
       [&](const SharedArena&, ContainerIdx l, ContainerIdx, Frontiers f) {
         return ChangeBuilder(9, 0, f).op(ListOpContent::Move{0, IdLp(1, 0), 1}, l).done();
       },
       false},
  };

  SharedArena arena;
  ContainerIdx l = arena.register_container(kList);
  ContainerIdx m = arena.register_container(kMovable);
  ContainerIdx t = arena.register_container(kText);
  Change base1 = ChangeBuilder(1, 0, Frontiers()).op(insert_values(arena, 0, {v(1), v(2), v(3)}), l).done();
  // Peer 2 builds on peer 1, so that an import above both starts its
  // calculation above the empty version.
  Change base2 = ChangeBuilder(2, 0, Frontiers::from_ids({ID(1, 2)}))
                     .op(insert_values(arena, 0, {v(7), v(8)}), m)
                     .op(insert_text(arena, 0, "abc"), t)
                     .done();
  const Frontiers top = Frontiers::from_ids({ID(2, 4)});
  Change good = ChangeBuilder(3, 0, top).op(insert_values(arena, 3, {v(4)}), l).done();

  for (const CraftedCase& c : cases) {
    SCOPED_TRACE(c.name);
    Change bad = c.make(arena, l, m, top);
    std::vector<std::uint8_t> bad_blob = blob_of(arena, {bad});
    if (const char* dir = std::getenv("KIV_WRITE_SEEDS")) write_seed(dir, c.name, {blob_of(arena, {base1, base2}), bad_blob});
    // Alone, and together with a good change in one blob: neither enters.
    for (bool with_good : {false, true}) {
      QuibDoc d = auto_doc(50);
      ASSERT_TRUE(d.import(blob_of(arena, {base1, base2})));
      const std::vector<std::uint8_t> before = snapshot(d);
      const QuibValue before_value = deep(d);
      const VersionVector before_vv = d.oplog_vv();
      auto r = d.import(with_good ? blob_of(arena, {good, bad}) : bad_blob);
      ASSERT_FALSE(r);
      if (c.out_of_bound) {
        EXPECT_TRUE(r.error().get_if<QuibError::OutOfBound>()) << r.error().message();
      } else {
        EXPECT_TRUE(r.error().get_if<QuibError::DecodeDataCorruptionError>()) << r.error().message();
      }
      EXPECT_EQ(d.oplog_vv(), before_vv);
      EXPECT_TRUE(d.pending_change_counts().empty());
      EXPECT_EQ(snapshot(d), before);
      EXPECT_EQ(deep(d), before_value);
      // The document goes on as one that never saw the bad change.
      ASSERT_TRUE(d.import(blob_of(arena, {good})));
      QuibDoc clean = auto_doc(50);
      ASSERT_TRUE(clean.import(blob_of(arena, {base1, base2, good})));
      EXPECT_EQ(snapshot(d), snapshot(clean));
    }
    // A replica that gets the bad change first files it as waiting (or
    // refuses it at once); what it waits for still comes in, and the bad
    // change is dropped.
    QuibDoc early = auto_doc(51);
    if (early.import(bad_blob)) {
      EXPECT_EQ(early.pending_change_counts().size(), 1u);
      EXPECT_EQ(deep(early), deep(auto_doc(52)));
    }
    ASSERT_TRUE(early.import(blob_of(arena, {base1, base2})));
    EXPECT_TRUE(early.pending_change_counts().empty());
    QuibDoc base = auto_doc(51);
    ASSERT_TRUE(base.import(blob_of(arena, {base1, base2})));
    EXPECT_EQ(snapshot(early), snapshot(base));
  }
}

// A root that only a waiting change names stays out of the document's value
// until the change applies, unless a change the document holds names it.
TEST(SeqImport, ARootOfAWaitingChangeShowsOnceTheChangeApplies) {
  SharedArena arena;
  ContainerIdx l = arena.register_container(kList);
  ContainerIdx w = arena.register_container(ContainerID::new_root("w", ContainerType::List));
  Change first = ChangeBuilder(1, 0, Frontiers()).op(insert_values(arena, 0, {i64(1)}), l).done();
  Change waiting = ChangeBuilder(2, 0, Frontiers::from_ids({ID(1, 0)})).op(insert_values(arena, 0, {i64(2)}), w).done();
  Change concurrent = ChangeBuilder(3, 0, Frontiers()).op(insert_values(arena, 0, {i64(3)}), w).done();
  QuibDoc all = auto_doc(50);
  ASSERT_TRUE(all.import(blob_of(arena, {first, waiting})));

  QuibDoc d = auto_doc(50);
  ASSERT_TRUE(d.import(blob_of(arena, {waiting})));
  EXPECT_EQ(d.pending_change_counts().size(), 1u);
  EXPECT_EQ(deep(d), deep(auto_doc(51)));
  ASSERT_TRUE(d.import(blob_of(arena, {first})));
  EXPECT_TRUE(d.pending_change_counts().empty());
  EXPECT_EQ(deep(d), deep(all));

  // Named by a change that enters with the waiting one: shown at once.
  QuibDoc both = auto_doc(50);
  ASSERT_TRUE(both.import(blob_of(arena, {concurrent, waiting})));
  EXPECT_EQ(both.pending_change_counts().size(), 1u);
  EXPECT_EQ(deep(both), map_of({{"w", QuibValue::from_list(QuibValueList{i64(3)})}}));
}

}  // namespace
}  // namespace quib
