// The B-tree's building blocks: the empty tree, bulk builds, push, queries
// and iteration.
#include "engine/btree/btree.h"

#include <gtest/gtest.h>

#include "tests/engine/btree/test_kinds.h"

namespace quib::btree_test {
namespace {

// Tags run -1, -2, -3 and so on, so no two neighbours are equal and push has nothing to merge.
// That is why PushAndIterate can expect the very same list back.
std::vector<Span> spans(std::size_t n, std::uint64_t len = 1) {
  std::vector<Span> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(Span{len, -static_cast<std::int64_t>(i) - 1});
  return out;
}

TEST(BTree, EmptyTree) {
  SpanTree tree;
  EXPECT_TRUE(tree.is_empty());
  EXPECT_EQ(tree.total_cache(), 0u);
  // An empty tree still has a root, an internal node without children. Position 0 finds nothing,
  // since a cursor has to name a leaf and there is none.
  const auto* root = tree.get_internal(tree.root().unwrap_internal());
  ASSERT_NE(root, nullptr);
  EXPECT_FALSE(root->parent.has_value());
  EXPECT_EQ(root->slot_in_parent, 255);
  EXPECT_EQ(tree.query_len(0), std::nullopt);
  EXPECT_EQ(tree.first_leaf(), std::nullopt);
  EXPECT_EQ(tree.end_cursor(), std::nullopt);
  EXPECT_EQ(tree.iter().next(), nullptr);
  EXPECT_EQ(check_btree(tree), std::nullopt);
}

TEST(BTree, PushAndIterate) {
  SpanTree tree;
  for (auto& s : spans(1000, 2)) tree.push(s);
  EXPECT_EQ(tree.total_cache(), 2000u);
  EXPECT_EQ(elems_of(tree), spans(1000, 2));
  EXPECT_EQ(check_btree(tree), std::nullopt);
}

}  // namespace
}  // namespace quib::btree_test
