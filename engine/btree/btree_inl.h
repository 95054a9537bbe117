// The algorithms of BTree (btree.h). Included by btree.h only.
#pragma once

#include <algorithm>
#include <compare>

namespace quib {

namespace btree_detail {

// Kept out of line so that the lookups stay small enough to inline.
[[noreturn]] [[gnu::cold]] [[gnu::noinline]] inline void no_live_internal(Index i) {
  // Reaching this means that a parent or child link outlived the node it names, so the tree's
  // structure is already broken and no caller could recover.
  QUIB_PANIC("internal error: a tree link names no live internal node: {:?}", i);
}
[[noreturn]] [[gnu::cold]] [[gnu::noinline]] inline void no_live_leaf(Index i) {
  // Also raised for a cursor kept across an operation that removed its leaf, so a stale cursor
  // from a caller ends here as well as a broken link.
  QUIB_PANIC("internal error: a tree link or cursor names no live leaf: {:?}", i);
}

}  // namespace btree_detail

// ---- Node access. -------------------------------------------------------------

template <BTreeElementKind K>
const typename BTree<K>::InternalNode& BTree<K>::internal(Index i) const {
  const InternalNode* node = internal_arena_.get(i);
  if (!node) [[unlikely]] btree_detail::no_live_internal(i);
  return *node;
}

// Handles come from the arena lookup at the time of the call. Callers keep an Index across
// structural changes and look the node up again, instead of holding the reference.
template <BTreeElementKind K>
typename BTree<K>::InternalNode& BTree<K>::internal_mut(Index i) {
  InternalNode* node = internal_arena_.get_mut(i);
  if (!node) [[unlikely]] btree_detail::no_live_internal(i);
  return *node;
}

template <BTreeElementKind K>
const typename BTree<K>::LeafNode& BTree<K>::leaf(Index i) const {
  const LeafNode* node = leaf_arena_.get(i);
  if (!node) [[unlikely]] btree_detail::no_live_leaf(i);
  return *node;
}

template <BTreeElementKind K>
typename BTree<K>::LeafNode& BTree<K>::leaf_mut(Index i) {
  LeafNode* node = leaf_arena_.get_mut(i);
  if (!node) [[unlikely]] btree_detail::no_live_leaf(i);
  return *node;
}

// Leaves store their parent but not their slot, so the slot is found by scanning the parent's
// children. In exchange, inserting or removing a leaf entry needs no renumbering of the leaves
// after it. Internal nodes do store a slot, which must be kept current.
template <BTreeElementKind K>
std::size_t BTree<K>::leaf_slot(const InternalNode& parent, Index l) const {
  const NodeIndex target = NodeIndex::leaf(l);
  for (std::size_t i = 0; i < parent.children.size(); ++i) {
    if (parent.children[i].index == target) return i;
  }
  QUIB_PANIC("internal error: leaf {:?} is not among its parent's children", l);
}

// For a leaf the slot argument is ignored. For an internal node both links are written, since
// upward walks use slot_in_parent to index the parent's children without a check of their own.
template <BTreeElementKind K>
void BTree<K>::set_parent(const NodeIndex& child, Index parent, std::size_t slot) {
  if (child.is_leaf()) {
    leaf_mut(child.index).parent = parent;
  } else {
    InternalNode& node = internal_mut(child.index);
    node.parent = parent;
    node.slot_in_parent = static_cast<std::uint8_t>(slot);
  }
}

// Needed whenever children change owner, as in a split, a merge or a borrow. With `from` set to
// the old child count it touches just the appended entries; with 0 it also corrects the slots of
// children that shifted.
template <BTreeElementKind K>
void BTree<K>::relink_children(Index node, std::size_t from) {
  const InternalNode& n = internal(node);
  for (std::size_t i = from; i < n.children.size(); ++i) set_parent(n.children[i].index, node, i);
}

// The change that adding an element with this cache makes to its ancestors. The result is empty
// for kinds without diffs, and recalculate_caches_upward then sums the children instead.
template <BTreeElementKind K>
std::optional<typename BTree<K>::CacheDiff> BTree<K>::new_diff(const Cache& cache) const {
  if constexpr (Ops::kCacheHasDiff) {
    return Ops::diff_of_new(cache);
  } else {
    (void)cache;
    return std::nullopt;
  }
}

// An offset equal to the length passes, because it names the position just after the element: for
// an element of length 4, offsets 0 to 4 are accepted and 5 panics.
template <BTreeElementKind K>
void BTree<K>::check_cursor(const Cursor& cursor) const {
  const LeafNode& l = leaf(cursor.leaf.index);
  const std::uint64_t len = Ops::rle_len(l.elem);
  if (cursor.offset > len) [[unlikely]] {
    QUIB_PANIC("elem.rle_len={} but pos.offset={} Elem:{}", len, cursor.offset, Ops::debug_text(l.elem));
  }
}

// ---- Construction. --------------------------------------------------------------

template <BTreeElementKind K>
BTree<K>::BTree() {
  // The root is an internal node even in an empty tree, so an empty tree is a root without
  // children and the walks below need no case for a missing root.
  root_ = NodeIndex::internal(internal_arena_.insert(InternalNode{}));
}

template <BTreeElementKind K>
BTree<K> BTree<K>::from_elems(std::vector<Elem> elems) {
  BTree tree;
  tree.build_from(std::move(elems));
  return tree;
}

// Builds the tree bottom up. The elements become leaves in order, packed into nodes of kBulkFanout
// children, and each level is then grouped the same way until one node is left. Just the last node
// of a level can be short: 2 * kBulkFanout + 1 elements give two full nodes and one with a single
// child. Neighbouring elements are not merged here, so a caller that wants that must do it first,
// as insert_many_by_cursor does.
template <BTreeElementKind K>
void BTree<K>::build_from(std::vector<Elem>&& elems) {
  QUIB_ASSERT_MSG(is_empty(), "internal error: a bulk build needs an empty tree");
  if (elems.empty()) return;
  std::vector<Index> level;
  // Division rounded up, the number of nodes this level will need.
  level.reserve((elems.size() + kBulkFanout - 1) / kBulkFanout);
  for (Elem& elem : elems) {
    if (level.empty() || internal(level.back()).children.size() == kBulkFanout) {
      level.push_back(internal_arena_.insert(InternalNode{}));
    }
    Cache cache = Ops::element_cache(elem);
    Index l = leaf_arena_.insert(LeafNode{std::move(elem), level.back()});
    internal_mut(level.back()).children.push_back(ChildT{NodeIndex::leaf(l), std::move(cache)});
  }
  while (level.size() > 1) {
    std::vector<Index> up;
    up.reserve((level.size() + kBulkFanout - 1) / kBulkFanout);
    for (Index node : level) {
      if (up.empty() || internal(up.back()).children.size() == kBulkFanout) {
        up.push_back(internal_arena_.insert(InternalNode{}));
      }
      InternalNode& n = internal_mut(node);
      // The node's own children are complete by now, because its level was finished before this
      // loop began, so the sum can be taken once and stored in the new parent entry.
      Cache cache = Ops::sum_caches(n.children.span());
      InternalNode& parent = internal_mut(up.back());
      n.parent = up.back();
      n.slot_in_parent = static_cast<std::uint8_t>(parent.children.size());
      parent.children.push_back(ChildT{NodeIndex::internal(node), std::move(cache)});
    }
    level = std::move(up);
  }
  Index top = level.front();
  // The empty root made by the constructor is replaced and not filled, so its arena slot has to be
  // released; otherwise an unreachable node would stay live. The root's Index changes here, unlike
  // in split_root and collapse_root.
  internal_arena_.remove(root_.index);
  root_ = NodeIndex::internal(top);
  InternalNode& root = internal_mut(top);
  root.parent.reset();
  root.slot_in_parent = 255;
  total_cache_ = Ops::sum_caches(root.children.span());
}

// ---- Queries. ---------------------------------------------------------------------

template <BTreeElementKind K>
template <class F>
  requires BTreeFinder<F, K>
std::optional<QueryResult> BTree<K>::query(F& finder) const {
  // Descends from the root, asking the finder for one child per level and for an offset within the
  // leaf at the end. An empty tree gives no result.
  const InternalNode* node = &root_node();
  if (node->children.empty()) return std::nullopt;
  bool found = true;
  while (true) {
    ChildChoice choice = finder.find_child(node->children.span());
    QUIB_ASSERT_MSG(choice.index < node->children.size(), "internal error: a finder chose child {} of {}",
                    choice.index, node->children.size());
    // One miss on the way down makes the whole result not found, but the descent goes on, so the
    // caller still gets the cursor where the finder ended up.
    found = found && choice.found;
    const ChildT& child = node->children[choice.index];
    if (child.index.is_internal()) {
      node = &internal(child.index.index);
      continue;
    }
    const LeafNode& l = leaf(child.index.index);
    ElementChoice at = finder.find_in_element(l.elem);
    return QueryResult{Cursor{LeafIndex{child.index.index}, at.offset}, found && at.found};
  }
}

// Makes two independent descents, one for each bound. Both results can be dereferenced because a
// query gives nothing only for an empty tree, which the first line has ruled out. The order of
// start and end is not checked here.
template <BTreeElementKind K>
std::optional<std::pair<QueryResult, QueryResult>> BTree<K>::query_range(std::uint64_t start,
                                                                         std::uint64_t end) const {
  if (is_empty()) return std::nullopt;
  std::optional<QueryResult> a = query_len(start);
  std::optional<QueryResult> b = query_len(end);
  return std::pair{*a, *b};
}

// ---- Paths and navigation. ------------------------------------------------------

template <BTreeElementKind K>
std::optional<LeafIndex> BTree<K>::first_leaf() const {
  // Follows the first child down to a leaf. The loop condition covers the empty tree, whose root
  // has no children to follow.
  const InternalNode* node = &root_node();
  while (!node->children.empty()) {
    const NodeIndex& child = node->children.front().index;
    if (child.is_leaf()) return LeafIndex{child.index};
    node = &internal(child.index);
  }
  return std::nullopt;
}

template <BTreeElementKind K>
std::optional<LeafIndex> BTree<K>::last_leaf() const {
  const InternalNode* node = &root_node();
  while (!node->children.empty()) {
    const NodeIndex& child = node->children.back().index;
    if (child.is_leaf()) return LeafIndex{child.index};
    node = &internal(child.index);
  }
  return std::nullopt;
}

// The position after the last element, given as the last leaf with an offset equal to its length,
// not as a leaf of its own. An element of length 7 in the last leaf gives offset 7.
template <BTreeElementKind K>
std::optional<Cursor> BTree<K>::end_cursor() const {
  std::optional<LeafIndex> last = last_leaf();
  if (!last) return std::nullopt;
  return Cursor{*last, Ops::rle_len(leaf(last->index).elem)};
}

// Climbs by parent links and then reverses, so entry 0 is the root with slot 0 and each later
// entry holds a node with its slot in the entry before it. A leaf in slot 3 of the root's child in
// slot 1 gives the slots 0, 1, 3. The path is a snapshot: a later split, merge or removal can make
// its slots wrong.
template <BTreeElementKind K>
IdxPath BTree<K>::path_from_root(NodeIndex node) const {
  IdxPath path;
  NodeIndex cur = node;
  while (!(cur == root_)) {
    if (cur.is_leaf()) {
      const LeafNode& l = leaf(cur.index);
      std::size_t slot = leaf_slot(internal(l.parent), cur.index);
      path.push_back(Idx{cur, static_cast<std::uint8_t>(slot)});
      cur = NodeIndex::internal(l.parent);
    } else {
      const InternalNode& n = internal(cur.index);
      if (!n.parent) QUIB_PANIC("internal error: internal node {:?} below the root has no parent", cur.index);
      path.push_back(Idx{cur, n.slot_in_parent});
      cur = NodeIndex::internal(*n.parent);
    }
  }
  path.push_back(Idx{root_, 0});
  std::reverse(path.begin(), path.end());
  return path;
}

// Moves the first `steps` entries to the next node at the same depth. If the parent has no further
// child, the parent's prefix is advanced first and the entry becomes that new parent's first
// child. With slots 0, 1, 3 and slot 3 the last of its node, the path becomes 0, 2, 0. Entries are
// written only once a next node is known, so a failed advance leaves the path as it was.
template <BTreeElementKind K>
bool BTree<K>::advance_prefix(IdxPath& path, std::size_t steps) const {
  if (steps < 2) return false;
  const InternalNode* parent = &internal(path[steps - 2].arena.unwrap_internal());
  const std::size_t at = path[steps - 1].arr;
  if (at + 1 < parent->children.size()) {
    path[steps - 1] = Idx{parent->children[at + 1].index, static_cast<std::uint8_t>(at + 1)};
    return true;
  }
  if (!advance_prefix(path, steps - 1)) return false;
  // The recursive call has replaced the parent entry, so the parent is looked up again. It must
  // have at least one child, since child 0 is taken without a check.
  parent = &internal(path[steps - 2].arena.unwrap_internal());
  path[steps - 1] = Idx{parent->children[0].index, 0};
  return true;
}

template <BTreeElementKind K>
bool BTree<K>::advance_path(IdxPath& path) const {
  return advance_prefix(path, path.size());
}

// Finds the next node at the same depth, under another parent if need be: when the node is its
// parent's last child, the parent's own next sibling is found by recursion and its first child is
// taken. Because the leaves lie at one depth, a leaf's neighbour is again a leaf. Reaching the
// root means there is nothing further.
template <BTreeElementKind K>
std::optional<NodeIndex> BTree<K>::next_sibling(NodeIndex node) const {
  Index parent;
  std::size_t slot;
  if (node.is_leaf()) {
    parent = leaf(node.index).parent;
    slot = leaf_slot(internal(parent), node.index);
  } else {
    const InternalNode& n = internal(node.index);
    if (!n.parent) return std::nullopt;
    parent = *n.parent;
    slot = n.slot_in_parent;
  }
  const InternalNode& p = internal(parent);
  if (slot + 1 < p.children.size()) return p.children[slot + 1].index;
  std::optional<NodeIndex> next_parent = next_sibling(NodeIndex::internal(parent));
  if (!next_parent) return std::nullopt;
  const InternalNode& q = internal(next_parent->index);
  if (q.children.empty()) return std::nullopt;
  return q.children.front().index;
}

// The mirror of next_sibling: the slot before, or else the last child of the parent's previous
// sibling.
template <BTreeElementKind K>
std::optional<NodeIndex> BTree<K>::prev_sibling(NodeIndex node) const {
  Index parent;
  std::size_t slot;
  if (node.is_leaf()) {
    parent = leaf(node.index).parent;
    slot = leaf_slot(internal(parent), node.index);
  } else {
    const InternalNode& n = internal(node.index);
    if (!n.parent) return std::nullopt;
    parent = *n.parent;
    slot = n.slot_in_parent;
  }
  const InternalNode& p = internal(parent);
  if (slot > 0) return p.children[slot - 1].index;
  std::optional<NodeIndex> prev_parent = prev_sibling(NodeIndex::internal(parent));
  if (!prev_parent) return std::nullopt;
  const InternalNode& q = internal(prev_parent->index);
  if (q.children.empty()) return std::nullopt;
  return q.children.back().index;
}

template <BTreeElementKind K>
std::optional<Cursor> BTree<K>::next_leaf(LeafIndex l) const {
  std::optional<NodeIndex> next = next_sibling(NodeIndex::leaf(l));
  if (!next) return std::nullopt;
  return Cursor{next->unwrap_leaf_index(), 0};
}

// Moves the cursor one unit forward and returns a copy of it. Within an element just the offset
// grows; from the last unit of an element the cursor goes to offset 0 of a following leaf. With
// elements of lengths 3 and 2, offset 2 of the first leads to offset 0 of the second. If no leaf
// follows, the result is empty and the caller's cursor keeps its old value.
template <BTreeElementKind K>
std::optional<Cursor> BTree<K>::advance_cursor(Cursor& cursor) const {
  const LeafNode& l = leaf(cursor.leaf.index);
  if (cursor.offset + 1 < Ops::rle_len(l.elem)) {
    ++cursor.offset;
    return cursor;
  }
  std::uint64_t left = cursor.offset + 1;
  const InternalNode* parent = &internal(l.parent);
  std::size_t i = leaf_slot(*parent, cursor.leaf.index);
  Index parent_index = l.parent;
  while (true) {
    // The scan begins at the cursor's own leaf, which cannot satisfy the test because its length
    // is at most `left`. It thus serves to subtract that length and carry the remainder into the
    // next leaf.
    for (; i < parent->children.size(); ++i) {
      const Index child = parent->children[i].index.unwrap_leaf();
      const std::uint64_t len = Ops::rle_len(leaf(child).elem);
      if (len > left) {
        cursor = Cursor{LeafIndex{child}, left};
        return cursor;
      }
      left -= len;
    }
    std::optional<NodeIndex> next = next_sibling(NodeIndex::internal(parent_index));
    if (!next) return std::nullopt;
    parent_index = next->unwrap_internal();
    parent = &internal(parent_index);
    i = 0;
    left = 0;
  }
}

// Accumulates what lies before a leaf: at each level of its path, the caches of the siblings to
// the left of the path are added. For slots 0, 1, 3 that is one child of the root and three leaves
// below the second. The leaf's own cache is left out, so a caller adds any offset within it
// separately. The additions run from the front of the sequence to the back.
template <BTreeElementKind K>
template <class Counter, class Add>
void BTree<K>::leaf_position(LeafIndex l, Counter& counter, Add&& add) const {
  IdxPath path = path_from_root(NodeIndex::leaf(l));
  for (std::size_t i = 1; i < path.size(); ++i) {
    const InternalNode& node = internal(path[i - 1].arena.unwrap_internal());
    for (std::size_t j = 0; j < path[i].arr; ++j) add(counter, node.children[j].cache);
  }
}

// Orders by leaf first and by offset within one leaf. The end of one leaf and the start of the
// next therefore compare as less, not as equal, even though no element lies between them.
template <BTreeElementKind K>
CursorOrder BTree<K>::compare_cursors(Cursor a, Cursor b) const {
  auto order = [](auto x, auto y) {
    if (x < y) return CursorOrder::kLess;
    if (y < x) return CursorOrder::kGreater;
    return CursorOrder::kEqual;
  };
  if (a.leaf == b.leaf) return order(a.offset, b.offset);
  const LeafNode& la = leaf(a.leaf.index);
  const LeafNode& lb = leaf(b.leaf.index);
  if (la.parent == lb.parent) {
    // Leaves carry no slot, so whichever of the two turns up first in the shared parent is the
    // earlier one.
    for (const ChildT& child : internal(la.parent).children) {
      if (child.index == NodeIndex::leaf(a.leaf)) return CursorOrder::kLess;
      if (child.index == NodeIndex::leaf(b.leaf)) return CursorOrder::kGreater;
    }
    QUIB_PANIC("internal error: two leaves are missing from their parent's children");
  }
  Index x = la.parent;
  Index y = lb.parent;
  // Both sides climb in step until their nodes share a parent, where the slots decide. This relies
  // on all leaves lying at one depth; otherwise one side would reach the root first, which is the
  // panic below.
  while (true) {
    const InternalNode& xn = internal(x);
    const InternalNode& yn = internal(y);
    if (!xn.parent || !yn.parent) QUIB_PANIC("internal error: two leaves of one tree lie at different depths");
    if (*xn.parent == *yn.parent) return order(xn.slot_in_parent, yn.slot_in_parent);
    x = *xn.parent;
    y = *yn.parent;
  }
}

// ---- Iteration. ---------------------------------------------------------------------

template <BTreeElementKind K>
typename BTree<K>::Iter BTree<K>::iter() const {
  // The path of this iterator ends at a lowest internal node, not at a leaf, and a pair of child
  // pointers walks that node's entries. The pointers refer to the node's own storage, so the tree
  // must not change its structure while the iterator is in use.
  Iter it;
  it.tree_ = this;
  const InternalNode* node = &root_node();
  if (node->children.empty()) return it;
  it.path_.push_back(Idx{root_, 0});
  while (node->children.front().index.is_internal()) {
    if (it.path_.size() + 1 >= kMaxDepth) QUIB_PANIC("internal error: CapacityError: a tree deeper than {} levels", kMaxDepth);
    const NodeIndex child = node->children.front().index;
    it.path_.push_back(Idx{child, 0});
    node = &internal(child.index);
    QUIB_ASSERT_MSG(!node->children.empty(), "index out of bounds: an internal node below the root has no children");
  }
  it.cur_ = node->children.begin();
  it.end_ = node->children.end();
  return it;
}

// Hands out the entries of the current node and moves the path only when they run out, so most
// steps need no climb. A cleared path marks the end, which keeps further calls returning null.
template <BTreeElementKind K>
const typename BTree<K>::Elem* BTree<K>::Iter::next() {
  if (path_.empty()) return nullptr;
  while (cur_ == end_) {
    if (!tree_->advance_path(path_)) {
      path_.clear();
      return nullptr;
    }
    const InternalNode& node = tree_->internal(path_.back().arena.unwrap_internal());
    cur_ = node.children.begin();
    end_ = node.children.end();
  }
  const ChildT& child = *cur_++;
  return &tree_->leaf(child.index.unwrap_leaf()).elem;
}

// Sets up a walk over the leaves from the start bound to the end bound. Offsets are stored beside
// the paths and not applied to the elements; RangeWalk::next attaches them to the first and last
// element. An unbounded side needs at least one leaf, so callers must rule out an empty tree.
template <BTreeElementKind K>
typename BTree<K>::RangeWalk BTree<K>::iter_range(CursorBound start, CursorBound end) const {
  RangeWalk walk;
  RangeIter& it = walk.leaves_;
  it.tree_ = this;
  switch (start.kind) {
    case CursorBound::Kind::kIncluded:
      it.start_leaf_ = start.cursor.leaf;
      it.start_offset_ = start.cursor.offset;
      break;
    case CursorBound::Kind::kExcluded:
      // An excluded start has no meaning in this walk, so callers must pass an included or
      // unbounded one.
      QUIB_UNREACHABLE();
    case CursorBound::Kind::kUnbounded: {
      std::optional<LeafIndex> first = first_leaf();
      if (!first) QUIB_PANIC("internal error: an unbounded range over a tree without leaves");
      it.start_leaf_ = *first;
      it.start_offset_ = 0;
      break;
    }
  }
  switch (end.kind) {
    case CursorBound::Kind::kIncluded:
    case CursorBound::Kind::kExcluded:
      it.end_leaf_ = end.cursor.leaf;
      it.end_offset_ = end.cursor.offset;
      it.end_inclusive_ = end.kind == CursorBound::Kind::kIncluded;
      break;
    case CursorBound::Kind::kUnbounded: {
      std::optional<Cursor> last = end_cursor();
      if (!last) QUIB_PANIC("internal error: an unbounded range over a tree without leaves");
      it.end_leaf_ = last->leaf;
      it.end_offset_ = last->offset;
      // The last position is an offset past the element's end, and marking it inclusive keeps the
      // final element in the walk.
      it.end_inclusive_ = true;
      break;
    }
  }
  it.path_ = path_from_root(NodeIndex::leaf(it.start_leaf_));
  it.end_path_ = path_from_root(NodeIndex::leaf(it.end_leaf_));
  it.done_ = false;
  return walk;
}

template <BTreeElementKind K>
std::optional<std::pair<IdxPath, const typename BTree<K>::LeafNode*>> BTree<K>::RangeIter::next() {
  if (done_) return std::nullopt;
  QUIB_ASSERT_MSG(!path_.empty(), "internal error: a range iteration without a path");
  // The end leaf itself is still returned by this call; the flag stops the next one. Comparing
  // whole entries works because both paths were taken from the same unchanged tree.
  if (!end_path_.empty() && end_path_.back() == path_.back()) done_ = true;
  // Copied before the advance, since the caller needs the path of the leaf it receives and not
  // that of the one after.
  IdxPath at = path_;
  const Index l = path_.back().arena.unwrap_leaf();
  if (!tree_->advance_path(path_)) done_ = true;
  return std::pair<IdxPath, const LeafNode*>{at, &tree_->leaf(l)};
}

// Wraps the leaf walk and attaches the partial bounds. `start` is set only on the start leaf and
// `end` only on the end leaf; when both bounds fall in one leaf the element carries both. For
// leaves in the middle neither is written.
template <BTreeElementKind K>
std::optional<typename BTree<K>::RangeElement> BTree<K>::RangeWalk::next() {
  while (auto item = leaves_.next()) {
    const LeafIndex l = item->first.back().arena.unwrap_leaf_index();
    const bool is_end = l == leaves_.end_leaf_;
    // An exclusive end at offset 0 covers nothing of its leaf, so that leaf is left out. The leaf
    // walk has already marked itself done here, so the loop then ends.
    if (is_end && leaves_.end_offset_ == 0 && !leaves_.end_inclusive_) continue;
    RangeElement out;
    out.path = item->first;
    out.elem = &item->second->elem;
    if (l == leaves_.start_leaf_) out.start = leaves_.start_offset_;
    if (is_end) out.end = leaves_.end_offset_;
    return out;
  }
  return std::nullopt;
}

// ---- Cache propagation. ---------------------------------------------------------

template <BTreeElementKind K>
void BTree<K>::recalculate_caches_upward(NodeIndex node, bool can_use_diff, std::optional<CacheDiff> diff) {
  // Brings the caches above a changed node up to date. A leaf's own entry is always refreshed from
  // its element. Above it there are three ways: apply a diff the caller knows, derive one diff
  // from the lowest internal node, or sum the children of every ancestor. The diff ways assume
  // that the entries above are off by exactly this one change, so pass can_use_diff as false when
  // several levels have lost or gained children.
  if (node.is_leaf()) {
    const LeafNode& l = leaf(node.index);
    Cache cache = Ops::element_cache(l.elem);
    const Index parent = l.parent;
    InternalNode& p = internal_mut(parent);
    p.children[leaf_slot(p, node.index)].cache = std::move(cache);
    if constexpr (Ops::kCacheHasDiff) {
      if (can_use_diff && diff) {
        apply_diff_above(p, *diff);
        return;
      }
    }
    node = NodeIndex::internal(parent);
  }
  Index n = node.unwrap_internal();
  if constexpr (Ops::kCacheHasDiff) {
    if (can_use_diff) {
      if (diff) {
        apply_diff_to_ancestors(n, *diff);
        return;
      }
      // Without a diff from the caller, the node's children are summed once and compared with the
      // value its parent still holds. If the parent's entry says 20 and the children now sum to
      // 17, a change of minus 3 is what travels to the ancestors.
      const InternalNode& nn = internal(n);
      Cache fresh = Ops::sum_caches(nn.children.span());
      if (!nn.parent) {
        total_cache_ = std::move(fresh);
        return;
      }
      const Index parent = *nn.parent;
      const std::size_t slot = nn.slot_in_parent;
      InternalNode& p = internal_mut(parent);
      // The difference must be taken before the next line overwrites the old value.
      CacheDiff d = Ops::cache_diff(fresh, p.children[slot].cache);
      p.children[slot].cache = std::move(fresh);
      apply_diff_to_ancestors(parent, d);
      return;
    }
  } else {
    (void)can_use_diff;
    (void)diff;
  }
  while (true) {
    const InternalNode& nn = internal(n);
    Cache fresh = Ops::sum_caches(nn.children.span());
    if (!nn.parent) {
      total_cache_ = std::move(fresh);
      return;
    }
    const Index parent = *nn.parent;
    const std::size_t slot = nn.slot_in_parent;
    internal_mut(parent).children[slot].cache = std::move(fresh);
    n = parent;
  }
}

// The node's own children must already be right. This changes the entry that describes the node in
// its parent, then each entry above, and last the total.
template <BTreeElementKind K>
void BTree<K>::apply_diff_to_ancestors(Index node, const CacheDiff& diff) {
  apply_diff_above(internal_mut(node), diff);
}

template <BTreeElementKind K>
void BTree<K>::apply_diff_above(InternalNode& node, const CacheDiff& diff) {
  // The parent found at one level is the node of the next, so each level
  // costs one arena lookup.
  InternalNode* n = &node;
  // At the root the loop does not run at all, and just the total receives the diff.
  while (n->parent) {
    InternalNode& parent = internal_mut(*n->parent);
    Ops::apply_cache_diff(parent.children[n->slot_in_parent].cache, diff);
    n = &parent;
  }
  Ops::apply_cache_diff(total_cache_, diff);
}

// Rewrites the slots of internal children from `from` on, after entries were inserted or removed
// before them. Parents are left alone, so children taken from another node need relink_children
// instead. Looking at the first child is enough to tell the kind, since a node never mixes leaves
// and internal nodes.
template <BTreeElementKind K>
void BTree<K>::renumber_child_slots(Index node, std::size_t from) {
  const InternalNode& n = internal(node);
  if (from >= n.children.size() || n.children.front().index.is_leaf()) return;
  for (std::size_t i = from; i < n.children.size(); ++i) {
    internal_mut(n.children[i].index.index).slot_in_parent = static_cast<std::uint8_t>(i);
  }
}

// Compacts the child list in place, dropping entries whose node is gone from its arena and keeping
// the order of the others. Slots are not renumbered. Drain::finish uses it on the parents of
// leaves, where no slots are stored.
template <BTreeElementKind K>
void BTree<K>::filter_dead_children(Index node) {
  InternalNode& n = internal_mut(node);
  std::size_t kept = 0;
  for (std::size_t i = 0; i < n.children.size(); ++i) {
    const NodeIndex& child = n.children[i].index;
    const bool live = child.is_leaf() ? leaf_arena_.get(child.index) != nullptr
                                      : internal_arena_.get(child.index) != nullptr;
    if (!live) continue;
    if (kept != i) n.children[kept] = std::move(n.children[i]);
    ++kept;
  }
  n.children.truncate(kept);
}

// Applies many diffs in one pass, a level at a time. Each node's diff goes into its entry in the
// parent and is merged into the parent's pending diff, so an ancestor shared by many changed
// leaves is updated once per level and not once per leaf. The starting nodes must all lie at one
// depth: otherwise a parent could be handled before all its children had reported.
template <BTreeElementKind K>
void BTree<K>::propagate_cache_diffs(std::unordered_map<NodeIndex, CacheDiff> diffs) {
  if constexpr (Ops::kCacheHasDiff) {
    std::vector<NodeIndex> level;
    level.reserve(diffs.size());
    for (const auto& entry : diffs) level.push_back(entry.first);
    std::vector<NodeIndex> next;
    while (!level.empty()) {
      next.clear();
      for (const NodeIndex& node : level) {
        auto it = diffs.find(node);
        if (it == diffs.end()) continue;
        // The entry is taken out before the parent is added, so the map holds just diffs still to
        // be applied.
        CacheDiff d = std::move(it->second);
        diffs.erase(it);
        Index parent;
        if (node.is_leaf()) {
          parent = leaf(node.index).parent;
          InternalNode& p = internal_mut(parent);
          Ops::apply_cache_diff(p.children[leaf_slot(p, node.index)].cache, d);
        } else {
          const InternalNode& n = internal(node.index);
          // The root has no entry to update. Its children are summed into the total after the
          // loop.
          if (!n.parent) continue;
          parent = *n.parent;
          const std::size_t slot = n.slot_in_parent;
          Ops::apply_cache_diff(internal_mut(parent).children[slot].cache, d);
        }
        auto [pit, inserted] = diffs.try_emplace(NodeIndex::internal(parent), d);
        if (inserted) {
          next.push_back(NodeIndex::internal(parent));
        } else {
          Ops::merge_cache_diff(pit->second, d);
        }
      }
      std::swap(level, next);
    }
  } else {
    // Without diffs the values in the map carry no information; each key is a place from which to
    // recompute the sums up to the root.
    for (const auto& entry : diffs) recalculate_caches_upward(entry.first, false, std::nullopt);
  }
  total_cache_ = Ops::sum_caches(root_node().children.span());
}

// ---- Split. ---------------------------------------------------------------------------

template <BTreeElementKind K>
void BTree<K>::split_node(Index node) {
  // Moves the upper half of the children to a new node placed just after this one. Of 11 children,
  // 5 stay and 6 move. Leaves keep their Index, so cursors remain usable, but a leaf's parent may
  // be a different node afterwards and callers must read it again.
  InternalNode& n = internal_mut(node);
  const std::optional<Index> parent = n.parent;
  const std::size_t slot = n.slot_in_parent;
  const std::size_t count = n.children.size();
  const std::size_t keep = count / 2;
  InternalNode moved;
  moved.parent = parent;
  for (std::size_t i = keep; i < count; ++i) moved.children.push_back(std::move(n.children[i]));
  n.children.truncate(keep);
  Cache left_cache = Ops::sum_caches(n.children.span());
  Cache right_cache = Ops::sum_caches(moved.children.span());
  const Index m = internal_arena_.insert(std::move(moved));
  // The moved children still name the old node and their old slots, so the links are set as soon
  // as the new node has an Index.
  relink_children(m, 0);
  ChildT entry{NodeIndex::internal(m), std::move(right_cache)};
  if (!parent) {
    split_root(std::move(left_cache), std::move(entry));
    return;
  }
  InternalNode& p = internal_mut(*parent);
  p.children[slot].cache = std::move(left_cache);
  p.children.insert(slot + 1, std::move(entry));
  // Besides shifting the later siblings, this gives the new node its own slot, which was not set
  // when it was made.
  renumber_child_slots(*parent, slot + 1);
  // The extra entry may fill the parent too, so the split can climb as far as the root, where
  // split_root adds a level.
  if (internal(*parent).children.size() >= kMaxChildren) split_node(*parent);
}

// The root keeps its Index: its remaining children move to a new left node, and the root is left
// with that node and the right half. The tree grows by one level at the top, which keeps all
// leaves at equal depth.
template <BTreeElementKind K>
void BTree<K>::split_root(Cache left_cache, ChildT right) {
  const Index root = root_.index;
  InternalNode left;
  left.parent = root;
  left.slot_in_parent = 0;
  {
    InternalNode& r = internal_mut(root);
    left.children = std::move(r.children);
    r.children = Children{};
  }
  const Index f = internal_arena_.insert(std::move(left));
  InternalNode& m = internal_mut(right.index.unwrap_internal());
  m.parent = root;
  m.slot_in_parent = 1;
  InternalNode& r = internal_mut(root);
  r.children.push_back(ChildT{NodeIndex::internal(f), std::move(left_cache)});
  r.children.push_back(std::move(right));
  total_cache_ = Ops::sum_caches(r.children.span());
  // Just the left half needs relinking here, because split_node has already linked the children of
  // the right one.
  relink_children(f, 0);
}

// ---- Removal and rebalancing. ---------------------------------------------------

template <BTreeElementKind K>
void BTree<K>::climb_rebalance(Index node) {
  // Each step returns the parent if that may need attention in turn, and nothing once the tree is
  // settled or the root was reached.
  std::optional<Index> next = node;
  while (next) next = rebalance_underfull(*next);
}

// Handles one node with too few children. An empty node is unlinked and freed; otherwise it is
// joined with a neighbour under the same parent, or the two share their children evenly. Returns
// the parent when that should be looked at next, and nothing when the climb can stop. When two
// nodes are merged, the one passed in survives, so a path holding its Index remains valid.
template <BTreeElementKind K>
std::optional<Index> BTree<K>::rebalance_underfull(Index node) {
  if (node == root_.index) {
    collapse_root();
    return std::nullopt;
  }
  const InternalNode& n = internal(node);
  if (!n.parent) QUIB_PANIC("internal error: internal node {:?} below the root has no parent", node);
  const Index parent = *n.parent;
  const std::size_t slot = n.slot_in_parent;
  if (n.children.empty()) {
    internal_mut(parent).children.remove(slot);
    internal_arena_.remove(node);
    // Siblings after the gap moved one slot down, and their stored slots must follow before anyone
    // climbs through them.
    renumber_child_slots(parent, slot);
    return parent;
  }
  std::size_t l;
  std::size_t r;
  {
    const InternalNode& p = internal(parent);
    if (slot > 0) {
      l = slot - 1;
      r = slot;
    } else if (p.children.size() >= 2) {
      l = 0;
      r = 1;
    } else {
      // An only child has no sibling to merge with or borrow from, so it stays as it is. A change
      // higher up may give it one, or collapse_root may remove the level.
      return parent;
    }
  }
  const Index left = internal(parent).children[l].index.unwrap_internal();
  const Index right = internal(parent).children[r].index.unwrap_internal();
  auto [lp, rp] = internal_arena_.get2_mut(left, right);
  if (!lp || !rp) QUIB_PANIC("internal error: a sibling pair of the rebalance is not live");
  const std::size_t a = lp->children.size();
  const std::size_t b = rp->children.size();
  if (a + b <= kMergeLimit) {
    if (node == left) {
      for (ChildT& child : rp->children) lp->children.push_back(std::move(child));
      // The right node is emptied before it is freed, so that remove_subtree below finds no
      // children and leaves the moved ones alive.
      rp->children = Children{};
      Cache cache = Ops::sum_caches(lp->children.span());
      relink_children(left, a);
      InternalNode& p = internal_mut(parent);
      p.children[l].cache = std::move(cache);
      p.children.remove(r);
      remove_subtree(NodeIndex::internal(right));
      renumber_child_slots(parent, r);
    } else {
      Children merged = std::move(lp->children);
      lp->children = Children{};
      for (ChildT& child : rp->children) merged.push_back(std::move(child));
      rp->children = std::move(merged);
      Cache cache = Ops::sum_caches(rp->children.span());
      // All children are relinked, since those the node already had moved up by the number of
      // entries put in front of them.
      relink_children(right, 0);
      InternalNode& p = internal_mut(parent);
      p.children[r].cache = std::move(cache);
      p.children.remove(l);
      remove_subtree(NodeIndex::internal(left));
      renumber_child_slots(parent, l);
    }
  } else {
    // The fuller node gives half of the difference: with 4 on the left and 10 on the right, 3 move
    // over and both hold 7. The children taken are those next to the shared border, which keeps
    // their order.
    if (a < b) {
      const std::size_t k = (b - a) / 2;
      for (std::size_t i = 0; i < k; ++i) lp->children.push_back(std::move(rp->children[i]));
      rp->children.remove_range(0, k);
      relink_children(left, a);
      // The children left in the right node moved down by k, so their stored slots are stale from
      // 0 on.
      relink_children(right, 0);
    } else {
      const std::size_t k = (a - b) / 2;
      if (k > 0) {
        Children front;
        for (std::size_t i = a - k; i < a; ++i) front.push_back(std::move(lp->children[i]));
        for (ChildT& child : rp->children) front.push_back(std::move(child));
        lp->children.truncate(a - k);
        rp->children = std::move(front);
        relink_children(right, 0);
      }
    }
    Cache lc = Ops::sum_caches(lp->children.span());
    Cache rc = Ops::sum_caches(rp->children.span());
    InternalNode& p = internal_mut(parent);
    p.children[l].cache = std::move(lc);
    p.children[r].cache = std::move(rc);
  }
  if (internal(parent).children.size() < kMinChildren) return parent;
  return std::nullopt;
}

// Frees a node without children together with each ancestor that this leaves empty. The root is
// never freed, so removing the last leaf ends with an empty root. The first ancestor that still
// has children stops the loop and is rebalanced if it had few to begin with.
template <BTreeElementKind K>
void BTree<K>::remove_empty_node(Index node) {
  while (node != root_.index) {
    const InternalNode& n = internal(node);
    if (!n.parent) QUIB_UNREACHABLE();
    const Index parent = *n.parent;
    // Parent and slot are read before the node is freed, as the reference to it is of no use after
    // that.
    const std::size_t slot = n.slot_in_parent;
    internal_arena_.remove(node);
    InternalNode& p = internal_mut(parent);
    const std::size_t before = p.children.size();
    p.children.remove(slot);
    renumber_child_slots(parent, slot);
    if (internal(parent).children.empty()) {
      node = parent;
      continue;
    }
    if (before <= kMinChildren) climb_rebalance(parent);
    return;
  }
}

// While the root's only child is an internal node, that child's children move into the root and
// the child is freed, which lowers the tree by a level. The loop handles chains of such nodes. The
// root keeps its Index, and the total does not change because the same leaves remain.
template <BTreeElementKind K>
void BTree<K>::collapse_root() {
  const Index root = root_.index;
  bool lowered = false;
  while (true) {
    InternalNode& r = internal_mut(root);
    if (r.children.size() != 1 || r.children.front().index.is_leaf()) break;
    const Index only = r.children.front().index.index;
    std::optional<InternalNode> child = internal_arena_.remove(only);
    if (!child) QUIB_PANIC("internal error: the root's only child {:?} is not live", only);
    internal_mut(root).children = std::move(child->children);
    lowered = true;
  }
  if (!lowered) return;
  InternalNode& r = internal_mut(root);
  r.parent.reset();
  r.slot_in_parent = 255;
  // Linking waits until the loop is done, since children taken up in one round may themselves be
  // dissolved in the next.
  relink_children(root, 0);
}

// Frees a node and all that hangs below it, using a work list instead of recursion. The entry in
// the parent is not touched, so the caller must unlink the node. Nodes already gone are skipped,
// which lets Drain::finish pass subtrees whose leaves were taken out earlier.
template <BTreeElementKind K>
void BTree<K>::remove_subtree(NodeIndex node) {
  if (node.is_leaf()) {
    leaf_arena_.remove(node.index);
    return;
  }
  if (const InternalNode* n = internal_arena_.get(node.index); n && n->children.empty()) {
    internal_arena_.remove(node.index);
    return;
  }
  std::vector<NodeIndex> work{node};
  while (!work.empty()) {
    const NodeIndex x = work.back();
    work.pop_back();
    if (x.is_leaf()) {
      leaf_arena_.remove(x.index);
      continue;
    }
    std::optional<InternalNode> removed = internal_arena_.remove(x.index);
    if (!removed) continue;
    for (const ChildT& child : removed->children) work.push_back(child.index);
  }
}

// Returns the element, or nothing if the leaf is no longer live. Caches are brought up to date
// before any rebalancing, because merges and borrows refresh just the entries they touch and rely
// on the rest being right.
template <BTreeElementKind K>
std::optional<typename BTree<K>::Elem> BTree<K>::remove_leaf(LeafIndex l) {
  const LeafNode* node = leaf_arena_.get(l.index);
  if (!node) return std::nullopt;
  const Index parent = node->parent;
  InternalNode& p = internal_mut(parent);
  const std::size_t before = p.children.size();
  p.children.remove(leaf_slot(p, l.index));
  std::optional<LeafNode> removed = leaf_arena_.remove(l.index);
  recalculate_caches_upward(NodeIndex::internal(parent), true, std::nullopt);
  // The count is from before the removal: 1 means that the parent is now empty, and a value up to
  // kMinChildren means that it has just fallen below that minimum.
  if (before == 1) {
    remove_empty_node(parent);
  } else if (before <= kMinChildren) {
    climb_rebalance(parent);
  }
  return std::move(removed->elem);
}

// Repairs the nodes on the way from the root to `node`, from the top down, in repeated passes. The
// path is taken anew for each pass because merges change the slots. The root and the node itself
// are left out, so a path of two entries has nothing to repair.
template <BTreeElementKind K>
void BTree<K>::rebalance_ancestors(NodeIndex node) {
  std::size_t last_count = 0;
  while (true) {
    IdxPath path = path_from_root(node);
    if (path.size() <= 2) return;
    std::size_t count = 0;
    for (std::size_t j = 1; j + 1 < path.size(); ++j) {
      const Index x = path[j].arena.unwrap_internal();
      const InternalNode* xn = internal_arena_.get(x);
      if (!xn) QUIB_UNREACHABLE();
      if (xn->children.size() < kMinChildren && rebalance_underfull(x)) ++count;
    }
    // An only child asks for its parent again on each pass without any progress. Stopping when two
    // passes give the same count keeps that case from looping forever.
    if (count == 0 || count == last_count) return;
    last_count = count;
  }
}

// ---- Insertion. ---------------------------------------------------------------------

template <BTreeElementKind K>
Cursor BTree<K>::push(Elem elem) {
  // Appends an element, merging it into the last one where the kind allows. The cursor returned
  // points at the start of the new content: if the last element had length 5 and takes it in, the
  // offset is 5; a new leaf gives offset 0. The cache and diff are taken first, before the element
  // can be moved away.
  Cache cache = Ops::element_cache(elem);
  std::optional<CacheDiff> diff = new_diff(cache);
  if (is_empty()) {
    const Index l = leaf_arena_.insert(LeafNode{std::move(elem), root_.index});
    internal_mut(root_.index).children.push_back(ChildT{NodeIndex::leaf(l), std::move(cache)});
    recalculate_caches_upward(root_, true, std::move(diff));
    return Cursor{LeafIndex{l}, 0};
  }
  const LeafIndex last = *last_leaf();
  LeafNode& last_node = leaf_mut(last.index);
  const std::uint64_t before = Ops::rle_len(last_node.elem);
  if (Ops::try_merge(last_node.elem, elem)) {
    recalculate_caches_upward(NodeIndex::leaf(last), true, std::move(diff));
    return Cursor{last, before};
  }
  const Index parent = last_node.parent;
  const Index l = leaf_arena_.insert(LeafNode{std::move(elem), parent});
  internal_mut(parent).children.push_back(ChildT{NodeIndex::leaf(l), std::move(cache)});
  recalculate_caches_upward(NodeIndex::internal(parent), true, std::move(diff));
  // The caches are complete at this point, so the split can sum both halves from the entries
  // alone.
  if (internal(parent).children.size() >= kMaxChildren) split_node(parent);
  return Cursor{LeafIndex{l}, 0};
}

// The mirror of push. No diff is handed on, so the change is derived from the sums at the first
// leaf's parent. Inserting at slot 0 shifts the sibling leaves, but they store no slot that would
// need correcting.
template <BTreeElementKind K>
Cursor BTree<K>::prepend(Elem elem) {
  if (is_empty()) return push(std::move(elem));
  const LeafIndex first = *first_leaf();
  LeafNode& first_node = leaf_mut(first.index);
  if (Ops::can_merge(elem, first_node.elem)) {
    Ops::merge_left(first_node.elem, std::move(elem));
    recalculate_caches_upward(NodeIndex::leaf(first), true, std::nullopt);
    return Cursor{first, 0};
  }
  const Index parent = first_node.parent;
  Cache cache = Ops::element_cache(elem);
  const Index l = leaf_arena_.insert(LeafNode{std::move(elem), parent});
  internal_mut(parent).children.insert(0, ChildT{NodeIndex::leaf(l), std::move(cache)});
  recalculate_caches_upward(NodeIndex::internal(parent), true, std::nullopt);
  if (internal(parent).children.size() >= kMaxChildren) split_node(parent);
  return Cursor{LeafIndex{l}, 0};
}

// Makes the cursor fall between two leaves and reports where a new leaf would go. A cursor at
// either end of an element changes nothing; one inside it cuts the element, the left part staying
// in the old leaf and the right part getting a new one. Cutting length 10 at 4 leaves 4 in place,
// and `next` is the leaf holding the other 6. At the end of the tree `next` stays empty.
template <BTreeElementKind K>
CursorSplit BTree<K>::split_at_cursor(Cursor cursor) {
  while (true) {
    const LeafNode& l = leaf(cursor.leaf.index);
    const Index parent = l.parent;
    const InternalNode& p = internal(parent);
    const std::size_t k = leaf_slot(p, cursor.leaf.index);
    CursorSplit out;
    out.parent = parent;
    // Set only for a neighbour under the same parent; a first child reports none even if leaves
    // precede it.
    if (k > 0) out.left_neighbour = p.children[k - 1].index.unwrap_leaf_index();
    const std::uint64_t len = Ops::rle_len(l.elem);
    if (cursor.offset == 0) {
      out.next = Cursor{cursor.leaf, 0};
      out.insert_index = k;
      return out;
    }
    if (cursor.offset == len) {
      if (k + 1 < p.children.size()) {
        out.next = Cursor{p.children[k + 1].index.unwrap_leaf_index(), 0};
      } else if (std::optional<NodeIndex> next = next_sibling(NodeIndex::leaf(cursor.leaf))) {
        out.next = Cursor{next->unwrap_leaf_index(), 0};
      }
      out.insert_index = k + 1;
      return out;
    }
    if (cursor.offset > len) {
      QUIB_PANIC("elem.rle_len={} but pos.offset={} Elem:{}", len, cursor.offset, Ops::debug_text(l.elem));
    }
    // The cut adds one child and the caller may add one more. With at most kMaxChildren - 2
    // before, the node then reaches kMaxChildren at worst, which is where the caller splits it.
    // The loop starts over because the split may have moved the leaf to another parent.
    if (p.children.size() >= kMaxChildren - 1) {
      split_node(parent);
      continue;
    }
    LeafNode& lm = leaf_mut(cursor.leaf.index);
    Elem right = Ops::split_at(lm.elem, cursor.offset);
    Cache left_cache = Ops::element_cache(lm.elem);
    Cache right_cache = Ops::element_cache(right);
    const Index nl = leaf_arena_.insert(LeafNode{std::move(right), parent});
    InternalNode& pm = internal_mut(parent);
    // Just the two leaf entries change. The ancestors keep their caches, which assumes that the
    // caches of the two parts sum to that of the whole.
    pm.children[k].cache = std::move(left_cache);
    pm.children.insert(k + 1, ChildT{NodeIndex::leaf(nl), std::move(right_cache)});
    out.next = Cursor{LeafIndex{nl}, 0};
    out.insert_index = k + 1;
    out.new_leaf = LeafIndex{nl};
    return out;
  }
}

// Tries the cheap ways first: inserting into the element, merging in front of it, merging behind
// it. If none applies, the leaf is cut when needed and the element gets a leaf of its own. The
// returned cursor gives the start of the inserted content, and the second member names the right
// part of a cut leaf.
template <BTreeElementKind K>
InsertResult BTree<K>::insert_at_cursor(Cursor cursor, Elem elem) {
  check_cursor(cursor);
  Cache cache = Ops::element_cache(elem);
  LeafNode& l = leaf_mut(cursor.leaf.index);
  if (Ops::try_insert(l.elem, cursor.offset, elem)) {
    recalculate_caches_upward(NodeIndex::leaf(cursor.leaf), true, new_diff(cache));
    return InsertResult{cursor, std::nullopt};
  }
  if (cursor.offset == 0 && Ops::can_merge(elem, l.elem)) {
    Ops::merge_left(l.elem, std::move(elem));
    recalculate_caches_upward(NodeIndex::leaf(cursor.leaf), true, new_diff(cache));
    return InsertResult{Cursor{cursor.leaf, 0}, std::nullopt};
  }
  const std::uint64_t len = Ops::rle_len(l.elem);
  if (cursor.offset == len && Ops::try_merge(l.elem, elem)) {
    recalculate_caches_upward(NodeIndex::leaf(cursor.leaf), true, new_diff(cache));
    return InsertResult{Cursor{cursor.leaf, len}, std::nullopt};
  }
  CursorSplit split = split_at_cursor(cursor);
  std::optional<CacheDiff> diff = new_diff(cache);
  const Index nl = leaf_arena_.insert(LeafNode{std::move(elem), split.parent});
  internal_mut(split.parent).children.insert(split.insert_index, ChildT{NodeIndex::leaf(nl), std::move(cache)});
  // Starting from the cursor's leaf, which is under the same parent, refreshes its entry and sends
  // the new element's diff to the levels above. The new leaf's entry already holds its cache.
  recalculate_caches_upward(NodeIndex::leaf(cursor.leaf), true, std::move(diff));
  if (internal(split.parent).children.size() >= kMaxChildren) split_node(split.parent);
  return InsertResult{Cursor{LeafIndex{nl}, 0}, split.new_leaf};
}

// Appends to a known leaf and returns its slot, which the caller can pass as the hint next time to
// avoid the scan. The hint is checked and a wrong one costs just a search. If the two cannot
// merge, the result is empty and nothing has changed.
template <BTreeElementKind K>
std::optional<std::size_t> BTree<K>::merge_onto_leaf(LeafIndex leaf, Elem& elem, std::size_t slot_hint) {
  LeafNode& l = leaf_mut(leaf.index);
  if (!Ops::can_merge(l.elem, elem)) return std::nullopt;
  // Taken before the merge, as the element is moved from afterwards and the ancestors need its
  // contribution alone.
  Cache cache = Ops::element_cache(elem);
  Ops::merge_right(l.elem, std::move(elem));
  InternalNode& p = internal_mut(l.parent);
  const std::size_t slot = slot_hint < p.children.size() && p.children[slot_hint].index == NodeIndex::leaf(leaf)
                               ? slot_hint
                               : leaf_slot(p, leaf.index);
  // As recalculate_caches_upward from the leaf with the new element's diff.
  p.children[slot].cache = Ops::element_cache(l.elem);
  if constexpr (Ops::kCacheHasDiff) {
    apply_diff_above(p, Ops::diff_of_new(cache));
  } else {
    recalculate_caches_upward(NodeIndex::internal(l.parent), true, std::nullopt);
  }
  return slot;
}

// In an empty tree the finder has no position to give, so the element is simply pushed. An offset
// past the element's end comes back as an error here, whereas insert_at_cursor would panic on it.
template <BTreeElementKind K>
template <class F>
  requires BTreeFinder<F, K>
QuibResult<InsertResult> BTree<K>::insert(F finder, Elem elem) {
  std::optional<QueryResult> q = query(finder);
  if (!q) return InsertResult{push(std::move(elem)), std::nullopt};
  const std::uint64_t len = Ops::rle_len(leaf(q->cursor.leaf.index).elem);
  if (q->cursor.offset > len) {
    return std::unexpected(QuibError(QuibError::OutOfBound{
        q->cursor.offset, len, "an insertion position beyond the end of the sequence"}));
  }
  return insert_at_cursor(q->cursor, std::move(elem));
}

template <BTreeElementKind K>
void BTree<K>::insert_or_push(std::optional<Cursor> cursor, Elem elem) {
  if (cursor) {
    insert_at_cursor(*cursor, std::move(elem));
  } else {
    push(std::move(elem));
  }
}

// Inserts a run of elements in order at one position. The run is first compacted in place: of
// three elements that could all merge, the first two join and the third stays apart. A single
// remaining element takes the plain path, and an empty tree is built in bulk. Otherwise the head
// of the run is merged onto the element before the position, and the rest is inserted from the
// back.
template <BTreeElementKind K>
void BTree<K>::insert_many_by_cursor(std::optional<Cursor> cursor, std::vector<Elem> elems) {
  if (elems.empty()) return;
  // Each element is offered to its successor once; a merged element is not
  // offered the one after.
  std::size_t kept = 0;
  for (std::size_t j = 0; j < elems.size();) {
    if (kept != j) elems[kept] = std::move(elems[j]);
    ++j;
    if (j < elems.size() && Ops::can_merge(elems[kept], elems[j])) {
      Ops::merge_right(elems[kept], std::move(elems[j]));
      ++j;
    }
    ++kept;
  }
  elems.erase(elems.begin() + static_cast<std::ptrdiff_t>(kept), elems.end());
  if (elems.size() == 1) {
    insert_or_push(cursor, std::move(elems.front()));
    return;
  }
  if (!cursor) {
    // Reached with two or more elements left; a single one without a cursor has already been
    // pushed at the end.
    if (!is_empty()) QUIB_PANIC("Cursor must be provided when tree is not empty");
    build_from(std::move(elems));
    return;
  }
  check_cursor(*cursor);
  CursorSplit split = split_at_cursor(*cursor);
  // With an offset above 0, the content before the position is in the cursor's own leaf, whether
  // or not it was cut.
  std::optional<LeafIndex> before = cursor->offset > 0 ? std::optional<LeafIndex>(cursor->leaf) : split.left_neighbour;
  std::size_t first = 0;
  if (before) {
    LeafNode& b = leaf_mut(before->index);
    while (first < elems.size() && Ops::can_merge(b.elem, elems[first])) {
      Ops::merge_right(b.elem, std::move(elems[first]));
      ++first;
    }
    recalculate_caches_upward(NodeIndex::leaf(*before), true, std::nullopt);
  }
  // At the end of the tree the run goes after the element before the
  // position as it is now, which may have grown by the merges above.
  Cursor at = split.next ? *split.next : Cursor{cursor->leaf, Ops::rle_len(leaf(cursor->leaf.index).elem)};
  // Going from last to first, each insertion lands in front of the previous one, whose start `at`
  // now names. Elements B and C before X go in as C, then B in front of C, giving B, C, X. When
  // all elements were merged above, the loop does not run.
  for (std::size_t i = elems.size(); i > first; --i) {
    at = insert_at_cursor(at, std::move(elems[i - 1])).cursor;
  }
}

// ---- Updates. ---------------------------------------------------------------------

template <BTreeElementKind K>
template <class F>
UpdateLeafResult BTree<K>::update_leaf(LeafIndex l, F&& update) {
  // Runs the callback on one element in place and stores up to two further elements it returns
  // directly after that leaf. An element left with length 0 is removed together with its leaf.
  // new_leaves lists the leaves holding the returned elements, which may be an existing neighbour.
  UpdateLeafResult result;
  LeafNode& node = leaf_mut(l.index);
  Index parent = node.parent;
  LeafUpdate<Elem> out = update(node.elem);
  const bool empty = Ops::rle_len(node.elem) == 0;
  if (empty) {
    // The leaf goes whatever the update said; the parent's aggregate is
    // recomputed from the children that remain.
    InternalNode& p = internal_mut(parent);
    const std::size_t before = p.children.size();
    p.children.remove(leaf_slot(p, l.index));
    leaf_arena_.remove(l.index);
    recalculate_caches_upward(NodeIndex::internal(parent), true, std::nullopt);
    if (before <= kMinChildren) climb_rebalance(parent);
    result.leaf_kept = false;
    return result;
  }
  if (out.changed) recalculate_caches_upward(NodeIndex::leaf(l), true, std::nullopt);
  if (!out.first) return result;
  if (!out.second) {
    const InternalNode& p = internal(parent);
    const std::size_t k = leaf_slot(p, l.index);
    if (k + 1 < p.children.size()) {
      // A single returned element is offered to the next leaf under the same parent first, which
      // avoids a new leaf. With two returned elements this is not tried, since the second would
      // stand between them.
      const LeafIndex next = p.children[k + 1].index.unwrap_leaf_index();
      LeafNode& next_node = leaf_mut(next.index);
      if (Ops::can_merge(*out.first, next_node.elem)) {
        Ops::merge_left(next_node.elem, std::move(*out.first));
        recalculate_caches_upward(NodeIndex::leaf(next), true, std::nullopt);
        result.new_leaves.push_back(next);
        return result;
      }
    }
  }
  const std::size_t n = out.second ? 2 : 1;
  // Room is made before the entries are added. After a split the leaf may belong to the new node,
  // so its parent is read again and used for the new leaves too.
  if (internal(parent).children.size() + n >= kMaxChildren) {
    split_node(parent);
    parent = leaf(l.index).parent;
  }
  BoundedVec<ChildT, 2> entries;
  for (std::optional<Elem>* e : {&out.first, &out.second}) {
    if (!*e) continue;
    Cache cache = Ops::element_cache(**e);
    const Index nl = leaf_arena_.insert(LeafNode{std::move(**e), parent});
    entries.push_back(ChildT{NodeIndex::leaf(nl), std::move(cache)});
    result.new_leaves.push_back(LeafIndex{nl});
  }
  InternalNode& p = internal_mut(parent);
  const std::size_t k = leaf_slot(p, l.index);
  for (std::size_t i = 0; i < entries.size(); ++i) p.children.insert(k + 1 + i, std::move(entries[i]));
  if (p.children.is_full()) QUIB_PANIC("assertion failed: !parent.is_full()");
  recalculate_caches_upward(NodeIndex::internal(parent), true, std::nullopt);
  return result;
}

// Applies the callback to each element in a range, cutting the elements at both ends so that it
// sees whole ones. The callback returns a diff when it changed the element's cache, and must not
// alter the tree. The result lists the leaves made by the cuts, the one at the end before the one
// at the start.
template <BTreeElementKind K>
template <class F>
BoundedVec<LeafIndex, 2> BTree<K>::update_range(Cursor start, Cursor end, F&& update) {
  BoundedVec<LeafIndex, 2> result;
  check_cursor(end);
  check_cursor(start);
  // The end is cut first, because the left part keeps its leaf and the start cursor stays valid.
  // For 3..7 in an element of 10, the first cut leaves 0..7 in the leaf and the second leaves
  // 0..3, with 3..7 in a new leaf. The other order would leave the end offset 7 on an element of
  // length 3.
  CursorSplit end_split = split_at_cursor(end);
  std::optional<LeafIndex> end_leaf;
  if (end_split.next) end_leaf = end_split.next->leaf;
  if (end_split.new_leaf) result.push_back(*end_split.new_leaf);
  CursorSplit start_split = split_at_cursor(start);
  if (start_split.new_leaf) result.push_back(*start_split.new_leaf);
  if (!start_split.next) return result;

  // The walk meets each leaf once, so each changed leaf has one diff.
  std::vector<std::pair<LeafIndex, CacheDiff>> changed;
  std::vector<LeafIndex> emptied;
  IdxPath path = path_from_root(NodeIndex::leaf(start_split.next->leaf));
  while (true) {
    const LeafIndex l = path.back().arena.unwrap_leaf_index();
    if (end_leaf && l == *end_leaf) break;
    LeafNode& node = leaf_mut(l.index);
    std::optional<CacheDiff> d = update(node.elem);
    if (d) changed.emplace_back(l, std::move(*d));
    if (Ops::rle_len(node.elem) == 0) emptied.push_back(l);
    if (!advance_path(path)) break;
  }
  bool propagated = false;
  if (changed.empty()) {
    total_cache_ = Ops::sum_caches(root_node().children.span());
    propagated = true;
  }
  if constexpr (Ops::kCacheHasDiff) {
    if (changed.size() == 1) {
      // The usual edit of one leaf: its diff climbs the one path to the
      // root.
      const auto& [l, d] = changed.front();
      InternalNode& p = internal_mut(leaf(l.index).parent);
      Ops::apply_cache_diff(p.children[leaf_slot(p, l.index)].cache, d);
      apply_diff_above(p, d);
      total_cache_ = Ops::sum_caches(root_node().children.span());
      propagated = true;
    }
  }
  if (!propagated) {
    std::unordered_map<NodeIndex, CacheDiff> diffs;
    for (auto& [l, d] : changed) diffs.emplace(NodeIndex::leaf(l), std::move(d));
    propagate_cache_diffs(std::move(diffs));
  }
  // Removal waits until the diffs are applied, because it restructures nodes and relies on correct
  // caches. The leaf handles stay valid while other leaves are removed, even if rebalancing gives
  // them new parents.
  for (const LeafIndex& l : emptied) remove_leaf(l);
  return result;
}

// Applies many updates to parts of elements. Updates are grouped by leaf, and each element is cut
// at all the bounds that fall inside it. For length 10 with updates 2..5 and 4..8 the cuts are 2,
// 4, 5, 8: piece 2..4 gets the first update, 4..5 both, 5..8 the second, and the rest none. The
// first piece stays in its leaf; the others are reinserted at the end. The result lists the leaf
// holding each piece, so a leaf can occur more than once.
template <BTreeElementKind K>
template <class Arg, class F>
std::vector<LeafIndex> BTree<K>::batch_update(std::vector<BatchUpdate<Arg>> updates, F&& update) {
  // The order of leaves is by arena slot and not by position, which is enough for grouping. The
  // sort is stable so that updates of one leaf are applied in the order given.
  std::stable_sort(updates.begin(), updates.end(), [](const BatchUpdate<Arg>& a, const BatchUpdate<Arg>& b) {
    if (a.leaf.index.slot != b.leaf.index.slot) return a.leaf.index.slot < b.leaf.index.slot;
    return a.leaf.index.generation.value < b.leaf.index.generation.value;
  });
  std::unordered_map<NodeIndex, CacheDiff> diffs;
  std::vector<std::pair<Cursor, std::vector<Elem>>> pending;
  std::vector<std::uint64_t> cuts;
  for (std::size_t i = 0; i < updates.size();) {
    std::size_t j = i;
    while (j < updates.size() && updates[j].leaf == updates[i].leaf) ++j;
    const LeafIndex l = updates[i].leaf;
    LeafNode& node = leaf_mut(l.index);
    const std::uint64_t n = Ops::rle_len(node.elem);
    Cache before = Ops::element_cache(node.elem);
    cuts.clear();
    for (std::size_t u = i; u < j; ++u) {
      QUIB_ASSERT_MSG(updates[u].start < updates[u].end && updates[u].end <= n,
                      "internal error: an update of {}..{} on an element of {}", updates[u].start, updates[u].end, n);
      for (std::uint64_t p : {updates[u].start, updates[u].end}) {
        // Bounds at either end of the element need no cut, so updates covering the whole element
        // take the short branch below.
        if (p != 0 && p != n) cuts.push_back(p);
      }
    }
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    if (cuts.empty()) {
      for (std::size_t u = i; u < j; ++u) {
        QUIB_ASSERT_MSG(updates[u].start == 0 && updates[u].end == n,
                        "assertion `left == right` failed: an update of {}..{} does not cover an element of {}",
                        updates[u].start, updates[u].end, n);
        update(node.elem, updates[u].arg);
      }
    } else {
      Elem rest = Ops::split_at(node.elem, cuts.front());
      for (std::size_t u = i; u < j; ++u) {
        // An update starting at 0 reaches at least the first cut, because its end is itself a cut
        // or the element's end.
        if (updates[u].start == 0) update(node.elem, updates[u].arg);
      }
      std::vector<Elem> pieces;
      std::uint64_t p = cuts.front();
      for (std::size_t c = 1; c < cuts.size(); ++c) {
        const std::uint64_t q = cuts[c];
        // `rest` begins at p in the element's original coordinates, so the cut at q is at q - p
        // within it.
        Elem right = Ops::split_at(rest, q - p);
        Elem piece = std::move(rest);
        rest = std::move(right);
        for (std::size_t u = i; u < j; ++u) {
          if (updates[u].start <= p && q <= updates[u].end) update(piece, updates[u].arg);
        }
        pieces.push_back(std::move(piece));
        p = q;
      }
      for (std::size_t u = i; u < j; ++u) {
        if (updates[u].end == n) update(rest, updates[u].arg);
      }
      pieces.push_back(std::move(rest));
      pending.emplace_back(Cursor{l, cuts.front()}, std::move(pieces));
    }
    if constexpr (Ops::kCacheHasDiff) {
      // Covers just what stays in the leaf, so the cut-off pieces count as removed for now. Each
      // adds its own cache back when it is inserted.
      diffs.emplace(NodeIndex::leaf(l), Ops::cache_diff(Ops::element_cache(node.elem), before));
    } else {
      // The stored value is a placeholder; for kinds without diffs, propagate_cache_diffs reads
      // the keys alone.
      diffs.emplace(NodeIndex::leaf(l), before);
    }
    i = j;
  }
  // The caches must match the shortened elements before the pieces go in, since each insertion
  // updates them incrementally and may split nodes.
  propagate_cache_diffs(std::move(diffs));
  std::vector<LeafIndex> result;
  for (auto& [at, pieces] : pending) {
    Cursor cursor = at;
    for (Elem& piece : pieces) {
      const LeafIndex holder = insert_at_cursor(cursor, std::move(piece)).cursor.leaf;
      result.push_back(holder);
      // The next piece goes after everything the holder contains now, whether the last piece got
      // its own leaf or was merged into an existing one.
      cursor = Cursor{holder, Ops::rle_len(leaf(holder.index).elem)};
    }
  }
  return result;
}

// Clears the counters in all caches on the way to marked elements. `count` must return a reference
// to the counter inside a cache. Subtrees whose counter is not positive are skipped, so the cost
// follows the marked part and not the size of the tree; this relies on a parent's counter being
// positive whenever one below it is.
template <BTreeElementKind K>
template <class Count, class Clear>
void BTree<K>::reset_changed_marks(Count&& count, Clear&& clear) {
  std::vector<NodeIndex> stack{root_};
  while (!stack.empty()) {
    const NodeIndex node = stack.back();
    stack.pop_back();
    if (node.is_leaf()) {
      clear(leaf_mut(node.index).elem);
      continue;
    }
    for (ChildT& child : internal_mut(node.index).children) {
      auto& marks = count(child.cache);
      const bool marked = marks > 0;
      marks = 0;
      if (marked) stack.push_back(child.index);
    }
  }
  count(total_cache_) = 0;
}

// Runs the callback on the elements under entries with a positive count and recomputes the caches
// on the way back up. The callback may change an element but not the tree, since the loops hold
// references to child entries across the recursion. An element that becomes empty is not removed
// here.
template <BTreeElementKind K>
template <class Count, class Update>
void BTree<K>::update_marked(Count&& count, Update&& update) {
  // Depth first, so that an entry's cache is summed after its children's.
  auto visit = [&](auto& self, Index node) -> void {
    for (ChildT& child : internal_mut(node).children) {
      if (count(child.cache) <= 0) continue;
      if (child.index.is_leaf()) {
        Elem& elem = leaf_mut(child.index.index).elem;
        update(elem);
        child.cache = Ops::element_cache(elem);
      } else {
        self(self, child.index.index);
        child.cache = Ops::sum_caches(internal(child.index.index).children.span());
      }
    }
  };
  visit(visit, root_.index);
  total_cache_ = Ops::sum_caches(root_node().children.span());
}

// ---- Drain. -----------------------------------------------------------------------

template <BTreeElementKind K>
QuibResult<typename BTree<K>::Drain> BTree<K>::drain(std::optional<QueryResult> start,
                                                                  std::optional<QueryResult> end) {
  // Prepares the removal of a range. Both ends are checked first, so an error leaves the tree
  // untouched. The ends are then cut, and the boundary paths and neighbours are recorded for the
  // repair in finish. The leaves themselves go one at a time through Drain::next.
  if (!start || !end) return Drain(this);
  for (const QueryResult* q : {&*start, &*end}) {
    const std::uint64_t len = Ops::rle_len(leaf(q->cursor.leaf.index).elem);
    if (q->cursor.offset > len) {
      return std::unexpected(QuibError(QuibError::OutOfBound{q->cursor.offset, len, "a removal range beyond the end of the sequence"}));
    }
  }
  if (compare_cursors(start->cursor, end->cursor) == CursorOrder::kGreater) {
    return std::unexpected(QuibError(QuibError::EndIndexLessThanStartIndex{start->cursor.offset, end->cursor.offset}));
  }
  // The end is cut before the start, as in update_range, so that the start cursor still fits its
  // leaf when both lie in one element.
  CursorSplit end_split = split_at_cursor(end->cursor);
  CursorSplit start_split = split_at_cursor(start->cursor);
  if (!start_split.next) return Drain(this);
  const LeafIndex start_leaf = start_split.next->leaf;
  auto boundary = std::make_unique<typename Drain::Boundary>();
  // Both paths are taken after both cuts, because a cut can split nodes and shift the slots. From
  // here until finish, the internal nodes must stay as they are.
  boundary->start_path = path_from_root(NodeIndex::leaf(start_leaf));
  // Without a leaf after the range, the drain runs to the end of the tree and the last leaf,
  // itself drained, marks the right edge.
  NodeIndex end_node = end_split.next ? NodeIndex::leaf(end_split.next->leaf) : NodeIndex::leaf(*last_leaf());
  boundary->end_path = path_from_root(end_node);
  if (start_split.next->offset != 0) {
    boundary->left_neighbour = NodeIndex::leaf(start_leaf);
  } else {
    boundary->left_neighbour = prev_sibling(NodeIndex::leaf(start_leaf));
  }
  if (end_split.next) {
    const Cursor& e = *end_split.next;
    if (e.offset == Ops::rle_len(leaf(e.leaf.index).elem)) {
      boundary->right_neighbour = next_sibling(NodeIndex::leaf(e.leaf));
    } else {
      boundary->right_neighbour = NodeIndex::leaf(e.leaf);
    }
  }
  Drain d(this);
  d.path_ = boundary->start_path;
  d.end_ = end_split.next;
  d.boundary_ = std::move(boundary);
  d.done_ = false;
  return d;
}

// The boundary moves along with the duty to repair the tree. The source is left without one and
// marked done, so its destructor does nothing.
template <BTreeElementKind K>
BTree<K>::Drain::Drain(Drain&& other) noexcept
    : tree_(other.tree_),
      path_(other.path_),
      end_(other.end_),
      boundary_(std::move(other.boundary_)),
      done_(other.done_) {
  other.done_ = true;
}

// Dropping a drain early still removes the rest of the range and repairs the tree.
template <BTreeElementKind K>
BTree<K>::Drain::~Drain() {
  finish();
}

// Takes the next leaf out of the arena and returns its element. The entries in the parents stay
// behind, pointing at dead leaves, until finish clears them. The path can advance over them
// because it reads internal nodes only.
template <BTreeElementKind K>
std::optional<typename BTree<K>::Elem> BTree<K>::Drain::next() {
  if (done_) return std::nullopt;
  QUIB_ASSERT_MSG(!path_.empty(), "internal error: a drain without a path");
  const Index l = path_.back().arena.unwrap_leaf();
  if (end_ && end_->leaf.index == l) return std::nullopt;
  if (!tree_->advance_path(path_)) done_ = true;
  std::optional<LeafNode> removed = tree_->leaf_arena_.remove(l);
  if (!removed) QUIB_PANIC("internal error: a drained leaf {:?} is not live", l);
  return std::move(removed->elem);
}

// Drains what is left, then repairs the tree: dead entries are dropped, the nodes between the two
// boundary paths are cut out level by level, emptied ancestors are unlinked, and caches and child
// counts are restored. A second call finds no boundary and returns.
template <BTreeElementKind K>
void BTree<K>::Drain::finish() {
  while (next()) {
  }
  if (!boundary_) return;
  std::unique_ptr<Boundary> b = std::move(boundary_);
  BTree& t = *tree_;
  const IdxPath& sp = b->start_path;
  const IdxPath& ep = b->end_path;
  QUIB_ASSERT_MSG(sp.size() == ep.size() && sp.size() >= 2, "internal error: drain boundaries at different depths");
  std::size_t level = sp.size() - 2;
  t.filter_dead_children(sp[level].arena.unwrap_internal());
  t.filter_dead_children(ep[level].arena.unwrap_internal());
  std::vector<NodeIndex> removal;
  while (!(sp[level].arena == ep[level].arena)) {
    const InternalNode& s = t.internal(sp[level].arena.unwrap_internal());
    const InternalNode& e = t.internal(ep[level].arena.unwrap_internal());
    // At each level the start path's node is kept if it still has children and removed if not;
    // `hi` does the same for the end path's node. With a kept node in slot 2 and an empty one in
    // slot 6, lo is 3 and hi is 7, so slots 3 to 6 go.
    const std::size_t lo = sp[level].arr + (s.children.empty() ? 0 : 1);
    const std::size_t hi = ep[level].arr + (e.children.empty() ? 1 : 0);
    QUIB_ASSERT_MSG(level > 0, "internal error: drain boundaries meet no common ancestor");
    --level;
    // Where the paths meet, the gap between the two is removed from one node. Below that point,
    // the start side loses everything to the right of its path and the end side everything to the
    // left.
    if (sp[level].arena == ep[level].arena) {
      const Index p = sp[level].arena.unwrap_internal();
      InternalNode& pn = t.internal_mut(p);
      QUIB_ASSERT_MSG(lo <= hi && hi <= pn.children.size(), "range {}..{} out of bounds of a list of {}", lo, hi,
                      pn.children.size());
      for (std::size_t i = lo; i < hi; ++i) removal.push_back(pn.children[i].index);
      pn.children.remove_range(lo, hi);
      t.renumber_child_slots(p, lo);
    } else {
      const Index si = sp[level].arena.unwrap_internal();
      InternalNode& sn = t.internal_mut(si);
      QUIB_ASSERT_MSG(lo <= sn.children.size(), "range {}.. out of bounds of a list of {}", lo, sn.children.size());
      for (std::size_t i = lo; i < sn.children.size(); ++i) removal.push_back(sn.children[i].index);
      sn.children.truncate(lo);
      const Index ei = ep[level].arena.unwrap_internal();
      InternalNode& en = t.internal_mut(ei);
      QUIB_ASSERT_MSG(hi <= en.children.size(), "range ..{} out of bounds of a list of {}", hi, en.children.size());
      for (std::size_t i = 0; i < hi; ++i) removal.push_back(en.children[i].index);
      en.children.remove_range(0, hi);
      // Removing entries from the front shifts all that remain, whereas the truncation on the
      // start side moves none.
      t.renumber_child_slots(ei, 0);
    }
  }
  // The common ancestor itself may now be empty, and so may the nodes above it. Each is unlinked
  // until one with children is found; the root stays even when empty.
  for (std::size_t l = level; l > 0; --l) {
    const Index c = sp[l].arena.unwrap_internal();
    const Index p = sp[l - 1].arena.unwrap_internal();
    auto [pp, cp] = t.internal_arena_.get2_mut(p, c);
    if (!pp || !cp) QUIB_PANIC("internal error: a node on the drain's boundary is not live");
    if (!cp->children.empty()) break;
    const std::size_t at = sp[l].arr;
    QUIB_ASSERT_MSG(pp->children[at].index == sp[l].arena, "assertion `left == right` failed: the drain's boundary moved");
    pp->children.remove(at);
    removal.push_back(sp[l].arena);
    t.renumber_child_slots(p, at);
  }
  for (const NodeIndex& node : removal) t.remove_subtree(node);
  const std::optional<NodeIndex>& left = b->left_neighbour;
  const std::optional<NodeIndex>& right = b->right_neighbour;
  const bool same = left && right && *left == *right;
  // With two different neighbours the sums are recomputed in full, since children vanished at
  // several levels and a diff from the lowest node would miss them. The left pass comes second and
  // corrects the ancestors that both sides share.
  if (right) t.recalculate_caches_upward(*right, same, std::nullopt);
  if (left) t.recalculate_caches_upward(*left, same, std::nullopt);
  // With no leaf before the range the left pass did not run, and if the whole tree was drained
  // neither did the right one, so the total is taken from what the root holds now.
  if (!left) t.total_cache_ = Ops::sum_caches(t.root_node().children.span());
  if (left) {
    t.rebalance_ancestors(*left);
    // Once the range is gone, the leaf after the left neighbour is the first one behind the gap,
    // so this repairs the other edge. It is looked up anew because the first repair may have moved
    // it.
    if (std::optional<NodeIndex> after = t.next_sibling(*left)) t.rebalance_ancestors(*after);
  }
  // Merging along the edges can leave the root with a single internal child, and
  // rebalance_ancestors does not treat the root itself.
  t.collapse_root();
}

}  // namespace quib
