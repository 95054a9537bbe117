// A change that merges many concurrent heads: its deps alone fill a change
// block's size estimate, so the store has to place its first op anyway.
// Syncing with a thousand peers leaves a document in that state, and every
// later commit (and every importer of that commit) must go through.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "engine/doc/handler.h"
#include "tests/engine/doc/doc_fixtures.h"
#include "tests/engine/doc/random_edits.h"

namespace quib {
namespace {

using random_edits::root_of;

// A base history with something of every kind to delete, move and style,
// and one blob per head: a peer of its own that sets one key of "m" on top
// of the base, so that n of them leave n concurrent heads.
struct ManyHeads {
  std::vector<std::uint8_t> base;
  VersionVector base_vv;
  std::vector<std::vector<std::uint8_t>> heads;

  static const ManyHeads& get() {
    static const ManyHeads built = build(1025);
    return built;
  }

  static ManyHeads build(std::size_t n) {
    ManyHeads out;
    QuibDoc d = auto_doc(1);
    EXPECT_TRUE(root_of<ListHandler>(d, "l", ContainerType::List).insert(0, i64(1)));
    EXPECT_TRUE(root_of<ListHandler>(d, "l", ContainerType::List).insert(1, i64(2)));
    EXPECT_TRUE(d.get_text("t").insert(0, "hello world"));
    EXPECT_TRUE(d.get_text("t").mark(0, 5, "bold", QuibValue::from_bool(true)));
    MovableListHandler ml = root_of<MovableListHandler>(d, "ml", ContainerType::MovableList);
    for (std::uint64_t i = 0; i < 3; ++i) EXPECT_TRUE(ml.insert(i, i64(static_cast<std::int64_t>(i))));
    TreeHandler tree = root_of<TreeHandler>(d, "tr", ContainerType::Tree);
    EXPECT_TRUE(tree.create(TreeParent::Root{}, 0));
    EXPECT_TRUE(tree.create(TreeParent::Root{}, 1));
    d.commit();
    out.base = d.export_blob(ExportMode::snapshot()).value();
    out.base_vv = d.oplog_vv();
    for (std::size_t i = 0; i < n; ++i) {
      QuibDoc h = auto_doc(static_cast<PeerID>(1000 + i));
      EXPECT_TRUE(h.import(out.base));
      EXPECT_TRUE(h.get_map("m").insert("k" + std::to_string(i), i64(static_cast<std::int64_t>(i))));
      out.heads.push_back(h.export_blob(ExportMode::updates(out.base_vv)).value());
    }
    return out;
  }

  // A document holding the base and the first n heads.
  QuibDoc doc_with(std::size_t n, PeerID peer) const {
    QuibDoc d = auto_doc(peer);
    EXPECT_TRUE(d.import(base));
    std::vector<std::span<const std::uint8_t>> blobs(heads.begin(), heads.begin() + static_cast<std::ptrdiff_t>(n));
    auto r = d.import_batch(blobs);
    EXPECT_TRUE(r) << r.error().message();
    return d;
  }
};

struct OpKind {
  const char* name;
  std::function<void(QuibDoc&)> edit;
};

std::vector<OpKind> op_kinds() {
  auto list = [](QuibDoc& d) { return root_of<ListHandler>(d, "l", ContainerType::List); };
  auto ml = [](QuibDoc& d) { return root_of<MovableListHandler>(d, "ml", ContainerType::MovableList); };
  auto tree = [](QuibDoc& d) { return root_of<TreeHandler>(d, "tr", ContainerType::Tree); };
  auto first_node = [tree](QuibDoc& d) { return tree(d).children(TreeParent::Root{}).value().at(0); };
  return {
      {"map_set", [](QuibDoc& d) { ASSERT_TRUE(d.get_map("m").insert("x", i64(7))); }},
      {"list_insert", [list](QuibDoc& d) { ASSERT_TRUE(list(d).insert(1, i64(9))); }},
      {"list_insert_long",
       [list](QuibDoc& d) {
         for (std::uint64_t i = 0; i < 1500; ++i) ASSERT_TRUE(list(d).insert(i, i64(static_cast<std::int64_t>(i))));
       }},
      {"list_delete", [list](QuibDoc& d) { ASSERT_TRUE(list(d).delete_range(0, 1)); }},
      {"text_insert", [](QuibDoc& d) { ASSERT_TRUE(d.get_text("t").insert(5, ",")); }},
      {"text_insert_long", [](QuibDoc& d) { ASSERT_TRUE(d.get_text("t").insert(0, std::string(5000, 'a'))); }},
      {"text_delete", [](QuibDoc& d) { ASSERT_TRUE(d.get_text("t").delete_range(0, 6)); }},
      {"text_mark", [](QuibDoc& d) { ASSERT_TRUE(d.get_text("t").mark(6, 11, "link", str("x"))); }},
      {"text_unmark", [](QuibDoc& d) { ASSERT_TRUE(d.get_text("t").mark(0, 5, "bold", QuibValue::null())); }},
      {"movable_insert", [ml](QuibDoc& d) { ASSERT_TRUE(ml(d).insert(0, i64(5))); }},
      {"movable_move", [ml](QuibDoc& d) { ASSERT_TRUE(ml(d).mov(0, 2)); }},
      {"movable_set", [ml](QuibDoc& d) { ASSERT_TRUE(ml(d).set(1, i64(8))); }},
      {"movable_delete", [ml](QuibDoc& d) { ASSERT_TRUE(ml(d).delete_range(0, 1)); }},
      {"tree_create", [tree](QuibDoc& d) { ASSERT_TRUE(tree(d).create(TreeParent::Root{}, 0)); }},
      {"tree_move",
       [tree, first_node](QuibDoc& d) {
         const TreeID node = first_node(d);
         ASSERT_TRUE(tree(d).mov(node, TreeParent::Root{}, 1));
       }},
      {"tree_delete", [tree, first_node](QuibDoc& d) { ASSERT_TRUE(tree(d).delete_node(first_node(d))); }},
  };
}

// For each number of heads around the point where the deps alone fill a
// block, and each op kind: the merging commit goes through and survives a
// snapshot round trip, and a peer that has the heads imports every such
// commit (each from a writer of its own).
TEST(ManyHeads, MergingCommitOfEveryOpKindStoresAndImports) {
  const ManyHeads& fixture = ManyHeads::get();
  for (std::size_t n : {1022u, 1023u, 1024u, 1025u}) {
    QuibDoc heads = fixture.doc_with(n, 7);
    ASSERT_EQ(heads.oplog_frontiers().size(), n);
    const VersionVector heads_vv = heads.oplog_vv();
    const std::vector<std::uint8_t> heads_snapshot = heads.export_blob(ExportMode::snapshot()).value();
    std::vector<std::vector<std::uint8_t>> updates;
    VersionVector all_vv = heads_vv;
    PeerID writer_peer = 2;
    for (const OpKind& kind : op_kinds()) {
      SCOPED_TRACE(std::string(kind.name) + " over " + std::to_string(n) + " heads");
      auto writer = QuibDoc::from_snapshot(heads_snapshot);
      ASSERT_TRUE(writer) << writer.error().message();
      writer->start_auto_commit();
      ASSERT_TRUE(writer->set_peer_id(writer_peer++));
      kind.edit(*writer);
      writer->commit();
      ASSERT_NE(writer->oplog_vv(), heads_vv);
      ASSERT_EQ(writer->oplog_frontiers().size(), 1u);

      auto snapshot = writer->export_blob(ExportMode::snapshot());
      ASSERT_TRUE(snapshot) << snapshot.error().message();
      auto reloaded = QuibDoc::from_snapshot(*snapshot);
      ASSERT_TRUE(reloaded) << reloaded.error().message();
      EXPECT_EQ(reloaded->oplog_vv(), writer->oplog_vv());
      EXPECT_EQ(deep(*reloaded), deep(*writer));

      auto update = writer->export_blob(ExportMode::updates(heads_vv));
      ASSERT_TRUE(update) << update.error().message();
      updates.push_back(std::move(*update));
      all_vv.merge(writer->oplog_vv());
    }
    SCOPED_TRACE(std::to_string(n) + " heads");
    std::vector<std::span<const std::uint8_t>> blobs(updates.begin(), updates.end());
    auto statuses = heads.import_batch(blobs);
    ASSERT_TRUE(statuses) << statuses.error().message();
    for (const auto& status : *statuses) EXPECT_TRUE(status) << status.error().message();
    EXPECT_EQ(heads.oplog_vv(), all_vv);
    EXPECT_TRUE(heads.pending_change_counts().empty());

    auto merged = heads.export_blob(ExportMode::snapshot());
    ASSERT_TRUE(merged) << merged.error().message();
    auto reloaded = QuibDoc::from_snapshot(*merged);
    ASSERT_TRUE(reloaded) << reloaded.error().message();
    EXPECT_EQ(deep(*reloaded), deep(heads));
  }
}

}  // namespace
}  // namespace quib
