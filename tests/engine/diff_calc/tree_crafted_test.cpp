// Crafted tree changes that no editor makes but a file or a peer can hold:
// a create under itself, moves of nodes that were never created or under
// them, cycles through such nodes, moves naming the deleted root, a move of
// a node ahead of its own create. Each imports into a document without
// stopping the process, in every delivery order to the same value, and the
// document's snapshot loads back to it.
//
// With KIV_WRITE_FUZZ_SEEDS set, the cases are also written as seeds of the
// tree_updates fuzz target (one blob per change).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numeric>

#include "engine/blob/fast_updates.h"
#include "engine/doc/quib.h"
#include "fuzz/support/doc_fuzz.h"
#include "tests/engine/diff_calc/tree_fixture.h"

namespace quib {
namespace {

using namespace tree_test;
using Bytes = std::vector<std::uint8_t>;

struct Crafted {
  const char* name;
  std::vector<Change> changes;
};

std::vector<Crafted> crafted_cases(ContainerIdx t) {
  const TreeID A(1, 0), B(1, 1), missing(9, 9), other_missing(9, 4);
  const TreeID dead_root = TreeID::delete_root();
  auto root = std::nullopt;
  std::vector<Crafted> out;
  // Node (1, 0) created under (1, 0).
  out.push_back({"create_under_itself",
                 {tree_change(1, 0, Frontiers(), {Edit{Edit::Create, TreeID(), TreeID(1, 0)}}, t),
                  tree_change(2, 0, Frontiers(ID(1, 0)), {create_under(A), move_under(A, TreeID(2, 0))}, t)}});
  out.push_back({"moves_of_missing_nodes",
                 {tree_change(1, 0, Frontiers(), {move_under(missing, root), move_under(other_missing, missing)}, t),
                  tree_change(2, 0, Frontiers(), {delete_node(TreeID(7, 7)), create_under(other_missing)}, t),
                  tree_change(3, 0, Frontiers(ID(1, 1)), {move_under(missing, other_missing)}, t)}});
  out.push_back({"cycle_through_a_node_never_created",
                 {tree_change(1, 0, Frontiers(), {create_under(root), move_under(A, missing)}, t),
                  tree_change(2, 0, Frontiers(), {move_under(missing, A)}, t),
                  tree_change(3, 0, Frontiers(ID(2, 0)), {move_under(A, root), move_under(missing, A)}, t)}});
  out.push_back({"concurrent_moves_closing_cycles",
                 {tree_change(1, 0, Frontiers(), {create_under(root), create_under(root), create_under(B)}, t),
                  tree_change(2, 0, Frontiers(ID(1, 2)), {move_under(A, B)}, t),
                  tree_change(3, 0, Frontiers(ID(1, 2)), {move_under(B, TreeID(1, 2))}, t),
                  tree_change(4, 0, Frontiers(ID(1, 2)), {move_under(TreeID(1, 2), A), move_under(A, A)}, t)}});
  out.push_back({"the_deleted_root_as_a_target",
                 {tree_change(1, 0, Frontiers(), {create_under(root), move_under(dead_root, root)}, t),
                  tree_change(2, 0, Frontiers(ID(1, 1)), {move_under(dead_root, A), delete_node(dead_root)}, t)}});
  // Peer 2 moves (1, 3) before peer 1 creates it, with an earlier stamp:
  // taking the create back leaves the node where that move put it.
  out.push_back({"a_move_before_its_nodes_create",
                 {tree_change(2, 0, Frontiers(), {move_under(TreeID(1, 3), root), create_under(TreeID(1, 3))}, t),
                  tree_change(1, 0, Frontiers(),
                              {create_under(root), create_under(root), create_under(root), create_under(B)}, t),
                  tree_change(3, 0, Frontiers(ID(1, 3)), {delete_node(TreeID(1, 3))}, t)}});
  return out;
}

// One updates blob per change, from an op log that holds them all.
std::vector<Bytes> blobs_of(TreeDoc& source, const std::vector<Change>& changes) {
  std::vector<Bytes> out;
  for (const Change& c : changes) {
    std::vector<IdSpan> span{IdSpan(c.id.peer, c.id.counter, c.id.counter + static_cast<Counter>(c.ops.size()))};
    auto blob = encode_updates_in_range(source.oplog, span);
    EXPECT_TRUE(blob) << blob.error().message();
    out.push_back(blob.value_or(Bytes{}));
  }
  return out;
}

std::string value_text(const QuibDoc& doc) {
  auto v = doc.get_deep_value();
  EXPECT_TRUE(v) << v.error().message();
  return v ? fmt::format("{:?}", *v) : "";
}

TEST(TreeCraftedChanges, ImportInEveryOrderToOneValueAndLoadBack) {
  TreeDoc probe;
  for (const Crafted& c : crafted_cases(probe.tree)) {
    SCOPED_TRACE(c.name);
    TreeDoc source;
    source.add(c.changes);
    ASSERT_EQ(source.oplog.vv().size(), c.changes.size());
    std::vector<Bytes> blobs = blobs_of(source, c.changes);

    std::optional<std::string> first;
    std::optional<Bytes> first_tree;
    std::vector<std::size_t> order(blobs.size());
    std::iota(order.begin(), order.end(), 0);
    do {
      QuibDoc doc = QuibDoc::new_doc();
      for (std::size_t i : order) {
        auto imported = doc.import(blobs[i]);
        ASSERT_TRUE(imported) << imported.error().message();
      }
      std::string value = value_text(doc);
      if (!first) first = value;
      EXPECT_EQ(value, *first);
      auto snapshot = doc.export_blob(ExportMode::snapshot());
      ASSERT_TRUE(snapshot) << snapshot.error().message();
      auto loaded = QuibDoc::from_snapshot(*snapshot);
      ASSERT_TRUE(loaded) << loaded.error().message();
      EXPECT_EQ(value_text(*loaded), value);

      // The whole tree state, deleted area and all, byte for byte.
      TreeDoc d;
      for (std::size_t i : order) d.add({c.changes[i]});
      Bytes tree = d.snapshot();
      if (!first_tree) first_tree = tree;
      EXPECT_EQ(tree, *first_tree);
    } while (std::next_permutation(order.begin(), order.end()));

    if (std::getenv("KIV_WRITE_FUZZ_SEEDS")) {
      namespace fs = std::filesystem;
      const fs::path dir = fs::path(KIV_SOURCE_DIR) / "fuzz/corpus/tree_updates";
      fs::create_directories(dir);
      Bytes seed = kiv::fuzz::join_blobs(blobs);
      seed[0] = 0;  // taken as they are, not resealed
      std::ofstream(dir / c.name, std::ios::binary)
          .write(reinterpret_cast<const char*>(seed.data()), static_cast<std::streamsize>(seed.size()));
    }
  }
}

}  // namespace
}  // namespace quib
