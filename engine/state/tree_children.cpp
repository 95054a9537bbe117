/*
 * Keeps the children of one parent sorted, in a vector while they are few and in a B-tree after
 * that. Each public method first looks at tree_: once it is set, small_ stays empty and the work
 * goes to the tree. Inside, the B-tree holds the order and a hash map leads from a child id to its
 * leaf, so an insert or removal must update both. Inserts by key descend by the smallest and
 * largest child cached per subtree, lookups by index descend by the cached counts.
 */
#include "engine/state/tree_children.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>

#include "engine/btree/btree.h"
#include "engine/common/assert.h"

namespace quib {

namespace {

// The range of a tree-children cache: the keys of its ends.
struct KeyRange {
  // References into children that the printed cache keeps alive, so a KeyRange must not outlive
  // that cache.
  const NodePosition& start;
  const NodePosition& end;
};

void debug_fmt(DebugOut& out, const KeyRange& r) {
  debug_fmt(out, r.start);
  out.write("..");
  debug_fmt(out, r.end);
}

}  // namespace

void debug_fmt(DebugOut& out, const TreeChildrenCache& c) {
  std::optional<KeyRange> range;
  if (c.range) range.emplace(c.range->first->key, c.range->second->key);
  DebugStruct(out, "Cache").field("range", range).field("len", c.len).finish();
}

namespace {

// One child per leaf. The child is shared so that the caches above it can
// name the smallest and the largest child under each subtree without
// copying keys; those ranges are what the key finder descends by.
// The element: a shared child. (A plain struct keeps the tree's diagnostic
// text of an element to its placeholder.)
struct ChildRef {
  // Const because the caches above share this very object: a key changed in place would leave the
  // element out of order. A new key means removing the child and inserting it again.
  std::shared_ptr<const TreeChild> ptr;
  const TreeChild& operator*() const { return *ptr; }
  const TreeChild* get() const { return ptr.get(); }
};

struct TreeChildKind {
  using Cache = TreeChildrenCache;
  using Elem = ChildRef;
  // Ranges have no difference form: every change recomputes the caches
  // above it.
  static constexpr bool kCacheHasDiff = false;
  // Each element counts as one, so a position in a length query is a child index.
  static std::uint64_t rle_len(const Elem&) { return 1; }
  static Cache element_cache(const Elem& e) { return Cache{std::pair{e.ptr, e.ptr}, 1}; }
  static Cache sum_caches(std::span<const Child<TreeChildKind>> children) {
    Cache out;
    if (children.empty()) return out;
    const auto& first = children.front().cache.range;
    // The subtrees are in order, so the first one's smallest child and the last one's largest
    // bound the whole node without comparing keys.
    const auto& last = children.back().cache.range;
    QUIB_ASSERT_MSG(first && last, "internal error: a tree child subtree without a key range");
    out.range = std::pair{first->first, last->second};
    for (const Child<TreeChildKind>& c : children) out.len += c.cache.len;
    return out;
  }
  static std::uint64_t cache_len(const Cache& c) { return c.len; }
};

// Finds the place of a key among the children in one descent: in each node
// a bisection over the children's smallest keys picks the subtree whose
// range holds the key, or the one right after the gap it falls into. At the
// leaf, offset 0 puts a new child before the element and offset 1 after it.
struct KeyFinder {
  const TreeChild& target;

  ChildChoice find_child(std::span<const Child<TreeChildKind>> children) {
    auto smallest = [&](std::size_t i) -> const TreeChild& {
      const auto& range = children[i].cache.range;
      QUIB_ASSERT_MSG(range.has_value(), "internal error: a tree child subtree without a key range");
      return *range->first;
    };
    std::size_t base = 0;
    if (children.size() > 1) {
      std::size_t size = children.size();
      // Narrows base to the last child whose smallest key is not above the target, or leaves it at
      // 0. With smallest keys 10, 20, 30, 40 and target 25: mid 2 holds 30, so base stays 0; mid 1
      // holds 20, so base becomes 1 and the loop ends.
      while (size > 1) {
        std::size_t half = size / 2;
        std::size_t mid = base + half;
        if (smallest(mid) <= target) base = mid;
        size -= half;
      }
    }
    // True only with base 0, when the target sorts before everything here; any later base was
    // chosen because its smallest key is not above the target.
    if (target < smallest(base)) return ChildChoice{base, false};
    // The target lies past this subtree. With ranges 10..20 and 30..40, target 25 goes to the
    // second, to land before 30; target 50 has no next subtree, so it stays in the second and
    // lands after 40.
    if (*children[base].cache.range->second < target) {
      return ChildChoice{base + 1 < children.size() ? base + 1 : base, false};
    }
    return ChildChoice{base, true};
  }

  ElementChoice find_in_element(const TreeChildKind::Elem& elem) {
    if (target <= *elem) return ElementChoice{0, target == *elem};
    return ElementChoice{1, false};
  }
};

}  // namespace

class TreeNodeChildren::Tree {
 public:
  std::size_t len() const { return static_cast<std::size_t>(tree_.total_cache().len); }

  const TreeChild* at(std::size_t index) const {
    if (index >= len()) return nullptr;
    auto q = tree_.query_len(index);
    return q && q->found ? tree_.get_elem(q->cursor.leaf)->get() : nullptr;
  }

  std::optional<std::size_t> index_of(const TreeID& id) const {
    auto it = leaf_of_.find(id);
    if (it == leaf_of_.end()) return std::nullopt;
    std::uint64_t before = 0;
    // Sums the lengths of what precedes the leaf, which is the child's index.
    tree_.leaf_position(it->second, before,
                        [](std::uint64_t& n, const TreeChildKind::Cache& c) { n += c.len; });
    return static_cast<std::size_t>(before);
  }

  void insert(TreeChild child) {
    auto shared = std::make_shared<const TreeChild>(std::move(child));
    KeyFinder finder{*shared};
    std::optional<QueryResult> q = tree_.query(finder);
    // Without a query result there is no leaf to insert beside, so the child is simply appended.
    if (!q) {
      push_shared(std::move(shared));
      return;
    }
    // Copied now, because shared is null once moved into the element. The finder's reference is to
    // the child itself, which does not move.
    TreeID id = shared->id;
    InsertResult r = tree_.insert_at_cursor(q->cursor, ChildRef{std::move(shared)});
    // Only the new child's entry is written, so the map relies on other leaves keeping their index
    // when the tree rearranges itself.
    leaf_of_[id] = r.cursor.leaf;
  }

  void push(TreeChild child) { push_shared(std::make_shared<const TreeChild>(std::move(child))); }

  void remove(const TreeID& id) {
    auto it = leaf_of_.find(id);
    if (it == leaf_of_.end()) return;
    tree_.remove_leaf(it->second);
    // Both structures must forget the child: a leftover entry would send index_of to a leaf that
    // is gone.
    leaf_of_.erase(it);
  }

  const TreeChild* last() const {
    std::optional<LeafIndex> leaf = tree_.last_leaf();
    return leaf ? tree_.get_elem(*leaf)->get() : nullptr;
  }

  template <class F>
  void for_each(F&& f) const {
    for (const TreeChildKind::Elem& c : tree_.iter()) f(*c);
  }

 private:
  void push_shared(std::shared_ptr<const TreeChild> child) {
    TreeID id = child->id;
    Cursor c = tree_.push(ChildRef{std::move(child)});
    leaf_of_[id] = c.leaf;
  }

  BTree<TreeChildKind> tree_;
  std::unordered_map<TreeID, LeafIndex> leaf_of_;
};

// Defaulted here, where Tree is complete, since destroying the unique_ptr needs its full
// definition.
TreeNodeChildren::TreeNodeChildren() = default;
TreeNodeChildren::~TreeNodeChildren() = default;
TreeNodeChildren::TreeNodeChildren(TreeNodeChildren&&) noexcept = default;
TreeNodeChildren& TreeNodeChildren::operator=(TreeNodeChildren&&) noexcept = default;

std::size_t TreeNodeChildren::len() const { return tree_ ? tree_->len() : small_.size(); }

const TreeChild* TreeNodeChildren::get_elem_at(std::size_t index) const {
  if (tree_) return tree_->at(index);
  return index < small_.size() ? &small_[index] : nullptr;
}

std::optional<std::size_t> TreeNodeChildren::index_of(const TreeID& id) const {
  if (tree_) return tree_->index_of(id);
  for (std::size_t i = 0; i < small_.size(); ++i) {
    if (small_[i].id == id) return i;
  }
  return std::nullopt;
}

void TreeNodeChildren::insert_child(NodePosition key, TreeID id) {
  TreeChild child{std::move(key), id};
  // Converting comes before inserting: with 16 children held, all 16 move to the tree and the new
  // one then goes in by key.
  if (!tree_ && small_.size() >= kMaxSmall) convert_to_tree();
  if (tree_) {
    tree_->insert(std::move(child));
    return;
  }
  auto it = std::lower_bound(small_.begin(), small_.end(), child);
  small_.insert(it, std::move(child));
}

void TreeNodeChildren::push_child(NodePosition key, TreeID id) {
  TreeChild child{std::move(key), id};
  const TreeChild* prev = last();
  // Must run before any conversion, because prev may point into small_, which convert_to_tree
  // empties.
  QUIB_ASSERT_MSG(prev == nullptr || *prev < child, "assertion failed: last.0 < pos");
  if (!tree_ && small_.size() >= kMaxSmall) convert_to_tree();
  if (tree_) {
    tree_->push(std::move(child));
  } else {
    small_.push_back(std::move(child));
  }
}

void TreeNodeChildren::delete_child(const TreeID& id) {
  if (tree_) {
    tree_->remove(id);
    return;
  }
  std::erase_if(small_, [&](const TreeChild& c) { return c.id == id; });
}

const TreeChild* TreeNodeChildren::last() const {
  if (tree_) return tree_->last();
  return small_.empty() ? nullptr : &small_.back();
}

std::vector<TreeChild> TreeNodeChildren::to_vec() const {
  std::vector<TreeChild> out;
  out.reserve(len());
  for_each([&](const TreeChild& c) { out.push_back(c); });
  return out;
}

// Dereferences tree_ unchecked; the for_each template calls it only in tree form.
void TreeNodeChildren::for_each_tree(const std::function<void(const TreeChild&)>& f) const { tree_->for_each(f); }

void TreeNodeChildren::convert_to_tree() {
  tree_ = std::make_unique<Tree>();
  // small_ is already sorted, so appending in turn keeps the order without a key search and fills
  // the id map as it goes.
  for (TreeChild& c : small_) tree_->push(std::move(c));
  small_.clear();
  small_.shrink_to_fit();
}

}  // namespace quib
