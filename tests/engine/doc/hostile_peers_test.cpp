// Blobs a hostile or damaged peer sends: checksum-valid, with a peer id, a
// container id or an element id changed. Whatever import accepts leaves a
// document that a fresh replay of its own history reproduces, that exports
// only what a fresh document imports, and a blob that adds no change
// changes nothing.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/engine/doc/doc_fixtures.h"
#include "tests/engine/doc/replay_check.h"

namespace quib {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using replay_check::json_of;
using replay_check::reseal;

Bytes updates(QuibDoc& d, const VersionVector& from = VersionVector()) {
  auto blob = d.export_blob(ExportMode::Updates{from});
  EXPECT_TRUE(blob) << blob.error().message();
  return blob.value_or(Bytes{});
}

Bytes snapshot(QuibDoc& d) {
  auto blob = d.export_blob(ExportMode::snapshot());
  EXPECT_TRUE(blob) << blob.error().message();
  return blob.value_or(Bytes{});
}

QuibDoc loaded(const Bytes& snap) {
  auto d = QuibDoc::from_snapshot(snap);
  EXPECT_TRUE(d) << d.error().message();
  return d ? std::move(*d) : QuibDoc::new_doc();
}

// A corrupted import seed as the import_blob fuzz target reads it: a mode
// byte, then the blob.
Bytes corpus_blob(const std::string& name) {
  std::ifstream in(fs::path(KIV_SOURCE_DIR) / "fuzz/corpus/import_blob" / name, std::ios::binary);
  Bytes bytes{std::istreambuf_iterator<char>(in), {}};
  EXPECT_FALSE(bytes.empty()) << name;
  if (!bytes.empty()) bytes.erase(bytes.begin());
  return bytes;
}

Bytes data_file(const std::string& name) {
  std::ifstream in(fs::path(KIV_SOURCE_DIR) / "tests/engine/doc/data" / name, std::ios::binary);
  Bytes bytes{std::istreambuf_iterator<char>(in), {}};
  EXPECT_FALSE(bytes.empty()) << name;
  return bytes;
}

std::vector<std::size_t> places_of(const Bytes& blob, PeerID peer) {
  std::vector<std::size_t> at;
  for (std::size_t i = kBlobHeaderSize; i + 8 <= blob.size(); ++i)
    if (std::memcmp(&blob[i], &peer, 8) == 0) at.push_back(i);
  return at;
}

// Peer 1 writes, peer 2 answers, peer 1 writes after it: peer 1's second
// change depends on peer 2's only, which reaches peer 1's first.
QuibDoc interleaved() {
  QuibDoc a = auto_doc(1);
  EXPECT_TRUE(a.get_map("r").insert("x", QuibValue::from_i64(1)));
  a.commit();
  QuibDoc b = auto_doc(2);
  EXPECT_TRUE(b.import(updates(a)));
  EXPECT_TRUE(b.get_map("r").insert("y", QuibValue::from_i64(2)));
  b.commit();
  EXPECT_TRUE(a.import(updates(b, a.oplog_vv())));
  EXPECT_TRUE(a.get_map("r").insert("z", QuibValue::from_i64(3)));
  a.commit();
  return a;
}

TEST(HostilePeers, ABlobWithOneCopyOfAPeerIdRenamedIsRefusedWholeOrReplays) {
  QuibDoc a = interleaved();
  const Bytes blob = updates(a);
  const Bytes snap = snapshot(a);
  const std::vector<std::size_t> places = places_of(blob, 1);
  ASSERT_GE(places.size(), 2u);
  int refused = 0;
  for (std::size_t at : places) {
    SCOPED_TRACE(at);
    Bytes bad = blob;
    bad[at + 3] ^= 0x40;  // peer 1 becomes 1 + 2^30 at this place only
    reseal(bad);
    QuibDoc copy = loaded(snap);
    auto r = copy.import(bad);
    if (!r) {
      ++refused;
      EXPECT_TRUE(r.error().is<QuibError::DecodeDataCorruptionError>()) << r.error().message();
      EXPECT_EQ(copy.oplog_vv(), a.oplog_vv());
      EXPECT_EQ(json_of(copy), json_of(a));
    }
    replay_check::expect_replays(copy);
    QuibDoc empty = QuibDoc::new_doc();
    (void)empty.import(bad);
    replay_check::expect_replays(empty);
  }
  // The block of peer 1's changes, renamed, claims a second change that
  // does not follow its first.
  EXPECT_GE(refused, 1);
}

TEST(HostilePeers, ABlobThatAddsNoChangeRegistersNoRoot) {
  QuibDoc a = auto_doc(1);
  ASSERT_TRUE(a.get_map("r").insert("k", QuibValue::from_i64(1)));
  a.commit();
  const Bytes good = updates(a);
  const Bytes snap = snapshot(a);
  const std::string want = json_of(a);
  for (std::size_t at = kBlobHeaderSize; at < good.size(); ++at)
    for (int bit = 0; bit < 8; ++bit) {
      Bytes blob = good;
      blob[at] ^= static_cast<std::uint8_t>(1u << bit);
      reseal(blob);
      QuibDoc copy = loaded(snap);
      if (!copy.import(blob) || copy.oplog_vv() != a.oplog_vv()) continue;
      EXPECT_EQ(json_of(copy), want) << "byte " << at << " bit " << bit;
    }
  // The corrupted seed that showed it: a root of another kind named "r".
  QuibDoc copy = loaded(snap);
  (void)copy.import(corpus_blob("root_kind_flip"));
  EXPECT_EQ(json_of(copy), want);
}

// A tree op of one peer that names, once corrupted, a tree no op made and a
// node of another tree.
TEST(HostilePeers, CorruptedAcceptedChangesReplayToTheSameValue) {
  QuibDoc a = auto_doc(1);
  QuibDoc b = auto_doc(2);
  TreeHandler tb = *b.get_map("r").insert_container("tr", Handler(TreeHandler::new_detached()))->get_if<TreeHandler>();
  TreeID n = *tb.create(TreeParent::Root{}, 0);
  ASSERT_TRUE(tb.get_meta(n)->insert("u", QuibValue::from_double(0.375)));
  b.commit();
  ASSERT_TRUE(a.import(snapshot(b)));
  const VersionVector before = a.oplog_vv();
  TreeHandler ta = *a.get_map("r").get("tr")->as_tree();
  TreeID m = *ta.create(TreeParent::Root{}, 1);
  ASSERT_TRUE(ta.mov(n, TreeParent::Root{}, 1));
  ASSERT_TRUE(ta.get_meta(m)->insert("k", QuibValue::from_string("v")));
  ASSERT_TRUE(a.get_map("r").insert("c", QuibValue::from_double(-0.625)));
  a.commit();
  const Bytes good = updates(a, before);
  const Bytes base = snapshot(b);
  int accepted = 0;
  for (std::size_t at = kBlobHeaderSize + 2; at < good.size(); ++at)
    for (int v : {0x00, 0x01, 0x02, 0x7e, 0x7f, 0x80, 0xff}) {
      Bytes blob = good;
      if (blob[at] == v) continue;
      blob[at] = static_cast<std::uint8_t>(v);
      reseal(blob);
      QuibDoc clone = loaded(base);
      if (!clone.import(blob)) continue;
      ++accepted;
      SCOPED_TRACE(testing::Message() << "byte " << at << " = " << v);
      replay_check::expect_replays(clone);
    }
  EXPECT_GT(accepted, 0);
  // The seed where the moved node's meta map lost its key on replay.
  QuibDoc clone = loaded(base);
  EXPECT_FALSE(clone.import(corpus_blob("tree_of_another_container")));
  replay_check::expect_replays(clone);
}

// Peer 0's block renamed: its movable-list set names an element of another
// list; and a text delete whose ids are another peer's.
TEST(HostilePeers, ADocumentNeverExportsWhatAFreshDocumentRefuses) {
  const PeerID p0 = 2754224967029941525ull, p1 = 9553455917842121125ull, p3 = 1031;
  QuibDoc d0 = auto_doc(p0), d1 = auto_doc(p1), d3 = auto_doc(p3);
  auto sync_all = [&] {
    for (QuibDoc* x : {&d0, &d1, &d3})
      for (QuibDoc* y : {&d0, &d1, &d3})
        if (x != y) {
          ASSERT_TRUE(y->import(updates(*x, y->oplog_vv())));
        }
  };
  MapHandler r = d0.get_map("r");
  ASSERT_TRUE(r.insert_container("m", Handler(MapHandler::new_detached())));
  ASSERT_TRUE(r.insert_container("l", Handler(ListHandler::new_detached())));
  ASSERT_TRUE(r.insert_container("ml", Handler(MovableListHandler::new_detached())));
  ASSERT_TRUE(r.insert_container("tx", Handler(TextHandler::new_detached())));
  ASSERT_TRUE(r.insert_container("tr", Handler(TreeHandler::new_detached())));
  sync_all();
  TreeHandler tr = *d0.get_map("r").get("tr")->as_tree();
  ASSERT_TRUE(tr.create(TreeParent::Root{}, 0));
  MovableListHandler ml1 = *d1.get_map("r").get("ml")->as_movable_list();
  ASSERT_TRUE(ml1.insert(0, QuibValue::from_double(-0.125)));
  ASSERT_TRUE(d3.get_text("t").insert(0, "\xF0\x9F\x98\x80"));
  sync_all();
  MovableListHandler ml0 = *d0.get_map("r").get("ml")->as_movable_list();
  ASSERT_TRUE(ml0.set(0, QuibValue::from_string("hello")));
  d0.commit();
  Bytes blob = updates(d0);
  const std::vector<std::size_t> places = places_of(blob, p0);
  ASSERT_GE(places.size(), 2u);
  blob[places[1] + 3] ^= 0x40;
  reseal(blob);
  QuibDoc copy = loaded(snapshot(d0));
  auto r0 = copy.import(blob);
  EXPECT_FALSE(r0);
  replay_check::expect_replays(copy);

  // A snapshot-loaded document and a blob with one peer of a block's peer
  // table swapped for another's.
  QuibDoc d = loaded(data_file("text_swap_base.bin"));
  (void)d.import(corpus_blob("text_peer_swap"));
  replay_check::expect_replays(d);
}

TEST(HostilePeers, AnUnknownContainerKindIsKeptAndWrittenBack) {
  QuibDoc d = loaded(data_file("unknown_kind_base.bin"));
  auto imported = d.import(corpus_blob("unknown_kind"));
  ASSERT_TRUE(imported) << imported.error().message();
  auto snap = d.export_blob(ExportMode::snapshot());
  ASSERT_TRUE(snap) << snap.error().message();
  auto again = QuibDoc::from_snapshot(*snap);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(json_of(*again), json_of(d));
  EXPECT_EQ(again->oplog_vv(), d.oplog_vv());
  replay_check::expect_replays(d);
}

// Roots of one name and different kinds show the same one however a
// document came by them.
TEST(HostilePeers, OneNameShowsOneRootWhateverTheOrderAndTheLoadPath) {
  QuibDoc a = auto_doc(1);
  ASSERT_TRUE(a.get_text("x").insert(0, "hello"));
  ASSERT_TRUE(a.get_map("x").insert("k", QuibValue::from_i64(1)));
  a.commit();
  QuibDoc t = auto_doc(2);  // the text made last
  ASSERT_TRUE(t.get_map("x").insert("k", QuibValue::from_i64(1)));
  ASSERT_TRUE(t.get_text("x").insert(0, "hello"));
  t.commit();
  const std::string want = R"({"x":{"k":1}})";
  EXPECT_EQ(json_of(a), want);
  EXPECT_EQ(json_of(t), want);

  QuibDoc map_first = auto_doc(3);
  (void)map_first.get_map("x");
  ASSERT_TRUE(map_first.import(updates(a)));
  QuibDoc text_first = auto_doc(4);
  (void)text_first.get_text("x");
  ASSERT_TRUE(text_first.import(updates(a)));
  QuibDoc from_updates = QuibDoc::new_doc();
  ASSERT_TRUE(from_updates.import(updates(a)));
  QuibDoc from_snapshot = QuibDoc::new_doc();
  ASSERT_TRUE(from_snapshot.import(snapshot(a)));
  auto shallow = a.export_blob(ExportMode::ShallowSnapshot{a.oplog_frontiers()});
  ASSERT_TRUE(shallow);
  QuibDoc from_shallow = QuibDoc::new_doc();
  ASSERT_TRUE(from_shallow.import(*shallow));
  auto state_only = a.export_blob(ExportMode::StateOnly{std::nullopt});
  ASSERT_TRUE(state_only);
  QuibDoc from_state_only = QuibDoc::new_doc();
  ASSERT_TRUE(from_state_only.import(*state_only));
  for (QuibDoc* d : {&map_first, &text_first, &from_updates, &from_snapshot, &from_shallow, &from_state_only})
    EXPECT_EQ(json_of(*d), want);

  // A root that holds something is shown before an empty one of its name.
  QuibDoc only_text = auto_doc(5);
  ASSERT_TRUE(only_text.get_text("y").insert(0, "hi"));
  only_text.commit();
  QuibDoc empty_map_first = auto_doc(6);
  (void)empty_map_first.get_map("y");
  ASSERT_TRUE(empty_map_first.import(updates(only_text)));
  EXPECT_EQ(json_of(empty_map_first), R"({"y":"hi"})");
}

}  // namespace
}  // namespace quib
