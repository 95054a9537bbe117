// The B-tree against a plain vector of units under random operations, with
// the full invariant check after every operation.
//
// The model holds one tag per unit; the tree holds spans of units, merged
// and cut as the tree likes. After every operation the tree's units, read in
// order, must equal the model's.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/engine/btree/test_kinds.h"

namespace quib::btree_test {
namespace {

// Drives one tree and one plain vector through the same random operations. Each operation method
// draws its arguments from rng_, changes the tree, checks the returned handles, and makes the same
// change to units_. verify() then compares the two, so a new operation must keep both in step or
// fail at its own step.
template <class K>
class Model {
 public:
  using Tree = BTree<K>;

  // A strict model never draws operations 11 and 12, so relaxed_ stays false and the checker keeps
  // its default minimum of children for the whole run.
  Model(std::uint32_t seed, bool strict) : rng_(seed), strict_(strict) {}

  // Starts from `n` pushed spans that never merge: four levels for a few
  // thousand.
  void prefill(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      // All prefilled spans share tag -1 and still stay separate elements, because negative tags
      // do not merge even with their equals.
      Span s{pick_u(1, 3), -1};
      tree_.push(s);
      model_insert(units_.size(), s);
    }
    verify(-1);
  }

  void run(int steps) {
    for (int step = 0; step < steps; ++step) {
      // Both ends of pick are inclusive. Insert owns three numbers (1, 2 and 5), and 11 and 12
      // both fall through to drain().
      int op = pick(0, strict_ ? 10 : 12);
      last_op_ = op;
      switch (op) {
        case 0: push(); break;
        case 1: case 2: insert(); break;
        case 3: insert_run(); break;
        case 4: remove(); break;
        case 5: insert(); break;
        case 6: split(); break;
        case 7: update_range(); break;
        case 8: batch_update(); break;
        case 9: update_leaf(); break;
        case 10: query_and_compare(); break;
        default: drain(); break;
      }
      verify(step);

      // An ASSERT inside an operation or verify() only returns from that method, so the loop has
      // to look for the failure itself. Going on would report follow-up errors from a tree and a
      // vector that have already drifted apart.
      if (::testing::Test::HasFailure()) return;
    }
  }

 private:
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  // Needs lo <= hi. Callers that pass units_.size() - 1 return early on an empty model, since 0 -
  // 1 would wrap to the largest 64-bit value.
  std::uint64_t pick_u(std::uint64_t lo, std::uint64_t hi) {
    return std::uniform_int_distribution<std::uint64_t>(lo, hi)(rng_);
  }
  // Tags 0..3 merge with equal neighbours, negative ones never.
  Span random_span() { return Span{pick_u(1, 6), pick(-2, 3)}; }

  // Sums the lengths of everything before the leaf, which gives the index in units_ of the leaf's
  // first unit. It reads the live tree, so it must run before an operation that moves or removes
  // the leaf.
  std::uint64_t position_of(LeafIndex leaf) const {
    std::uint64_t pos = 0;
    tree_.leaf_position(leaf, pos, [](std::uint64_t& c, const std::uint64_t& x) { c += x; });
    return pos;
  }
  // The end of one leaf and offset 0 of the next give the same position, so checks written this
  // way accept either form of a cursor.
  std::uint64_t position_of(Cursor c) const { return position_of(c.leaf) + c.offset; }

  // A span {3, 2} inserted at 5 becomes three entries of 2 at indices 5, 6 and 7.
  void model_insert(std::uint64_t at, const Span& s) {
    units_.insert(units_.begin() + static_cast<std::ptrdiff_t>(at), s.len, s.tag);
  }
  void model_erase(std::uint64_t from, std::uint64_t to) {
    units_.erase(units_.begin() + static_cast<std::ptrdiff_t>(from), units_.begin() + static_cast<std::ptrdiff_t>(to));
  }

  void push() {
    Span s = random_span();
    Cursor c = tree_.push(s);
    // Compared before the model grows: with 10 units held, the pushed span must start at 10, even
    // when it merged into the last leaf and the cursor's offset is not 0.
    EXPECT_EQ(position_of(c), units_.size());
    model_insert(units_.size(), s);
  }

  void insert() {
    Span s = random_span();
    // An empty tree has no cursor to insert at. The span drawn above is dropped and push() draws
    // its own.
    if (units_.empty()) return push();
    // The upper bound is the size itself, so inserting after the last unit is covered as well.
    std::uint64_t at = pick_u(0, units_.size());
    std::optional<QueryResult> q = tree_.query_len(at);
    ASSERT_TRUE(q);
    InsertResult r = tree_.insert_at_cursor(q->cursor, s);
    EXPECT_EQ(position_of(r.cursor), at) << "insert at " << at;
    if (r.split_leaf) {
      EXPECT_NE(tree_.get_leaf(*r.split_leaf), nullptr);
    }
    model_insert(at, s);
  }

  void insert_run() {
    // One run in four has 10 to 40 spans, the others 0 to 5, so the empty run is tried too.
    std::size_t n = static_cast<std::size_t>(pick(0, 3) == 0 ? pick(10, 40) : pick(0, 5));
    std::vector<Span> run;
    for (std::size_t i = 0; i < n; ++i) run.push_back(random_span());
    std::uint64_t at = units_.empty() ? 0 : pick_u(0, units_.size());
    // Stays empty only when the tree is empty; a tree with elements is always given a cursor.
    std::optional<Cursor> cursor;
    if (!units_.empty()) {
      cursor = tree_.query_len(at)->cursor;
    } else if (strict_ && n > 1) {
      return;  // a run into an empty tree is a bulk build, which may leave small nodes
    }
    tree_.insert_many_by_cursor(cursor, run);
    for (const Span& s : run) {
      model_insert(at, s);
      // Each span starts where the previous one ended: from 7, lengths 2 and 3 go in at 7 and 9.
      at += s.len;
    }
  }

  void remove() {
    if (units_.empty()) return;
    // Picking a unit and not a leaf favours long leaves, and size() - 1 keeps the position inside
    // an element.
    LeafIndex leaf = tree_.query_len(pick_u(0, units_.size() - 1))->cursor.leaf;
    std::uint64_t start = position_of(leaf);
    std::optional<Span> removed = tree_.remove_leaf(leaf);
    ASSERT_TRUE(removed);
    // The removed span has to match the model's units at the position read before the removal, so
    // this runs before model_erase.
    for (std::uint64_t i = 0; i < removed->len; ++i) ASSERT_EQ(units_[start + i], removed->tag);
    model_erase(start, start + removed->len);
    EXPECT_EQ(tree_.remove_leaf(leaf), std::nullopt) << "a removed leaf must be stale";
  }

  // A split cuts an element without changing a unit, so the model is left alone and verify()
  // expects the same sequence. No next cursor is right only at the very end.
  void split() {
    if (units_.empty()) return;
    std::uint64_t at = pick_u(0, units_.size());
    CursorSplit s = tree_.split_at_cursor(tree_.query_len(at)->cursor);
    if (s.next) {
      EXPECT_EQ(position_of(*s.next), at);
    } else {
      EXPECT_EQ(at, units_.size());
    }
  }

  void update_range() {
    if (units_.empty()) return;
    bool erase = pick(0, 2) == 0;
    std::uint64_t a = pick_u(0, units_.size());
    // Erased ranges are short, so that the tree keeps its size.
    std::uint64_t b = pick_u(a, erase ? std::min<std::uint64_t>(units_.size(), a + 30) : units_.size());
    std::int64_t tag = pick(-1, 3);
    Cursor start = tree_.query_len(a)->cursor;
    Cursor end = tree_.query_len(b)->cursor;
    // The callback changes whole elements, while a and b often fall inside one. The tree must
    // therefore cut at both cursors first, or units outside [a, b) would be erased or retagged and
    // verify() would see it.
    tree_.update_range(start, end, [&](Span& s) -> std::optional<std::uint64_t> {
      if (!erase) {
        s.tag = tag;
        return std::nullopt;
      }
      std::uint64_t before = s.len;
      s.len = 0;
      // The length change as an unsigned wrapped difference: erasing 4 units returns 2^64 - 4, and
      // adding that to a length takes 4 off.
      return wrapping_sub<std::uint64_t>(0, before);
    });
    if (erase) {
      model_erase(a, b);
    } else {
      std::fill(units_.begin() + static_cast<std::ptrdiff_t>(a), units_.begin() + static_cast<std::ptrdiff_t>(b), tag);
    }
  }

  void batch_update() {
    if (units_.empty()) return;
    std::vector<BatchUpdate<std::int64_t>> updates;
    int n = pick(0, 5);
    for (int i = 0; i < n; ++i) {
      LeafIndex leaf = tree_.query_len(pick_u(0, units_.size() - 1))->cursor.leaf;
      std::uint64_t len = tree_.get_elem(leaf)->len;
      // s is at most len - 1 and e at least s + 1, so no update is empty; a leaf of length 1 gives
      // 0..1.
      std::uint64_t s = pick_u(0, len - 1);
      std::uint64_t e = pick_u(s + 1, len);
      updates.push_back({leaf, s, e, static_cast<std::int64_t>(pick(1, 2))});
    }
    // The model goes first because the updates name leaves and offsets as they are before the
    // batch. Updates may overlap in one leaf; adding gives the same sum in any order, so +1 and +2
    // on one unit make +3.
    for (const auto& u : updates) {
      std::uint64_t base = position_of(u.leaf);
      for (std::uint64_t i = base + u.start; i < base + u.end; ++i) units_[i] += u.arg;
    }
    std::vector<LeafIndex> made = tree_.batch_update(updates, [](Span& s, const std::int64_t& add) { s.tag += add; });
    for (LeafIndex l : made) EXPECT_NE(tree_.get_leaf(l), nullptr);
  }

  void update_leaf() {
    if (units_.empty()) return;
    LeafIndex leaf = tree_.query_len(pick_u(0, units_.size() - 1))->cursor.leaf;
    std::uint64_t start = position_of(leaf);
    // A copy, since the callbacks below change the element in place and the model still needs the
    // old length and tag.
    const Span old = *tree_.get_elem(leaf);
    int kind = pick(0, 3);
    if (kind == 0) {  // grow
      std::uint64_t g = pick_u(1, 3);
      tree_.update_leaf(leaf, [&](Span& s) {
        s.len += g;
        return LeafUpdate<Span>{true, std::nullopt, std::nullopt};
      });
      // The added units go behind the old ones: a leaf at 10 of length 4 grown by 2 gains entries
      // at 14 and 15.
      units_.insert(units_.begin() + static_cast<std::ptrdiff_t>(start + old.len), g, old.tag);
      return;
    }
    if (kind == 1) {  // nothing changes
      UpdateLeafResult r = tree_.update_leaf(leaf, [](Span&) { return LeafUpdate<Span>{}; });
      EXPECT_TRUE(r.leaf_kept);
      EXPECT_TRUE(r.new_leaves.empty());
      return;
    }
    // Keep [0, m), retag [m, m2), keep [m2, n) with the old tag.
    std::uint64_t m = pick_u(0, old.len);
    std::uint64_t m2 = pick_u(m, old.len);
    std::int64_t tag = pick(-1, 3);
    UpdateLeafResult r = tree_.update_leaf(leaf, [&](Span& s) {
      LeafUpdate<Span> out{true, std::nullopt, std::nullopt};
      s.len = m;
      if (m2 > m) out.first = Span{m2 - m, tag};
      if (old.len > m2) {
        if (out.first) {
          out.second = Span{old.len - m2, old.tag};
        } else {
          out.first = Span{old.len - m2, old.tag};
        }
      }
      return out;
    });
    if (m == 0) {
      EXPECT_FALSE(r.leaf_kept);
      EXPECT_EQ(tree_.get_leaf(leaf), nullptr);
      model_erase(start, start + old.len);  // new elements with an emptied one are dropped
      return;
    }
    EXPECT_TRUE(r.leaf_kept);
    for (LeafIndex l : r.new_leaves) EXPECT_NE(tree_.get_leaf(l), nullptr);
    // Head and tail keep the old tag, so only the middle part changes in the model.
    std::fill(units_.begin() + static_cast<std::ptrdiff_t>(start + m),
              units_.begin() + static_cast<std::ptrdiff_t>(start + m2), tag);
  }

  void drain() {
    if (pick(0, 1) == 0 && !units_.empty()) {
      std::uint64_t a = pick_u(0, units_.size());
      // One range in four may reach the end of the tree; the others span at most 100 units, so
      // that the tree is not emptied too often.
      std::uint64_t b = pick_u(a, pick(0, 3) == 0 ? units_.size() : std::min<std::uint64_t>(units_.size(), a + 100));
      std::vector<std::int64_t> taken;
      {
        auto d = tree_.drain(tree_.query_len(a), tree_.query_len(b));
        ASSERT_TRUE(d.has_value());
        bool take_all = pick(0, 1) == 0;
        // A partial drain stops before each span with a chance of one in four, which leaves spans
        // in the range that were never taken.
        while (take_all || pick(0, 3) != 0) {
          std::optional<Span> s = d->next();
          if (!s) break;
          taken.insert(taken.end(), s->len, s->tag);
        }
        if (take_all) {
          EXPECT_EQ(taken, std::vector<std::int64_t>(units_.begin() + static_cast<std::ptrdiff_t>(a),
                                                     units_.begin() + static_cast<std::ptrdiff_t>(b)));
        }
      }
      // The model loses all of [a, b) even if the loop stopped early, so dropping d at the end of
      // the block above must also remove the spans not taken.
      model_erase(a, b);
      relaxed_ = true;
      return;
    }
    // A bulk build replaces the whole tree.
    std::vector<Span> all;
    // The elements are copied out first because the assignment below replaces the tree they live
    // in.
    for (const Span& s : tree_.iter()) all.push_back(s);
    tree_ = Tree::from_elems(all);
    // Never reset: small nodes may outlive this step, so the lower minimum of children holds for
    // the rest of the run.
    relaxed_ = true;
  }

  void query_and_compare() {
    if (units_.empty()) return;
    std::uint64_t a = pick_u(0, units_.size());
    std::optional<QueryResult> q = tree_.query_len(a);
    ASSERT_TRUE(q);
    EXPECT_EQ(q->found, a < units_.size());
    EXPECT_EQ(position_of(q->cursor), a);
    if (a < units_.size()) {
      // On a boundary the cursor must open the next leaf and not close the previous one. With
      // lengths 3 and 4, position 3 is offset 0 of the second leaf.
      EXPECT_LT(q->cursor.offset, tree_.get_elem(q->cursor.leaf)->len);
      std::uint64_t b = pick_u(0, units_.size() - 1);
      Cursor cb = tree_.query_len(b)->cursor;
      // Both cursors lie inside their leaves, so equal positions mean equal cursors and the order
      // of a and b is the order expected.
      CursorOrder want = a < b ? CursorOrder::kLess : a > b ? CursorOrder::kGreater : CursorOrder::kEqual;
      EXPECT_EQ(tree_.compare_cursors(q->cursor, cb), want) << a << " vs " << b;
    }
  }

  void verify(int step) {
    BTreeCheckOptions options;
    if (relaxed_) options.min_children = 1;
    // The structure is checked before the contents, so a broken node is reported as such and not
    // as a wrong sequence further down.
    std::optional<std::string> broken = check_btree(tree_, options);
    ASSERT_EQ(broken, std::nullopt) << "after step " << step << " (operation " << last_op_ << ")";
    ASSERT_EQ(tree_.total_cache(), units_.size()) << "after step " << step << " (operation " << last_op_ << ")";
    std::vector<std::int64_t> seen;
    seen.reserve(units_.size());
    for (const Span& s : tree_.iter()) {
      // An element of length 0 adds nothing to seen, so the comparison below could not notice it.
      ASSERT_GT(s.len, 0u) << "an empty element stayed in the tree";
      seen.insert(seen.end(), s.len, s.tag);
    }
    ASSERT_EQ(seen, units_) << "after step " << step << " (operation " << last_op_ << ")";
  }

  std::mt19937 rng_;
  bool strict_;
  bool relaxed_ = false;
  int last_op_ = -1;
  Tree tree_;
  std::vector<std::int64_t> units_;
};

// The prefill defaults to 0, so cases that start from an empty tree give only the two flags.
struct ModelCase {
  bool strict;
  bool absorb;
  std::size_t prefill = 0;
};

class BTreeModel : public ::testing::TestWithParam<ModelCase> {};

TEST_P(BTreeModel, MatchesVector) {
  // Each seed gets a fresh model. The trace names the seed, and verify() adds the step and
  // operation, which together locate a failure.
  for (std::uint32_t seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const ModelCase& c = GetParam();
    if (c.absorb) {
      Model<AbsorbKind> model(seed, c.strict);
      model.prefill(c.prefill);
      model.run(4000);
    } else {
      Model<SpanKind> model(seed, c.strict);
      model.prefill(c.prefill);
      model.run(4000);
    }
    // The failure flag holds for the whole test, so later seeds would stop after their first step
    // anyway.
    if (::testing::Test::HasFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(Ops, BTreeModel,
                         ::testing::Values(ModelCase{true, false}, ModelCase{false, false}, ModelCase{true, true},
                                           ModelCase{false, true}, ModelCase{true, false, 3000}),
                         [](const auto& info) {
                           // Test names must be unique within the suite: {true, false, 3000}
                           // becomes BalancedMergingFourLevels, which only the last part tells
                           // apart from {true, false}.
                           return std::string(info.param.strict ? "Balanced" : "WithDrainAndBulk") +
                                  (info.param.absorb ? "Absorbing" : "Merging") +
                                  (info.param.prefill ? "FourLevels" : "");
                         });

}  // namespace
}  // namespace quib::btree_test
