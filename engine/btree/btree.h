// BTree: the engine's one balanced tree with cached aggregates, instantiated
// once per element kind (rich-text chunks, style ranges, list and
// movable-list items, tree children, tracker spans, id-to-cursor spans, delta
// items).
//
// The tree keeps an ordered sequence of elements, one per leaf. Every child
// entry of an internal node carries the aggregate ("cache") of that child's
// subtree, so a position is found by one descent from the root and an edit
// only refreshes the caches on one root-to-leaf path. Nodes live in two
// generational arenas (internal nodes, leaves) and are linked by handles; a
// handle to a removed node is stale and finds nothing.
//
// Plugging in an element kind: a struct of types and static functions.
//
//   struct Span { std::uint64_t len; int tag; };
//   struct SpanKind {
//     using Elem = Span;
//     using Cache = std::uint64_t;            // a plain length; sums wrap
//     // using CacheDiff = ...;               // defaults to Cache
//     static std::uint64_t rle_len(const Span& s) { return s.len; }
//     static Cache element_cache(const Span& s) { return s.len; }
//     // Optional hooks (defaults in element.h): sum_caches, cache_diff,
//     // apply_cache_diff, merge_cache_diff, kCacheHasDiff.
//     static bool can_merge(const Span& a, const Span& b) { return a.tag == b.tag; }
//     static void merge_right(Span& a, Span&& b) { a.len += b.len; }   // a then b
//     static void merge_left(Span& a, Span&& b) { a.len += b.len; }    // b then a
//     static bool try_insert(Span&, std::uint64_t, Span&) { return false; }
//     static Span split_at(Span& s, std::uint64_t at) {               // s keeps [0, at)
//       Span right{s.len - at, s.tag}; s.len = at; return right;
//     }
//   };
//
//   BTree<SpanKind> tree;
//   Cursor c = tree.push(Span{3, 1});
//   LengthFinder<SpanKind> finder(2);          // position 2 in the cached length
//   std::optional<QueryResult> q = tree.query(finder);
//   tree.insert_at_cursor(q->cursor, Span{4, 2});
//   for (const Span& s : tree.iter()) { ... }
//
// A struct cache (several measures) defines its fields' sums and differences
// with wrapping_add / wrapping_sub (element.h), and a finder measures one of
// them: LengthFinder<SpanKind, Measure> with Measure a callable
// Cache -> length, or a finder of the kind's own (finder.h gives the protocol
// and the shared strict step, find_child_by_len).
//
// Removing a range: `auto d = tree.drain(tree.query_len(a), tree.query_len(b));`
// then `while (auto e = d->next()) ...`; the tree is repaired when `d` goes.
// Changing a range in place: `tree.update_range(start, end, f)` with
// f(Elem&) -> std::optional<CacheDiff> (none when the cache did not change).
//
// Beside this header: element.h (the interface and its defaults), finder.h
// (the query protocol and LengthFinder), node_index.h (handles, cursors and
// results), counter_range_iter.h (a range walk clipped to counters) and
// btree_check.h (the full invariant check, for tests).
//
// Capacities: an internal node holds at most 12 children (a node that reaches
// 12 is split at once, so none holds more than 11 between operations); a
// node other than the root with fewer than 6 is underfull and is merged with
// or refilled from a sibling; a tree is at most 10 levels deep.
//
// Failures: the tree's inputs are handles and positions its owner obtained
// from it. A broken link inside the tree stops the process with a message;
// so does a stale handle or an offset beyond its element where a call says
// "Requires". Calls that take positions an owner may have read from stored or
// peer data (insert by target, drain) return an error instead.
//
// Thread safety: none; a tree belongs to one owner and is used by one thread
// at a time under that owner's lock. Iterators borrow the tree: no edit may
// happen while one is alive. References returned by lookups are valid until
// the next edit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/btree/bounded_vec.h"
#include "engine/btree/element.h"
#include "engine/btree/finder.h"
#include "engine/btree/node_index.h"
#include "engine/common/assert.h"
#include "engine/common/error.h"
#include "engine/generational_arena/generational_arena.h"

namespace quib {

// Capacity of a child list, the split threshold.
inline constexpr std::size_t kMaxChildren = 12;
// A node other than the root with fewer children is underfull.
inline constexpr std::size_t kMinChildren = 6;
// Two siblings merge when they hold at most this many children together.
inline constexpr std::size_t kMergeLimit = 11;
// Children per node when a tree is built from a sequence: one less than the
// most a node keeps between operations, so every node can take one more.
inline constexpr std::size_t kBulkFanout = 10;

// What an update of BTree::update_leaf returns: whether the element's cache
// may have changed, and up to two new elements to place right after it (the
// second only together with the first). New elements returned with an
// emptied element are dropped.
template <class Elem>
struct LeafUpdate {
  bool changed = false;
  std::optional<Elem> first;
  std::optional<Elem> second;
};

// One update of BTree::batch_update: `arg` applies to [start, end) of the
// element of `leaf`. Requires: start < end <= the element's rle_len.
template <class Arg>
struct BatchUpdate {
  LeafIndex leaf;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  Arg arg;
};

template <BTreeElementKind K>
class BTree {
 public:
  using Ops = ElemOps<K>;
  using Elem = typename K::Elem;
  using Cache = typename K::Cache;
  using CacheDiff = typename Ops::CacheDiff;
  using ChildT = Child<K>;
  using Children = BoundedVec<ChildT, kMaxChildren>;

  struct InternalNode {
    Children children;
    // Always an internal node; none exactly for the root.
    std::optional<Index> parent;
    // Position in the parent's children; 255 on a fresh root, never read
    // on the root.
    std::uint8_t slot_in_parent = 255;
  };

  struct LeafNode {
    Elem elem;
    // The internal node whose children hold this leaf.
    Index parent;
  };

  class Iter;
  class RangeIter;
  class RangeWalk;
  class Drain;
  struct RangeElement;

  // The empty tree: a root with no children.
  BTree();

  // A tree holding `elems` in order, built bottom-up with at most 10
  // children per node.
  static BTree from_elems(std::vector<Elem> elems);

  // ---- Reading. -------------------------------------------------------------

  bool is_empty() const { return root_node().children.empty(); }
  // The aggregate of the whole tree.
  const Cache& total_cache() const { return total_cache_; }
  NodeIndex root() const { return root_; }
  // The number of elements.
  std::size_t leaf_count() const { return leaf_arena_.len(); }
  // The number of internal nodes, the root included.
  std::size_t internal_node_count() const { return internal_arena_.len(); }

  // The leaf or its element; nullptr for a stale handle.
  const LeafNode* get_leaf(LeafIndex leaf) const { return leaf_arena_.get(leaf.index); }
  const Elem* get_elem(LeafIndex leaf) const {
    const LeafNode* node = get_leaf(leaf);
    return node ? &node->elem : nullptr;
  }
  // An internal node; nullptr for a stale handle.
  const InternalNode* get_internal(Index node) const { return internal_arena_.get(node); }

  // ---- Queries. ---------------------------------------------------------------

  // Descends with `finder` (finder.h). None for an empty tree, the finder
  // then untouched; otherwise the cursor reached and whether every level and
  // the element said found. The finder is left in its final state.
  template <class F>
    requires BTreeFinder<F, K>
  std::optional<QueryResult> query(F& finder) const;
  // The query by the default length measure.
  std::optional<QueryResult> query_len(std::uint64_t target) const {
    LengthFinder<K> finder(target);
    return query(finder);
  }
  // Both positions by the default length measure; none for an empty tree.
  std::optional<std::pair<QueryResult, QueryResult>> query_range(std::uint64_t start, std::uint64_t end) const;

  // ---- Paths and navigation. -----------------------------------------------

  std::optional<LeafIndex> first_leaf() const;
  std::optional<LeafIndex> last_leaf() const;
  // The end of the last element; none for an empty tree.
  std::optional<Cursor> end_cursor() const;
  // The path from the root to `node` (the node is the last step).
  // Requires: `node` is live.
  IdxPath path_from_root(NodeIndex node) const;
  // Moves the path's last step to the next node at the same depth; false at
  // the end of the tree (the path is then unchanged).
  bool advance_path(IdxPath& path) const;
  // The next / previous node at the same depth, across parents.
  // Requires: `node` is live.
  std::optional<NodeIndex> next_sibling(NodeIndex node) const;
  std::optional<NodeIndex> prev_sibling(NodeIndex node) const;
  // The leaf after `leaf`, at offset 0. Requires: `leaf` is live.
  std::optional<Cursor> next_leaf(LeafIndex leaf) const;
  // Moves `cursor` one unit on, skipping elements of length 0; none past the
  // last unit. Requires: cursor.offset < the element's rle_len.
  std::optional<Cursor> advance_cursor(Cursor& cursor) const;
  // Adds to `counter`, by `add(counter, cache)`, the caches of everything
  // before `leaf`. Requires: `leaf` is live.
  template <class Counter, class Add>
  void leaf_position(LeafIndex leaf, Counter& counter, Add&& add) const;
  // The order of two positions. Requires: both leaves live.
  CursorOrder compare_cursors(Cursor a, Cursor b) const;

  // ---- Iteration. ---------------------------------------------------------------

  // Every element in order. Also a range: for (const Elem& e : tree.iter()).
  Iter iter() const;
  // The leaves from `start` through `end`, with the parts of the first and
  // last element in the range. Requires: start is included or unbounded;
  // with an unbounded bound the tree is not empty; included cursors live.
  RangeWalk iter_range(CursorBound start, CursorBound end) const;
  // From `start` to the end of the tree.
  RangeWalk iter_range_from(Cursor start) const { return iter_range(CursorBound::included(start), CursorBound::unbounded()); }

  // ---- Edits. ---------------------------------------------------------------------

  // Appends `elem`, merging it into the last element when it can. Returns
  // the leaf holding it and the offset at which it begins there.
  Cursor push(Elem elem);
  // Puts `elem` before the first element, merging when it can.
  Cursor prepend(Elem elem);
  // Inserts `elem` at `cursor`: absorbed in place, merged at the front or
  // end of the element there, or in a new leaf (cutting the element when the
  // cursor lies inside it). Requires: cursor.leaf is live and cursor.offset
  // <= its element's rle_len.
  InsertResult insert_at_cursor(Cursor cursor, Elem elem);
  // What insert_at_cursor does at the end of the element of `leaf` when
  // `elem` merges onto it (Ops::can_merge), without a cursor to check:
  // merges and refreshes the caches above. `slot_hint` is a guess of the
  // leaf's position among its parent's children, checked before it is
  // used. Returns that position; none, with nothing changed and `elem`
  // untouched, when the elements do not merge.
  // Requires: `leaf` is live.
  std::optional<std::size_t> merge_onto_leaf(LeafIndex leaf, Elem& elem, std::size_t slot_hint);
  // Queries with `finder` and inserts at the cursor found; an empty tree
  // takes the element by push. OutOfBound when the finder lands beyond the
  // end of an element (a position past the end of the sequence).
  template <class F>
    requires BTreeFinder<F, K>
  QuibResult<InsertResult> insert(F finder, Elem elem);
  // Inserts `elems` in order at `cursor`, merging neighbours inside the run
  // and the front of the run into the element before the position. Without
  // a cursor the tree must be empty (or the run a single element, which is
  // pushed). Requires: as insert_at_cursor.
  void insert_many_by_cursor(std::optional<Cursor> cursor, std::vector<Elem> elems);
  // One element at `cursor`, or pushed when there is none.
  void insert_or_push(std::optional<Cursor> cursor, Elem elem);

  // Changes the element of `leaf` in place by `update(Elem&) ->
  // LeafUpdate<Elem>`. An element left with rle_len 0 loses its leaf; new
  // elements go right after it. The update must not reach the tree.
  // Requires: `leaf` is live.
  template <class F>
  UpdateLeafResult update_leaf(LeafIndex leaf, F&& update);

  // Makes `cursor` fall on a leaf boundary, cutting its element when the
  // cursor lies strictly inside it. Existing leaves keep their elements'
  // left parts and their handles. Requires: cursor.leaf live, offset <=
  // rle_len.
  CursorSplit split_at_cursor(Cursor cursor);

  // Removes one element; none (nothing changed) for a stale handle.
  std::optional<Elem> remove_leaf(LeafIndex leaf);

  // Calls `update(Elem&) -> std::optional<CacheDiff>` on every element in
  // [start, end), in order, after cutting both ends to leaf boundaries; the
  // update reports its element's cache change (none for no change). Elements
  // it leaves empty are removed afterwards. Returns the leaves made by the
  // cuts: the one at end first, then the one at start.
  // Requires: both cursors as insert_at_cursor; start not after end.
  template <class F>
  BoundedVec<LeafIndex, 2> update_range(Cursor start, Cursor end, F&& update);

  // Applies every update's argument, by `update(Elem&, const Arg&)`, to the
  // part of its leaf's element it covers; elements are cut so that each
  // piece is covered wholly or not at all. Returns the leaves that hold the
  // pieces cut off and inserted after their elements.
  template <class Arg, class F>
  std::vector<LeafIndex> batch_update(std::vector<BatchUpdate<Arg>> updates, F&& update);

  // Clears change marks: `count(Cache&)` gives a reference to the marked
  // count in a cache, `clear(Elem&)` takes the mark off an element. Only
  // subtrees with a positive count are visited; the total is reset too.
  template <class Count, class Clear>
  void reset_changed_marks(Count&& count, Clear&& clear);
  // Calls `update(Elem&)` on every marked element, visiting only subtrees
  // with a positive count, and recomputes the caches of the entries visited
  // and the total. The update may change the element's cache but not its
  // length, and must take its mark off.
  template <class Count, class Update>
  void update_marked(Count&& count, Update&& update);

  // Removes the elements between two query results and hands them out
  // through the Drain, in order; the tree is repaired when the Drain is
  // destroyed (taken or not, the whole range goes). An absent result gives
  // an empty Drain. OutOfBound when a cursor lies beyond its element.
  QuibResult<Drain> drain(std::optional<QueryResult> start, std::optional<QueryResult> end);

  // ---- Maintenance steps (the edits above call them; exposed for kinds that
  // edit the tree in steps of their own). ---------------------------------------

  // Refreshes the caches from `node` up to the total: adding `diff` (the
  // change of the node's subtree) when given, else recomputing the lowest
  // internal node and passing its difference on; with can_use_diff false,
  // or for a cache without differences, recomputing every ancestor.
  void recalculate_caches_upward(NodeIndex node, bool can_use_diff, std::optional<CacheDiff> diff);
  // Adds `diff` to the entry of `node` in its parent, every further
  // ancestor's entry and the total.
  void apply_diff_to_ancestors(Index node, const CacheDiff& diff);
  // The same for a node already looked up.
  void apply_diff_above(InternalNode& node, const CacheDiff& diff);
  // Rewrites slot_in_parent of `node`'s internal children from `from` on.
  void renumber_child_slots(Index node, std::size_t from);
  // Drops the entries of `node` whose child is no longer live.
  void filter_dead_children(Index node);
  // Applies per-leaf cache differences level by level, then recomputes the
  // total.
  void propagate_cache_diffs(std::unordered_map<NodeIndex, CacheDiff> diffs);
  // Splits an internal node of two or more children into two siblings (the
  // first floor(n / 2) stay); a full parent is split in turn; the root
  // keeps its handle and the tree grows a level.
  void split_node(Index node);
  // Repairs one underfull internal node (merge with or refill from a
  // sibling, delete when empty; the root only collapses). Returns the parent
  // when it needs the same treatment next.
  std::optional<Index> rebalance_underfull(Index node);
  // Removes an internal node that has just lost its last child, and
  // repairs the nodes above.
  void remove_empty_node(Index node);
  // Removes levels while the root has a single internal child.
  void collapse_root();
  // Frees `node` and everything below it; the parent's entry is the
  // caller's business. Stale entries are passed over.
  void remove_subtree(NodeIndex node);
  // Rebalances the underfull nodes on the path to `node`, top-down, until a
  // pass changes nothing.
  void rebalance_ancestors(NodeIndex node);

 private:
  const InternalNode& root_node() const { return internal(root_.index); }
  const InternalNode& internal(Index i) const;
  InternalNode& internal_mut(Index i);
  const LeafNode& leaf(Index i) const;
  LeafNode& leaf_mut(Index i);
  // The position of leaf `l` in its parent's children.
  std::size_t leaf_slot(const InternalNode& parent, Index l) const;
  void set_parent(const NodeIndex& child, Index parent, std::size_t slot);
  // Points the children of `node` from `from` on back at it.
  void relink_children(Index node, std::size_t from);
  void split_root(Cache left_cache, ChildT right);
  void climb_rebalance(Index node);
  bool advance_prefix(IdxPath& path, std::size_t steps) const;
  std::optional<CacheDiff> new_diff(const Cache& cache) const;
  // Builds `elems` bottom-up into this empty tree.
  void build_from(std::vector<Elem>&& elems);
  // Stops the process unless `cursor` names a live leaf with an offset
  // within its element.
  void check_cursor(const Cursor& cursor) const;

  Arena<InternalNode> internal_arena_;
  Arena<LeafNode> leaf_arena_;
  Cache total_cache_{};
  NodeIndex root_;
};

// An element of a range walk: the leaf's path (root to leaf), its element,
// and the part of it in the range, [start or 0, end or rle_len).
template <BTreeElementKind K>
struct BTree<K>::RangeElement {
  IdxPath path;
  const Elem* elem = nullptr;
  std::optional<std::uint64_t> start;
  std::optional<std::uint64_t> end;

  LeafIndex leaf() const { return path.back().arena.unwrap_leaf_index(); }
};

// Every element in order; borrows the tree.
template <BTreeElementKind K>
class BTree<K>::Iter {
 public:
  // The next element, or nullptr at the end (and on every later call).
  const Elem* next();

  struct Sentinel {};
  class iterator {
   public:
    using value_type = Elem;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    explicit iterator(Iter* it) : it_(it), cur_(it->next()) {}
    const Elem& operator*() const { return *cur_; }
    const Elem* operator->() const { return cur_; }
    iterator& operator++() {
      cur_ = it_->next();
      return *this;
    }
    void operator++(int) { ++*this; }
    friend bool operator==(const iterator& i, Sentinel) { return i.cur_ == nullptr; }

   private:
    Iter* it_ = nullptr;
    const Elem* cur_ = nullptr;
  };
  iterator begin() { return iterator(this); }
  Sentinel end() { return {}; }

 private:
  friend class BTree;
  const BTree* tree_ = nullptr;
  // The path to the current leaf parent; empty when exhausted.
  IdxPath path_;
  const ChildT* cur_ = nullptr;
  const ChildT* end_ = nullptr;
};

// The leaves from a start leaf through an end leaf; borrows the tree.
template <BTreeElementKind K>
class BTree<K>::RangeIter {
 public:
  // The next leaf with a copy of its path, or none once the end leaf (or
  // the last leaf of the tree) has been yielded.
  std::optional<std::pair<IdxPath, const LeafNode*>> next();

  LeafIndex start_leaf() const { return start_leaf_; }
  LeafIndex end_leaf() const { return end_leaf_; }
  std::uint64_t start_offset() const { return start_offset_; }
  std::uint64_t end_offset() const { return end_offset_; }
  bool end_inclusive() const { return end_inclusive_; }

 private:
  friend class BTree;
  const BTree* tree_ = nullptr;
  IdxPath end_path_;
  IdxPath path_;
  bool done_ = false;
  LeafIndex end_leaf_;
  LeafIndex start_leaf_;
  std::uint64_t end_offset_ = 0;
  std::uint64_t start_offset_ = 0;
  bool end_inclusive_ = true;
};

// The elements of a RangeIter with the parts of the boundary elements in the
// range; an excluded end at offset 0 leaves the end leaf out.
template <BTreeElementKind K>
class BTree<K>::RangeWalk {
 public:
  std::optional<RangeElement> next();
  RangeIter& leaves() { return leaves_; }

 private:
  friend class BTree;
  RangeIter leaves_;
};

// The removing walk of BTree::drain. Move-only; destroying it removes the
// rest of the range and repairs the tree.
template <BTreeElementKind K>
class BTree<K>::Drain {
 public:
  Drain(Drain&& other) noexcept;
  Drain& operator=(Drain&&) = delete;
  Drain(const Drain&) = delete;
  Drain& operator=(const Drain&) = delete;
  ~Drain();

  // The next element of the range, owned by the caller.
  std::optional<Elem> next();

 private:
  friend class BTree;
  struct Boundary {
    IdxPath start_path;
    IdxPath end_path;
    std::optional<NodeIndex> left_neighbour;
    std::optional<NodeIndex> right_neighbour;
  };
  explicit Drain(BTree* tree) : tree_(tree) {}
  void finish();

  BTree* tree_ = nullptr;
  IdxPath path_;
  std::optional<Cursor> end_;
  std::unique_ptr<Boundary> boundary_;
  bool done_ = true;
};

}  // namespace quib

#include "engine/btree/btree_inl.h"
