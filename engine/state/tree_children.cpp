#include "engine/state/tree_children.h"

#include <algorithm>

#include <unordered_map>

#include "engine/btree/btree.h"
#include "engine/common/assert.h"

namespace quib {

namespace {

// One child per leaf; the cache counts children.
struct TreeChildKind {
  using Elem = TreeChild;
  using Cache = std::uint64_t;
  static std::uint64_t rle_len(const TreeChild&) { return 1; }
  static Cache element_cache(const TreeChild&) { return 1; }
};

}  // namespace

class TreeNodeChildren::Tree {
 public:
  std::size_t len() const { return static_cast<std::size_t>(tree_.total_cache()); }

  const TreeChild* at(std::size_t index) const {
    if (index >= len()) return nullptr;
    auto q = tree_.query_len(index);
    return q && q->found ? tree_.get_elem(q->cursor.leaf) : nullptr;
  }

  std::optional<std::size_t> index_of(const TreeID& id) const {
    auto it = leaf_of_.find(id);
    if (it == leaf_of_.end()) return std::nullopt;
    std::uint64_t before = 0;
    tree_.leaf_position(it->second, before, [](std::uint64_t& n, const std::uint64_t& c) { n += c; });
    return static_cast<std::size_t>(before);
  }

  void insert(TreeChild child) {
    // The first child that sorts after the new one, by bisection over the
    // counted positions.
    std::size_t lo = 0, hi = len();
    while (lo < hi) {
      std::size_t mid = lo + (hi - lo) / 2;
      if (*at(mid) < child) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    TreeID id = child.id;
    if (lo == len()) {
      push(std::move(child));
      return;
    }
    auto q = tree_.query_len(lo);
    InsertResult r = tree_.insert_at_cursor(q->cursor, std::move(child));
    leaf_of_[id] = r.cursor.leaf;
  }

  void push(TreeChild child) {
    TreeID id = child.id;
    Cursor c = tree_.push(std::move(child));
    leaf_of_[id] = c.leaf;
  }

  void remove(const TreeID& id) {
    auto it = leaf_of_.find(id);
    if (it == leaf_of_.end()) return;
    tree_.remove_leaf(it->second);
    leaf_of_.erase(it);
  }

  const TreeChild* last() const {
    std::optional<LeafIndex> leaf = tree_.last_leaf();
    return leaf ? tree_.get_elem(*leaf) : nullptr;
  }

  template <class F>
  void for_each(F&& f) const {
    for (const TreeChild& c : tree_.iter()) f(c);
  }

 private:
  BTree<TreeChildKind> tree_;
  std::unordered_map<TreeID, LeafIndex> leaf_of_;
};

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

void TreeNodeChildren::for_each_tree(const std::function<void(const TreeChild&)>& f) const { tree_->for_each(f); }

void TreeNodeChildren::convert_to_tree() {
  tree_ = std::make_unique<Tree>();
  for (TreeChild& c : small_) tree_->push(std::move(c));
  small_.clear();
  small_.shrink_to_fit();
}

}  // namespace quib
