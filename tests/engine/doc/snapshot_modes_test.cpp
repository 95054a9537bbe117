// Shallow, state-only and versioned snapshots: what their bodies hold, what
// a document loaded from them shows and accepts afterwards, and that the
// exporting document ends where it started.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

#include "engine/blob/blob_header.h"
#include "engine/blob/fast_snapshot.h"
#include "engine/utils/kv_wrapper.h"
#include "tests/engine/blob/hostile_inputs.h"
#include "tests/engine/doc/doc_fixtures.h"

namespace quib {
namespace {

using Bytes = std::vector<std::uint8_t>;

FastSnapshotBody sections_of(const Bytes& blob) {
  auto parsed = parse_header(ByteView(blob.data(), blob.size()), true);
  EXPECT_TRUE(parsed);
  EXPECT_EQ(parsed->mode, EncodeMode::FastSnapshot);
  auto body = parse_snapshot_sections(SharedBytes::copy_of(parsed->body));
  EXPECT_TRUE(body) << body.error().message();
  return *body;
}

Bytes blob_of(const FastSnapshotBody& body) {
  auto blob = encode_with_header(EncodeMode::FastSnapshot,
                                 [&](std::vector<std::uint8_t>& out) { return encode_snapshot_sections(body, out); });
  EXPECT_TRUE(blob);
  return *blob;
}

Bytes exported(QuibDoc& d, const ExportMode& mode) {
  auto blob = d.export_blob(mode);
  EXPECT_TRUE(blob) << blob.error().message();
  return blob ? *blob : Bytes();
}

QuibDoc loaded(const Bytes& blob) {
  auto d = QuibDoc::from_snapshot(blob);
  EXPECT_TRUE(d) << d.error().message();
  return d ? std::move(*d) : auto_doc(98);
}

struct Version {
  Frontiers frontiers;
  VersionVector vv;
};

Version version_of(const QuibDoc& d) { return Version{d.oplog_frontiers(), d.oplog_vv()}; }

// The value of `d` at `f`, read by checking it out and back.
QuibValue value_at(QuibDoc& d, const Frontiers& f) {
  EXPECT_TRUE(d.checkout(f));
  QuibValue v = deep(d);
  EXPECT_TRUE(d.checkout_to_latest());
  return v;
}

// One transaction of `count` keys under the root map "m", so counters
// 0 .. count-1 of peer 1 are its ops.
QuibDoc keys_doc(int count) {
  QuibDoc d = auto_doc(1);
  for (int i = 0; i < count; ++i) EXPECT_TRUE(d.get_map("m").insert(fmt::format("k{}", i), i));
  d.commit();
  return d;
}

TEST(ShallowSnapshot, TheLatestStateTravelsOnlyPastTheThreshold) {
  QuibDoc d = keys_doc(300);
  struct Case {
    Counter root;
    bool state_section;
  };
  // The root's own op counts: a root at 44 leaves 256 ops, at 43 257.
  for (Case c : {Case{44, false}, Case{43, true}, Case{299, false}}) {
    SCOPED_TRACE(c.root);
    Bytes blob = exported(d, ExportMode::ShallowSnapshot{Frontiers(ID(1, c.root))});
    FastSnapshotBody body = sections_of(blob);
    EXPECT_EQ(body.state_bytes.has_value(), c.state_section);
    EXPECT_FALSE(body.shallow_root_state_bytes.empty());
    QuibDoc copy = loaded(blob);
    EXPECT_EQ(deep(copy), deep(d));
    EXPECT_EQ(copy.oplog_vv(), d.oplog_vv());
    EXPECT_EQ(copy.oplog_frontiers(), d.oplog_frontiers());
    EXPECT_FALSE(copy.is_detached());
  }
}

// Two peers with a nested map: concurrent edits with a sync every sixth
// step at first, then turns in which each edit reaches the other peer before
// it edits, so that from step 12 on every change descends from the one
// before and can root a shallow history. The versions they saw.
struct History {
  QuibDoc a = auto_doc(1);
  QuibDoc b = auto_doc(2);
  std::vector<Version> versions;

  History() {
    std::mt19937 rng(5);
    for (int step = 0; step < 40; ++step) {
      QuibDoc& d = step % 3 == 0 ? b : a;
      const std::string key(1, static_cast<char>('a' + rng() % 5));
      if (step % 7 == 3) {
        auto child = d.get_map("m").get_or_create_container("child", MapHandler::new_detached());
        EXPECT_TRUE(child);
        EXPECT_TRUE(child->insert(key, step));
      } else if (step % 5 == 4) {
        EXPECT_TRUE(d.get_map("m").delete_key(key));
      } else {
        EXPECT_TRUE(d.get_map("m").insert(key, step));
      }
      d.commit();
      if (step % 6 == 5 || step >= 11) {
        EXPECT_TRUE(a.import(exported(b, ExportMode::updates(a.oplog_vv()))));
        EXPECT_TRUE(b.import(exported(a, ExportMode::updates(b.oplog_vv()))));
      }
      versions.push_back(version_of(d));
    }
    EXPECT_TRUE(a.import(exported(b, ExportMode::updates(a.oplog_vv()))));
    a.set_hide_empty_root_containers(true);
  }
};

TEST(ShallowSnapshot, LoadsAsTheSourceAndTakesLaterUpdates) {
  History h;
  // Rooted in the concurrent stretch the history walks back as far as it
  // must; in the turns it stays shallow.
  for (const auto& [root, shallow] : std::vector<std::pair<Version, bool>>{
           {h.versions[6], false}, {h.versions[20], true}, {h.versions[30], true}, {version_of(h.a), true}}) {
    SCOPED_TRACE(debug_string(root.frontiers));
    QuibDoc copy = loaded(exported(h.a, ExportMode::ShallowSnapshot{root.frontiers}));
    EXPECT_EQ(deep(copy), deep(h.a));
    EXPECT_EQ(copy.oplog_vv(), h.a.oplog_vv());

    // Later edits of the source, and of the copy, travel as updates.
    QuibDoc source = loaded(exported(h.a, ExportMode::snapshot()));
    ASSERT_TRUE(source.set_peer_id(3));
    ASSERT_TRUE(source.get_map("m").insert("later", 1));
    source.commit();
    ASSERT_TRUE(copy.import(exported(source, ExportMode::updates(copy.oplog_vv()))));
    ASSERT_TRUE(copy.get_map("m").insert("from copy", 2));
    copy.commit();
    ASSERT_TRUE(source.import(exported(copy, ExportMode::updates(source.oplog_vv()))));
    EXPECT_EQ(deep(copy), deep(source));

    // Its own snapshot is a shallow one at the same root, and loads alike.
    Bytes again = exported(copy, ExportMode::snapshot());
    EXPECT_EQ(sections_of(again).shallow_root_state_bytes.empty(), !shallow);
    EXPECT_EQ(deep(loaded(again)), deep(source));
  }
}

// A later change that does not descend from the asked root moves the root
// back to an op it descends from: b0 depends on a1, not on a2.
TEST(ShallowSnapshot, EveryKeptChangeDescendsFromTheRoot) {
  QuibDoc a = auto_doc(1);
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(a.get_map("m").insert("k", i));
    a.commit();
  }
  QuibDoc b = loaded(exported(a, ExportMode::snapshot()));
  ASSERT_TRUE(b.set_peer_id(2));
  ASSERT_TRUE(a.get_map("m").insert("k", 2));
  a.commit();
  ASSERT_TRUE(b.get_map("m").insert("j", 1));
  b.commit();
  ASSERT_TRUE(a.import(exported(b, ExportMode::updates(a.oplog_vv()))));
  ASSERT_EQ(a.oplog_frontiers().size(), 2u);

  for (const Frontiers& asked : {Frontiers(ID(1, 2)), a.oplog_frontiers()}) {
    SCOPED_TRACE(debug_string(asked));
    QuibDoc copy = loaded(exported(a, ExportMode::ShallowSnapshot{asked}));
    EXPECT_EQ(deep(copy), deep(a));
    EXPECT_EQ(copy.oplog_vv(), a.oplog_vv());
    // Rooted at a1: that version can be shown, a0 not.
    EXPECT_TRUE(copy.checkout(Frontiers(ID(1, 1))));
    EXPECT_EQ(deep(copy), map_of({{"m", map_of({{"k", i64(1)}})}}));
    auto before = copy.checkout(Frontiers(ID(1, 0)));
    ASSERT_FALSE(before);
    EXPECT_EQ(before.error(), QuibError::SwitchToVersionBeforeShallowRoot{});
    EXPECT_TRUE(copy.checkout_to_latest());
  }
}

TEST(ShallowSnapshot, RefusesWhatLiesBeforeItsRoot) {
  QuibDoc a = auto_doc(1);
  ASSERT_TRUE(a.get_map("m").insert("k", 1));
  a.commit();
  QuibDoc behind = loaded(exported(a, ExportMode::snapshot()));
  ASSERT_TRUE(a.get_map("m").insert("k", 2));
  a.commit();
  QuibDoc shallow = loaded(exported(a, ExportMode::ShallowSnapshot{a.oplog_frontiers()}));

  // A concurrent change on a version before the root, and one with no
  // dependencies at all.
  ASSERT_TRUE(behind.set_peer_id(2));
  ASSERT_TRUE(behind.get_map("m").insert("j", 1));
  behind.commit();
  QuibDoc stranger = auto_doc(3);
  ASSERT_TRUE(stranger.get_map("m").insert("s", 1));
  stranger.commit();
  const QuibValue before = deep(shallow);
  for (QuibDoc* from : {&behind, &stranger}) {
    auto r = shallow.import(exported(*from, ExportMode::updates(shallow.oplog_vv())));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), QuibError::ImportUpdatesThatDependsOnOutdatedVersion{});
    EXPECT_EQ(deep(shallow), before);
  }

  // Versions before the root can be neither shown nor exported.
  auto back = shallow.checkout(Frontiers());
  ASSERT_FALSE(back);
  EXPECT_EQ(back.error(), QuibError::SwitchToVersionBeforeShallowRoot{});
  // Each refusal names the version asked for.
  for (const auto& [mode, asked] : {std::pair(ExportMode(ExportMode::ShallowSnapshot{Frontiers()}), "Frontiers([])"),
                                     std::pair(ExportMode(ExportMode::StateOnly{Frontiers(ID(1, 0))}),
                                               "Frontiers([0@1])"),
                                     std::pair(ExportMode(ExportMode::SnapshotAt{Frontiers()}), "Frontiers([])")}) {
    auto r = shallow.export_blob(mode);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), QuibEncodeError::FrontiersNotFound{asked});
  }
  EXPECT_FALSE(shallow.is_detached());
  EXPECT_EQ(deep(shallow), before);
}

// The text "hello" (counters 0-4) and a bold mark over "el" (its start at
// 5, its end at 6), then more text. A root asked at the style start stays
// there: the root's state holds the start's anchor alone (no text is bold
// yet), the history the mark's end, which finds its start in the history's
// first op.
TEST(ShallowSnapshot, ARootOnAStyleStartStaysThere) {
  QuibDoc d = auto_doc(1);
  ASSERT_TRUE(d.get_text("t").insert(0, "hello"));
  d.commit();
  ASSERT_TRUE(d.get_text("t").mark(1, 3, "bold", QuibValue::from_bool(true)));
  d.commit();
  const Frontiers marked = d.oplog_frontiers();
  ASSERT_EQ(marked, Frontiers(ID(1, 6)));
  const std::vector<TextDeltaStep> at_mark = d.get_text("t").get_delta();
  ASSERT_TRUE(d.get_text("t").insert(5, " world"));
  ASSERT_TRUE(d.get_text("t").mark(0, 2, "bold", QuibValue::null()));
  d.commit();

  struct Case {
    const char* name;
    Frontiers asked;
    Frontiers root;
  };
  const Case cases[] = {
      {"on the style start", Frontiers(ID(1, 5)), Frontiers(ID(1, 5))},
      {"on the style end", Frontiers(ID(1, 6)), Frontiers(ID(1, 6))},
      {"on the text before it", Frontiers(ID(1, 4)), Frontiers(ID(1, 4))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes blob = exported(d, ExportMode::ShallowSnapshot{c.asked});
    KvWrapper root;
    ASSERT_TRUE(root.import_all(sections_of(blob).shallow_root_state_bytes));
    auto fr = root.get(as_bytes(kFrontiersKey));
    ASSERT_TRUE(fr);
    EXPECT_EQ(std::vector<std::uint8_t>(fr->data(), fr->data() + fr->size()), c.root.encode());

    QuibDoc copy = loaded(blob);
    EXPECT_EQ(deep(copy), deep(d));
    EXPECT_EQ(copy.get_text("t").get_delta(), d.get_text("t").get_delta());
    // The root can be shown, with the mark whole; what lies before it not.
    ASSERT_TRUE(copy.checkout(marked));
    EXPECT_EQ(copy.get_text("t").get_delta(), at_mark);
    const ID before_root(1, c.root.as_single()->counter - 1);
    auto back = copy.checkout(Frontiers(before_root));
    ASSERT_FALSE(back);
    EXPECT_EQ(back.error(), QuibError::SwitchToVersionBeforeShallowRoot{});
    ASSERT_TRUE(copy.checkout_to_latest());
    EXPECT_EQ(copy.get_text("t").get_delta(), d.get_text("t").get_delta());
  }
}

TEST(StateOnlySnapshot, HoldsExactlyTheAskedVersion) {
  History h;
  // Concurrent heads: a version of two ids that no single op reaches.
  QuibDoc a = auto_doc(1);
  QuibDoc b = auto_doc(2);
  ASSERT_TRUE(a.get_map("m").insert("k", 1));
  a.commit();
  ASSERT_TRUE(b.get_map("m").insert("j", 2));
  b.commit();
  ASSERT_TRUE(a.import(exported(b, ExportMode::snapshot())));
  ASSERT_EQ(a.oplog_frontiers().size(), 2u);
  for (const auto& [doc, mode] :
       std::vector<std::pair<QuibDoc*, ExportMode>>{{&a, ExportMode::StateOnly{std::nullopt}},
                                                   {&a, ExportMode::StateOnly{a.oplog_frontiers()}}}) {
    QuibDoc copy = loaded(exported(*doc, mode));
    EXPECT_EQ(deep(copy), map_of({{"m", map_of({{"k", i64(1)}, {"j", i64(2)}})}}));
    EXPECT_EQ(copy.oplog_vv(), a.oplog_vv());
  }

  for (std::size_t i = 0; i < h.versions.size(); i += 3) {
    const Version& v = h.versions[i];
    SCOPED_TRACE(debug_string(v.frontiers));
    Bytes blob = exported(h.a, ExportMode::StateOnly{v.frontiers});
    EXPECT_FALSE(sections_of(blob).state_bytes.has_value());
    QuibDoc copy = loaded(blob);
    copy.set_hide_empty_root_containers(true);
    EXPECT_EQ(deep(copy), value_at(h.a, v.frontiers));
    EXPECT_EQ(copy.oplog_vv(), v.vv);
  }
}

TEST(SnapshotAt, IsTheDocumentAsItWasThen) {
  History h;
  for (std::size_t i = 0; i < h.versions.size(); i += 4) {
    const Version& v = h.versions[i];
    SCOPED_TRACE(debug_string(v.frontiers));
    Bytes blob = exported(h.a, ExportMode::SnapshotAt{v.frontiers});
    FastSnapshotBody body = sections_of(blob);
    EXPECT_TRUE(body.state_bytes.has_value());
    EXPECT_TRUE(body.shallow_root_state_bytes.empty());
    QuibDoc copy = loaded(blob);
    copy.set_hide_empty_root_containers(true);
    EXPECT_EQ(deep(copy), value_at(h.a, v.frontiers));
    EXPECT_EQ(copy.oplog_vv(), v.vv);
  }

  // A shallow document keeps its root: versions after it can be exported,
  // the ones before it not.
  QuibDoc shallow = loaded(exported(h.a, ExportMode::ShallowSnapshot{h.versions[20].frontiers}));
  shallow.set_hide_empty_root_containers(true);
  const Version& after = h.versions[33];
  QuibDoc copy = loaded(exported(shallow, ExportMode::SnapshotAt{after.frontiers}));
  copy.set_hide_empty_root_containers(true);
  EXPECT_EQ(deep(copy), value_at(h.a, after.frontiers));
  auto before = shallow.export_blob(ExportMode::SnapshotAt{h.versions[2].frontiers});
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error(), QuibEncodeError::FrontiersNotFound{debug_string(h.versions[2].frontiers)});
}

// The styled runs of the root text "t".
std::vector<TextDeltaStep> runs(const QuibDoc& d) { return d.get_text("t").get_delta(); }

// A mark takes two op ids, its start and its end. At every version, those
// that end between the two included, each mode loads to what checkout shows
// there: the state-only and versioned snapshots at the version, the shallow
// one at the latest version and, checked out, at every version from the
// asked one on. Changes a peer makes on top of the version reach the
// state-only and shallow documents as they reach the whole history.
TEST(SnapshotModes, AVersionInsideAMarkLoadsAsItsCheckout) {
  QuibDoc a = auto_doc(1);
  TextHandler t = a.get_text("t");
  ASSERT_TRUE(t.insert(0, "xyz"));                                  // 0-2
  ASSERT_TRUE(t.mark(0, 2, "bold", QuibValue::from_bool(true)));   // 3, 4
  ASSERT_TRUE(t.mark(1, 2, "bold", QuibValue::null()));            // 5, 6
  a.commit();
  ASSERT_TRUE(t.insert(3, "uv"));                                   // 7, 8
  ASSERT_TRUE(t.mark(2, 5, "link", QuibValue::from_i64(1)));       // 9, 10
  a.commit();
  const Counter end = a.oplog_vv().end_of(1);
  std::vector<std::vector<TextDeltaStep>> at;
  for (Counter c = 0; c < end; ++c) {
    ASSERT_TRUE(a.checkout(Frontiers(ID(1, c))));
    at.push_back(runs(a));
  }
  ASSERT_TRUE(a.checkout_to_latest());
  const std::vector<TextDeltaStep> latest = runs(a);

  for (Counter c = 0; c < end; ++c) {
    const Frontiers v(ID(1, c));
    SCOPED_TRACE(debug_string(v));
    for (const ExportMode& mode : {ExportMode(ExportMode::StateOnly{v}), ExportMode(ExportMode::SnapshotAt{v})}) {
      QuibDoc copy = loaded(exported(a, mode));
      EXPECT_EQ(runs(copy), at[c]);
      EXPECT_EQ(copy.state_frontiers(), v);
    }
    QuibDoc shallow = loaded(exported(a, ExportMode::ShallowSnapshot{v}));
    EXPECT_EQ(runs(shallow), latest);
    for (Counter w = c; w < end; ++w) {
      ASSERT_TRUE(shallow.checkout(Frontiers(ID(1, w)))) << w;
      EXPECT_EQ(runs(shallow), at[w]) << w;
    }
    ASSERT_TRUE(shallow.checkout_to_latest());

    QuibDoc peer = loaded(exported(a, ExportMode::SnapshotAt{v}));
    ASSERT_TRUE(peer.set_peer_id(2));
    TextHandler pt = peer.get_text("t");
    ASSERT_TRUE(pt.insert(pt.len_unicode() / 2, "Q"));
    ASSERT_TRUE(pt.mark(0, pt.len_unicode(), "italic", QuibValue::from_bool(true)));
    peer.commit();
    QuibDoc state_only = loaded(exported(a, ExportMode::StateOnly{v}));
    ASSERT_TRUE(state_only.import(exported(peer, ExportMode::Updates{state_only.oplog_vv()})));
    EXPECT_EQ(runs(state_only), runs(peer));
    QuibDoc whole = loaded(exported(a, ExportMode::snapshot()));
    ASSERT_TRUE(whole.import(exported(peer, ExportMode::Updates{whole.oplog_vv()})));
    ASSERT_TRUE(shallow.import(exported(peer, ExportMode::Updates{shallow.oplog_vv()})));
    EXPECT_EQ(runs(shallow), runs(whole));
  }
}

// Every mode moves the state and moves it back: the document ends at the
// version it showed, detached exactly when it was, with no new pending
// events, and still takes edits when attached.
TEST(SnapshotModes, LeaveTheDocumentWhereItWas) {
  History h;
  QuibDoc& d = h.a;
  const Frontiers mid = h.versions[20].frontiers;
  int events = 0;
  Subscription sub = d.subscribe_root([&](const DiffEventView&) { ++events; });
  const ExportMode modes[] = {ExportMode::snapshot(),         ExportMode::ShallowSnapshot{mid},
                              ExportMode::StateOnly{std::nullopt}, ExportMode::StateOnly{mid},
                              ExportMode::SnapshotAt{mid},       ExportMode::ShallowSnapshot{d.oplog_frontiers()}};
  const QuibValue latest = deep(d);
  for (bool detached : {false, true}) {
    if (detached) {
      ASSERT_TRUE(d.checkout(h.versions[8].frontiers));
    }
    // A full snapshot holds the latest version whatever the state shows.
    QuibDoc full = loaded(exported(d, ExportMode::snapshot()));
    full.set_hide_empty_root_containers(true);
    EXPECT_EQ(deep(full), latest);
    const Frontiers shown = d.state_frontiers();
    const QuibValue value = deep(d);
    for (const ExportMode& mode : modes) {
      SCOPED_TRACE(mode.variant().index());
      events = 0;
      exported(d, mode);
      EXPECT_EQ(d.is_detached(), detached);
      EXPECT_EQ(d.state_frontiers(), shown);
      EXPECT_EQ(deep(d), value);
      EXPECT_TRUE(d.drop_pending_events().empty());
      EXPECT_EQ(events, 0);
      EXPECT_EQ(d.can_edit(), !detached);
    }
  }
  ASSERT_TRUE(d.checkout_to_latest());
  ASSERT_TRUE(d.get_map("m").insert("after", 1));
  d.commit();
}

TEST(SnapshotModes, AVersionTheOpLogLacksChangesNothing) {
  QuibDoc d = keys_doc(3);
  const Frontiers unknown(ID(9, 0));
  for (const ExportMode& mode : {ExportMode(ExportMode::ShallowSnapshot{unknown}),
                                 ExportMode(ExportMode::StateOnly{unknown}),
                                 ExportMode(ExportMode::SnapshotAt{unknown})}) {
    auto r = d.export_blob(mode);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), QuibEncodeError::FrontiersNotFound{"Frontiers([0@9])"});
    EXPECT_EQ(r.error().message(), "The frontiers are not found in this doc: Frontiers([0@9])");
    EXPECT_FALSE(d.is_detached());
  }
  ASSERT_TRUE(d.get_map("m").insert("after", 1));
  d.commit();
  EXPECT_EQ(d.oplog_vv().end_of(1), 4);
}

// A document that took in a container of a kind this engine does not know
// (a later engine's): its shallow and versioned states cannot be written, a
// state-only one and a full snapshot can, and the refused exports leave the
// document as it was.
TEST(SnapshotModes, AContainerOfAnUnknownKindRefusesTheShallowAndVersionedStates) {
  SharedArena arena;
  const ContainerID child = ContainerID::new_normal(ID(5, 0), ContainerType::unknown(9));
  Change c;
  c.id = ID(5, 0);
  c.push_op(hostile::map_set(arena, 0, "m", "x", QuibValue::from_container(child)));
  c.push_op(Op(OpContent(UnknownOpContent{3, std::make_shared<const StoredOpValue>(op_value::I64{42})}), 1,
               arena.register_container(child)));
  std::vector<Change> changes{std::move(c)};
  QuibDoc d = auto_doc(1);
  ASSERT_TRUE(d.import(hostile::updates_of_blocks({encode_block(changes, arena).value()})));
  const Frontiers latest = d.oplog_frontiers();
  ASSERT_EQ(latest, Frontiers(ID(5, 1)));
  const QuibValue before = deep(d);
  for (const ExportMode& mode : {ExportMode(ExportMode::ShallowSnapshot{latest}),
                                 ExportMode(ExportMode::SnapshotAt{latest})}) {
    auto r = d.export_blob(mode);
    ASSERT_FALSE(r) << debug_string(mode);
    EXPECT_EQ(r.error(), QuibEncodeError::UnknownContainer{});
    EXPECT_FALSE(d.is_detached());
    EXPECT_EQ(d.state_frontiers(), latest);
    EXPECT_EQ(deep(d), before);
  }
  EXPECT_TRUE(d.export_blob(ExportMode::StateOnly{std::nullopt}));
  EXPECT_TRUE(d.export_blob(ExportMode::snapshot()));
  ASSERT_TRUE(d.get_map("m").insert("after", 1));
  d.commit();
}

// A snapshot whose stored root map "m" has a damaged body: the header reads,
// the state does not.
Bytes with_damaged_map(const Bytes& blob, bool in_root_state) {
  FastSnapshotBody body = sections_of(blob);
  SharedBytes& section = in_root_state ? body.shallow_root_state_bytes : *body.state_bytes;
  KvWrapper kv;
  EXPECT_TRUE(kv.import_all(section));
  const std::vector<std::uint8_t> key = ContainerID::new_root("m", ContainerType::Map).to_bytes();
  EXPECT_TRUE(kv.get(ByteView(key.data(), key.size())));
  // kind Map, depth 1, no parent, then a map value that ends early.
  kv.set(ByteView(key.data(), key.size()), SharedBytes(std::vector<std::uint8_t>{0, 1, 0, 0xFF, 0xFF}));
  auto image = kv.export_all();
  EXPECT_TRUE(image);
  section = *image;
  return blob_of(body);
}

// A stored state that does not decode fails an export that has to read it,
// with the load's own error, and the document stays where it was.
TEST(SnapshotModes, AStateThatDoesNotDecodeFailsTheExportWithItsError) {
  QuibDoc src = auto_doc(1);
  ASSERT_TRUE(src.get_map("m").insert("k", 1));
  src.commit();
  const Frontiers v0 = src.oplog_frontiers();
  ASSERT_TRUE(src.get_map("a").insert("x", 1));
  src.commit();
  QuibDoc d = loaded(with_damaged_map(exported(src, ExportMode::snapshot()), false));
  const Frontiers latest = d.oplog_frontiers();
  for (const ExportMode& mode : {ExportMode(ExportMode::SnapshotAt{v0}), ExportMode(ExportMode::StateOnly{v0})}) {
    auto r = d.export_blob(mode);
    ASSERT_FALSE(r) << debug_string(mode);
    const QuibEncodeError::Engine* failed = r.error().get_if<QuibEncodeError::Engine>();
    ASSERT_NE(failed, nullptr) << debug_string(r.error());
    EXPECT_EQ(r.error().message(), failed->error.message());
    EXPECT_FALSE(d.is_detached());
    EXPECT_EQ(d.state_frontiers(), latest);
  }
}

TEST(Checkout, AFailureKeepsTheVersionTheFlagAndThePendingEvents) {
  // v0: m {k: 1}, a {x: 1}; v1: m {k: 2}; v2: a {x: 2}.
  QuibDoc src = auto_doc(1);
  ASSERT_TRUE(src.get_map("m").insert("k", 1));
  ASSERT_TRUE(src.get_map("a").insert("x", 1));
  src.commit();
  const Frontiers v0 = src.oplog_frontiers();
  ASSERT_TRUE(src.get_map("m").insert("k", 2));
  src.commit();
  const Frontiers v1 = src.oplog_frontiers();
  ASSERT_TRUE(src.get_map("a").insert("x", 2));
  src.commit();

  QuibDoc d = loaded(with_damaged_map(exported(src, ExportMode::snapshot()), false));
  std::vector<DiffEvent> seen;
  Subscription sub = d.subscribe_root([&](const DiffEventView& e) { seen.push_back(*e.document_event); });
  {
    auto [options, slot] = commit_internal(d, CommitOptions{}, true);
    // To v1 only "a" changes; from there to v0 "m" would, and it is damaged.
    ASSERT_TRUE(checkout_without_emitting(d, v1, false));
    auto r = checkout_without_emitting(d, v0, false);
    ASSERT_FALSE(r);
    EXPECT_TRUE(d.is_detached());
    EXPECT_EQ(d.state_frontiers(), v1);
    d.emit_events();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].to, v1);
    // Attached documents stay attached when the move fails.
    ASSERT_TRUE(checkout_to_latest_without_commit(d));
    EXPECT_FALSE(checkout_without_emitting(d, v0, false));
    EXPECT_FALSE(d.is_detached());
    EXPECT_TRUE(d.drop_pending_events().empty());
  }
  renew_txn_if_auto_commit(d, std::nullopt);

  // A state-only snapshot is rebuilt by a checkout from its root while it
  // loads; a damaged root state is an error of the load.
  Bytes rooted = exported(src, ExportMode::ShallowSnapshot{v0});
  ASSERT_TRUE(QuibDoc::from_snapshot(rooted));
  EXPECT_FALSE(QuibDoc::from_snapshot(with_damaged_map(rooted, true)));
}

}  // namespace
}  // namespace quib
