// Histories that a snapshot carries without their ops being checked: a
// snapshot loads its state as stored, so an op that no import would take can
// sit in its history until a later diff walks it.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "engine/doc/handler.h"
#include "fuzz/support/doc_fuzz.h"
#include "tests/engine/blob/hostile_inputs.h"
#include "tests/engine/doc/doc_fixtures.h"

namespace quib {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The list that the base document made under "m": child_of would put a new
// list in its place, and the move would then be of that list's elements.
MovableListHandler list_of(QuibDoc& d) {
  auto child = d.get_map("m").get("l");
  hostile::must(child && child->as_movable_list(), "the list under \"m\"");
  return *child->as_movable_list();
}

// A movable list of two elements (peer 1), beside a project's identity so
// that the app opens the snapshot as a project; peer 9 moves one of them, its
// move's element id rewritten to the largest Lamport time (which has no
// compact form) in the snapshot taken after it; peer 2 replaces a value
// concurrently with the move. Returns the snapshot and peer 2's updates.
std::pair<Bytes, Bytes> snapshot_with_a_crafted_move() {
  QuibDoc base = auto_doc(1);
  MapHandler meta = base.get_map("meta");
  EXPECT_TRUE(meta.insert("schema_version", 1));
  EXPECT_TRUE(meta.insert("project_id", "01J1AAAAAAAAAAAAAAAAAAAAAA"));
  MovableListHandler list = child_of<MovableListHandler>(base, "l");
  EXPECT_TRUE(list.insert(0, i64(1)));
  EXPECT_TRUE(list.insert(1, i64(2)));
  base.commit();
  const Bytes base_snapshot = base.export_blob(ExportMode::snapshot()).value();

  QuibDoc mover = QuibDoc::from_snapshot(base_snapshot).value();
  EXPECT_TRUE(mover.set_peer_id(9));
  EXPECT_TRUE(list_of(mover).mov(0, 1));
  mover.commit();
  const Bytes moved = mover.export_blob(ExportMode::snapshot()).value();

  QuibDoc setter = QuibDoc::from_snapshot(base_snapshot).value();
  EXPECT_TRUE(setter.set_peer_id(2));
  EXPECT_TRUE(list_of(setter).set(0, i64(20)));
  setter.commit();
  const Bytes updates = setter.export_blob(ExportMode::updates(base.oplog_vv())).value();

  const Bytes crafted = hostile::with_oplog(moved, [](MemKvStore& kv) {
    SharedArena arena;
    auto changes = decode_block(hostile::stored(kv, 9, 0), arena, nullptr);
    hostile::must(changes.has_value(), "peer 9's block");
    bool found = false;
    for (Change& change : *changes) {
      for (Op& op : change.ops.ops_mut()) {
        ListOpContent* content = op.content.as_list_mut();
        if (!content) continue;
        if (auto* mv = content->get_if_mut<ListOpContent::Move>()) {
          mv->elem_id.lamport = kLamportMax;
          found = true;
        }
      }
    }
    hostile::must(found, "the move");
    auto block = encode_block(*changes, arena);
    hostile::must(block.has_value(), "encode peer 9's block");
    hostile::store(kv, 9, 0, std::move(*block));
  });
  return {crafted, updates};
}

// The import's diff starts below its common ancestor (peer 2's change does
// not see the move), so it replays the crafted move as an ancestor op, where
// the element checks of new ops do not run: it is refused as corrupt, and
// the document keeps its version.
TEST(CraftedHistory, AnAncestorMoveWithoutCompactElementIdFailsTheImport) {
  auto [snapshot, updates] = snapshot_with_a_crafted_move();
  auto loaded = QuibDoc::from_snapshot(snapshot);
  ASSERT_TRUE(loaded) << loaded.error().message();
  QuibDoc doc = std::move(*loaded);
  const VersionVector before = doc.oplog_vv();
  const QuibValue value = deep(doc);

  auto imported = doc.import(updates);
  ASSERT_FALSE(imported);
  EXPECT_TRUE(imported.error().get_if<QuibError::DecodeDataCorruptionError>()) << imported.error().message();
  EXPECT_EQ(doc.oplog_vv(), before);
  EXPECT_EQ(deep(doc), value);

  // The app meets the same history as a project's base and one delta file.
  if (std::getenv("KIV_WRITE_FUZZ_SEEDS")) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::path(KIV_SOURCE_DIR) / "fuzz/corpus/project_open";
    Bytes seed = kiv::fuzz::join_blobs({snapshot, updates});
    seed[0] = 0;  // taken as they are, not resealed
    std::ofstream(dir / "ancestor_move_without_compact_id", std::ios::binary)
        .write(reinterpret_cast<const char*>(seed.data()), static_cast<std::streamsize>(seed.size()));
  }
}

}  // namespace
}  // namespace quib
