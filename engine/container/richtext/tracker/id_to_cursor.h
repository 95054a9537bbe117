// IdToCursor: the tracker's index from op ids to what the ops did in the
// CRDT rope.
//
// For every peer it keeps a list of entries in counter order, one entry per
// run of consecutive op counters: the rope leaves that hold what the ops
// inserted (Insert), the rope ids of the elements they deleted, one per op
// counter (Delete, backwards for a reversed delete), or the leaf where a move
// op put its anchor and the id of the element it took away (Move). The rope
// reports every split of a span back here (update_insert), so the leaves
// stay current.
//
// An Insert entry made by push() covers at most 256 counters; merging never
// makes one longer than 255.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <variant>
#include <vector>

#include "engine/btree/btree.h"
#include "engine/common/id.h"
#include "engine/common/state_diff.h"

namespace quib {

using LeafRun = id_to_cursor::Insert<LeafIndex>;

// The runs tree's element kind: a run, measured by its length.
struct LeafRunKind {
  using Elem = LeafRun;
  using Cache = std::int32_t;

  static std::uint64_t rle_len(const LeafRun& r) { return r.len; }
  static Cache element_cache(const LeafRun& r) { return static_cast<Cache>(r.len); }
  // Neighbouring runs in one leaf say the same thing as one longer run.
  static bool can_merge(const LeafRun& a, const LeafRun& b) { return a.leaf == b.leaf; }
  static void merge_right(LeafRun& a, LeafRun&& b) { a.len += b.len; }
  static void merge_left(LeafRun& a, LeafRun&& b) { a.len += b.len; }
  static LeafRun split_at(LeafRun& r, std::uint64_t at) {
    LeafRun right{r.leaf, r.len - static_cast<std::uint32_t>(at)};
    r.len = static_cast<std::uint32_t>(at);
    return right;
  }
};

// The rope leaves holding consecutive inserted elements, in counter order.
// A list that holds one run inline; a list found holding 32 runs or more by
// an update becomes a tree of runs, so that repeated splits of one entry
// stay logarithmic. A tree never turns back into a list.
class LeafRuns {
 public:
  LeafRuns() = default;
  LeafRuns(LeafIndex leaf, std::uint32_t len) : one_{leaf, len}, len_(len) {}
  LeafRuns(LeafRuns&&) = default;
  LeafRuns& operator=(LeafRuns&&) = default;

  std::uint32_t len() const { return len_; }
  bool is_tree() const { return more_ && more_->tree; }
  // The runs of the list form. Requires: !is_tree().
  std::span<const LeafRun> runs() const {
    if (!more_) return std::span<const LeafRun>(&one_, 1);
    return more_->many;
  }
  // The leaf of the last run.
  LeafIndex last_leaf() const;
  // The leaf holding the element at `offset`. Requires: offset < len().
  LeafIndex leaf_at(std::uint32_t offset) const;
  // The elements at offsets from..to now live in `leaf`.
  // Requires: from <= to <= len().
  void update(std::uint32_t from, std::uint32_t to, LeafIndex leaf);
  // Adds n elements to the last run.
  void grow_last(std::uint32_t n);
  // Calls f(IdSpan, LeafIndex) for each run, its counters (the first at
  // `base`) cut to low..high, skipping runs outside it.
  template <class F>
  void for_each_run(PeerID peer, Counter base, Counter low, Counter high, F&& f) const;

 private:
  static constexpr std::size_t kTreeThreshold = 32;
  using Tree = BTree<LeafRunKind>;

  // Out of line, so that an entry of one run stays small.
  struct More {
    std::vector<LeafRun> many;   // two runs or more
    std::unique_ptr<Tree> tree;  // all runs, once the list grew to 32
  };

  LeafRun one_{};  // the only run while more_ is none
  std::uint32_t len_ = 0;
  std::unique_ptr<More> more_;
};

template <class F>
void LeafRuns::for_each_run(PeerID peer, Counter base, Counter low, Counter high, F&& f) const {
  if (!is_tree()) {
    id_to_cursor::InsertRunIter<LeafIndex> iter(runs(), peer, base, low, high);
    while (auto piece = iter.next()) f(piece->id_span, piece->leaf);
    return;
  }
  std::int64_t from = std::max<std::int64_t>(static_cast<std::int64_t>(low) - base, 0);
  std::int64_t to = std::min<std::int64_t>(static_cast<std::int64_t>(high) - base, len_);
  if (from >= to) return;
  const Tree& tree = *more_->tree;
  std::optional<QueryResult> q = tree.query_len(static_cast<std::uint64_t>(from));
  if (!q) return;
  std::int64_t run_start = static_cast<std::int64_t>(base) + from - static_cast<std::int64_t>(q->cursor.offset);
  auto walk = tree.iter_range_from(Cursor{q->cursor.leaf, 0});
  while (auto e = walk.next()) {
    std::int64_t run_end = run_start + e->elem->len;
    std::int64_t s = std::max<std::int64_t>(run_start, low), t = std::min<std::int64_t>(run_end, high);
    if (s >= high) break;
    if (s < t) f(IdSpan(peer, static_cast<Counter>(s), static_cast<Counter>(t)), e->elem->leaf);
    run_start = run_end;
  }
}

struct OpCursor {
  struct Move {
    LeafIndex to;
    ID from;
  };
  std::variant<LeafRuns, IdSpan, Move> v;  // Insert, Delete, Move

  static OpCursor insert(LeafIndex leaf, std::uint32_t len) { return OpCursor{LeafRuns(leaf, len)}; }
  static OpCursor del(IdSpan span) { return OpCursor{span}; }
  static OpCursor move(LeafIndex to, ID from) { return OpCursor{Move{to, from}}; }

  std::uint32_t rle_len() const;
};

struct CursorEntry {
  Counter counter = 0;
  OpCursor cursor;

  std::int64_t end() const { return static_cast<std::int64_t>(counter) + cursor.rle_len(); }
};

// What IdToCursor::for_each yields.
struct CursorPiece {
  enum class Kind : std::uint8_t { kInsert, kDelete, kMove };
  Kind kind;
  IdSpan id_span;    // Insert: the op ids (forward); Delete: the deleted ids
  LeafIndex leaf{};  // Insert: the leaf holding them; Move: `to`
  ID move_id{};      // Move: the move op
  ID from{};         // Move: the element it took away
};

class IdToCursor {
 public:
  IdToCursor() = default;

  // Records `cursor` for the ops of `peer` from `counter`, merging into the
  // last entry where it continues it.
  void push(PeerID peer, Counter counter, OpCursor cursor);
  // Appends one entry as it is.
  void push_unmerged(PeerID peer, Counter counter, OpCursor cursor);
  // The leaf holding the element inserted or placed by op `id`; none when no
  // entry covers it.
  std::optional<LeafIndex> get_insert(ID id) const;
  // The elements with the ids of `span` (forward) now live in `leaf`.
  // Requires: the span lies in Insert entries.
  void update_insert(const IdSpan& span, LeafIndex leaf);
  // Calls f(const CursorPiece&) for each entry part overlapping `span` (in
  // either direction), in counter order.
  template <class F>
  void for_each(IdSpan span, F&& f) const;
  // The peer's entries in counter order; none for a peer without any.
  const std::vector<CursorEntry>* entries(PeerID peer) const {
    auto it = map_.find(peer);
    return it == map_.end() ? nullptr : &it->second;
  }

 private:
  using List = std::vector<CursorEntry>;
  // Index of the entry with the greatest counter not above `counter`.
  static std::size_t entry_at(const List& list, Counter counter);

  std::unordered_map<PeerID, List, PeerHash> map_;
};

template <class F>
void IdToCursor::for_each(IdSpan span, F&& f) const {
  std::int64_t start = span.counter.min(), end = span.counter.norm_end();
  if (start >= end) return;
  auto it = map_.find(span.peer);
  if (it == map_.end() || it->second.empty()) return;
  const List& list = it->second;
  std::size_t i = list.front().counter > start ? 0 : entry_at(list, static_cast<Counter>(start));
  for (; i < list.size(); ++i) {
    const CursorEntry& e = list[i];
    if (e.counter >= end) break;
    if (e.end() <= start) continue;
    if (const auto* runs = std::get_if<LeafRuns>(&e.cursor.v)) {
      runs->for_each_run(span.peer, e.counter, static_cast<Counter>(start), static_cast<Counter>(end),
                         [&](const IdSpan& ids, LeafIndex leaf) {
                           f(CursorPiece{CursorPiece::Kind::kInsert, ids, leaf, {}, {}});
                         });
    } else if (const auto* del = std::get_if<IdSpan>(&e.cursor.v)) {
      std::int64_t len = e.cursor.rle_len();
      std::int64_t from = std::max<std::int64_t>(start - e.counter, 0);
      std::int64_t to = std::min<std::int64_t>(end - e.counter, len);
      if (from >= to) continue;
      IdSpan cut(del->peer, del->counter.slice(static_cast<std::uint32_t>(from), static_cast<std::uint32_t>(to)));
      if (!cut.is_empty()) f(CursorPiece{CursorPiece::Kind::kDelete, cut, {}, {}, {}});
    } else {
      const auto& move = std::get<OpCursor::Move>(e.cursor.v);
      f(CursorPiece{CursorPiece::Kind::kMove, IdSpan(span.peer, e.counter, e.counter + 1), move.to,
                    ID(span.peer, e.counter), move.from});
    }
  }
}

}  // namespace quib
