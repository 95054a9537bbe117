/*
 * Keeps inserted spans in one ordered tree and translates visible positions into cursors in it. An
 * insert finds its cursor, records the neighbouring elements as origins, then scans the future
 * spans lying there to settle its place among concurrent inserts. Deletes and status updates leave
 * elements where they are and change only their statuses, passing back leaves created by cuts.
 * Diff statuses are written beside the real ones until they are either cleared or adopted. The end
 * of the last insert is remembered as a shortcut, which every operation that changes the rope
 * first discards.
 */
#include "engine/container/richtext/tracker/crdt_rope.h"

#include <algorithm>
#include <functional>
#include <utility>
#include <unordered_set>

#include "engine/common/assert.h"

namespace quib {

namespace {

std::int64_t child_len(const Child<FugueSpanKind>& child) { return child.cache.len; }

// Lands on the span holding visible element `pos`: the first child whose
// visible length exceeds what is left.
struct StartFinder {
  std::int64_t left;

  ChildChoice find_child(std::span<const Child<FugueSpanKind>> children) {
    for (std::size_t i = 0; i < children.size(); ++i) {
      std::int64_t l = child_len(children[i]);
      // The strict comparison passes over children without visible elements. With visible lengths
      // 2, 0, 3 and left = 2, the search goes to the third child at offset 0.
      if (left < l) return ChildChoice{i, true};
      if (i + 1 == children.size()) return ChildChoice{i, false};
      left -= l;
    }
    return ChildChoice{children.size() - 1, false};
  }
  ElementChoice find_in_element(const FugueSpan& s) {
    std::uint64_t off = static_cast<std::uint64_t>(std::max<std::int64_t>(left, 0));
    bool found = s.is_activated() ? left < s.rle_len() : left == 0;
    return ElementChoice{off, found};
  }
};

// Lands at the end side of a position: for pos > 0 just after visible
// element pos - 1 (offset 1 .. rle_len of its span), for pos 0 at the front
// of the first span.
struct EndFinder {
  std::int64_t left;

  ChildChoice find_child(std::span<const Child<FugueSpanKind>> children) {
    for (std::size_t i = 0; i < children.size(); ++i) {
      std::int64_t l = child_len(children[i]);
      // Accepting equality stops at the earliest child that reaches the position. With visible
      // lengths 2, 0, 3 and left = 2, the search ends in the first child at offset 2, so hidden
      // spans after that point remain ahead of the cursor for an insert to order against.
      if (left <= l) return ChildChoice{i, true};
      if (i + 1 == children.size()) return ChildChoice{i, false};
      left -= l;
    }
    return ChildChoice{children.size() - 1, false};
  }
  ElementChoice find_in_element(const FugueSpan& s) {
    // After each subtraction `left` is still above 0, so for a valid position a hidden span is
    // reached only when the position is 0.
    if (!s.is_activated()) return ElementChoice{0, left == 0};
    return ElementChoice{static_cast<std::uint64_t>(std::max<std::int64_t>(left, 0)), left <= s.rle_len()};
  }
};

ID last_element(const FugueSpan& s) {
  return ID(s.id.peer, wrapping_add(s.id.counter, static_cast<std::int64_t>(s.rle_len()) - 1));
}

std::optional<CompactId> to_compact(std::optional<ID> id) {
  if (!id) return std::nullopt;
  return compact_id(*id);
}

// The spans an insert has ordered itself past, asked whether one holds a
// given element. Most inserts pass a few spans, searched in place. A peer
// that typed a long stretch concurrently is passed span by span, and each
// of its spans asks about its left origin, so past a few the spans are
// kept by leaf and an element is found through the id index instead:
// searching the list would make such an insert quadratic in the stretch.
class PassedSpans {
 public:
  PassedSpans(const BTree<FugueSpanKind>& tree, const IdToCursor& ids) : tree_(tree), ids_(ids) {}

  void add(LeafIndex leaf, const FugueSpan& span) {
    // The 17th span triggers the switch: the leaves of the first 16 are copied into the set, and
    // from then on `few_` is no longer consulted. A non-empty `leaves_` is what tells both methods
    // which mode is in use.
    if (leaves_.empty() && few_.size() < kFew) {
      few_.push_back(Passed{leaf, span.id_span()});
      return;
    }
    if (leaves_.empty()) {
      leaves_.reserve(4 * kFew);
      for (const Passed& p : few_) leaves_.insert(p.leaf);
    }
    leaves_.insert(leaf);
  }

  bool holds(ID id) const {
    if (leaves_.empty()) {
      return std::any_of(few_.begin(), few_.end(), [&](const Passed& p) { return p.ids.contains(id); });
    }
    // Element ids are unique in the rope and the passed leaves do not change
    // while an insert scans, so the leaf holding the element decides.
    std::optional<LeafIndex> leaf = ids_.get_insert(id);
    if (!leaf) return false;
    const FugueSpan* s = tree_.get_elem(*leaf);
    QUIB_ASSERT_MSG(s != nullptr && s->contains_id(id), "internal error: the id index has no live leaf holding {:?}",
                    id);
    return leaves_.contains(*leaf);
  }

 private:
  static constexpr std::size_t kFew = 16;

  struct Passed {
    LeafIndex leaf;
    IdSpan ids;
  };
  struct LeafHash {
    // Hashing the slot alone is enough, as the set still compares whole leaf indices within a
    // bucket.
    std::size_t operator()(const LeafIndex& l) const { return std::hash<std::uint32_t>()(l.index.slot); }
  };

  const BTree<FugueSpanKind>& tree_;
  const IdToCursor& ids_;
  std::vector<Passed> few_;
  std::unordered_set<LeafIndex, LeafHash> leaves_;  // every passed leaf, once past kFew
};

}  // namespace

void debug_fmt(DebugOut& out, const CrdtRopeCache& cache) {
  DebugStruct(out, "Cache").field("len", cache.len).field("changed_num", cache.changed_num).finish();
}

const FugueSpan& CrdtRope::span(LeafIndex leaf) const {
  const FugueSpan* s = tree_.get_elem(leaf);
  QUIB_ASSERT_MSG(s != nullptr, "internal error: the rope has no leaf {:?}", leaf);
  return *s;
}

CrdtRope::InsertResult CrdtRope::insert(std::uint32_t pos, FugueSpan span, const IdToCursor& ids) {
  // Taken out before anything else, so a path that does not set it again leaves no stale shortcut
  // behind.
  const std::optional<Typing> typing = std::exchange(typing_, std::nullopt);
  if (tree_.is_empty()) {
    QUIB_ASSERT_MSG(pos == 0, "assertion `left == right` failed: an empty rope takes position 0, not {}", pos);
    LeafIndex leaf = tree_.push(span).leaf;
    return InsertResult{leaf, std::move(span), std::nullopt};
  }
  Cursor start;
  if (typing && typing->end == pos && pos > 0) {
    // This is the cursor the search would give too, since EndFinder also lands at the end of the
    // span holding the element before `pos`.
    start = Cursor{typing->leaf, this->span(typing->leaf).rle_len()};
  } else {
    EndFinder finder{pos};
    std::optional<QueryResult> q = tree_.query(finder);
    QUIB_ASSERT_MSG(q.has_value(), "internal error: the rope query for position {} found nothing", pos);
    start = q->cursor;
  }
  const FugueSpan& at = this->span(start.leaf);
  const std::uint32_t off = static_cast<std::uint32_t>(start.offset);

  std::optional<ID> left;
  if (off > 0) {
    QUIB_ASSERT_MSG(at.rle_len() >= off, "assertion failed: left_node.elem().rle_len() >= start.offset()");
    // With a span starting at counter 10 and off = 3, the left origin is counter 12, the element
    // just before the cursor.
    left = ID(at.id.peer, wrapping_add(at.id.counter, static_cast<std::int64_t>(off) - 1));
  } else if (std::optional<NodeIndex> prev = tree_.prev_sibling(NodeIndex::leaf(start.leaf))) {
    const FugueSpan& p = this->span(prev->unwrap_leaf_index());
    QUIB_ASSERT_MSG(p.rle_len() > 0, "assertion failed: left_node.elem().rle_len() > 0");
    left = last_element(p);
  }
  span.origin_left = to_compact(left);

  // The right origin: the first element after the cursor that is not
  // future. Future spans on the way are the candidates to order against;
  // they are visited lazily, since the ordering below usually stops at the
  // first of them while the right origin can lie past many concurrent ones.
  std::optional<ID> right;
  // Set only when the right origin has the same left origin as the new span. An empty value is
  // treated below as lying after any that is set.
  std::optional<Cursor> right_parent;
  std::optional<LeafIndex> first_candidate;
  std::optional<LeafIndex> right_leaf;
  {
    std::optional<LeafIndex> l = start.leaf;
    // At the end of its span the cursor has nothing to its right in that leaf, so the search for
    // the right origin begins at the next one.
    if (off >= at.rle_len()) {
      std::optional<Cursor> next = tree_.next_leaf(start.leaf);
      l = next ? std::optional<LeafIndex>(next->leaf) : std::nullopt;
    }
    if (l) {
      const FugueSpan& s = this->span(*l);
      if (s.status.future) {
        first_candidate = *l;
        // Only future spans are skipped. A deleted span is still present and can serve as the
        // right origin.
        right_leaf = next_present_leaf(*l);
      } else {
        right_leaf = *l;
      }
    }
    if (right_leaf) {
      const FugueSpan& s = this->span(*right_leaf);
      // The insert cuts this span, so both origins are neighbours inside it: for a span from
      // counter 10 and off = 2, left is 11 and right is 12. The right parent therefore needs no
      // comparison of left origins.
      const bool in_cursor_span = *right_leaf == start.leaf && off > 0;
      std::uint32_t o = in_cursor_span ? off : 0;
      right = ID(s.id.peer, wrapping_add(s.id.counter, static_cast<std::int64_t>(o)));
      if (in_cursor_span || s.element_origin_left(o) == span.origin_left) right_parent = Cursor{*right_leaf, o};
    }
  }
  span.origin_right = to_compact(right);

  Cursor insert_at = start;
  if (first_candidate) {
    PassedSpans passed(tree_, ids);
    bool scanning = false;
    // Candidates run up to the right origin's leaf, or to the end of the rope when there is none.
    // `insert_at` trails the scan and moves only past candidates that are known to come before the
    // new span.
    for (std::optional<LeafIndex> leaf = first_candidate; leaf && leaf != right_leaf;) {
      const FugueSpan& other = this->span(*leaf);
      // Kept because `leaf` advances before the candidate is judged.
      const LeafIndex cand_leaf = *leaf;
      std::optional<Cursor> next = tree_.next_leaf(*leaf);
      leaf = next ? std::optional<LeafIndex>(next->leaf) : std::nullopt;
      // A candidate with another left origin belongs to this stretch only if that origin lies in a
      // span already passed, which makes it a descendant of one. Otherwise the stretch of
      // competing spans has ended.
      if (other.origin_left != span.origin_left) {
        if (!other.origin_left) break;
        if (!passed.holds(other.origin_left->to_id())) break;
      }
      // Recorded even while the order is undecided, since later candidates may have their left
      // origin in this span.
      passed.add(cand_leaf, other);
      if (other.origin_left == span.origin_left) {
        if (other.origin_right == span.origin_right) {
          // Equal origins are ordered by ascending peer: a new span of peer 5 goes past a
          // candidate of peer 3 and stops before one of peer 7.
          if (other.id.peer > span.id.peer) break;
          scanning = false;
        } else {
          std::optional<Cursor> other_parent;
          if (other.origin_right) {
            ID r = other.origin_right->to_id();
            std::optional<LeafIndex> found = ids.get_insert(r);
            QUIB_ASSERT_MSG(found.has_value(), "internal error: no leaf holds the right origin {:?}", r);
            const FugueSpan& ps = this->span(*found);
            QUIB_ASSERT_MSG(ps.contains_id(r), "assertion `left == right` failed: the leaf of {:?} holds {:?}", r,
                            ps.id);
            std::uint32_t o = static_cast<std::uint32_t>(r.counter - ps.id.counter);
            // The same test as for the new span's own right parent, so that the two sides can be
            // compared. For a right origin at counter 12 in a span starting at 10, `o` is 2.
            if (ps.element_origin_left(o) == span.origin_left) other_parent = Cursor{*found, o};
          }
          CursorOrder order;
          if (other_parent && right_parent) {
            order = tree_.compare_cursors(*other_parent, *right_parent);
          } else if (!other_parent && !right_parent) {
            order = CursorOrder::kEqual;
          } else {
            // Exactly one side has a right parent here, and the side without one counts as
            // greater.
            order = other_parent ? CursorOrder::kLess : CursorOrder::kGreater;
          }
          if (order == CursorOrder::kLess) {
            // The candidate's right parent lies before ours, so its place is not settled yet. The
            // scan goes on while `insert_at` stays put. A later candidate that ends this state
            // moves the insertion point past all of them; if none does, the new span goes in front
            // of them.
            scanning = true;
          } else if (order == CursorOrder::kEqual) {
            if (other.id.peer > span.id.peer) break;
            scanning = false;
          } else {
            scanning = false;
          }
        }
      }
      // A descendant leaves `scanning` as it was, so it is passed or held back together with the
      // sibling it follows.
      if (!scanning) insert_at = Cursor{cand_leaf, other.rle_len()};
    }
  }

  // The tree may merge the span into a neighbour, so a copy is kept to report exactly what was
  // inserted.
  FugueSpan inserted = span;
  quib::InsertResult r = tree_.insert_at_cursor(insert_at, std::move(span));
  // The new elements are visible; the next insert may start after them if
  // they end their leaf, whether it holds them alone or merged them in.
  const FugueSpan& holder = this->span(r.cursor.leaf);
  // Inserting counters 20 to 22 into a leaf that then holds 15 to 22 gives 23 for both ends, so
  // the shortcut is valid. If the leaf continues past the new elements the ends differ and the
  // next insert searches from the root. The sums are 64-bit so that counters near the maximum do
  // not overflow.
  const std::int64_t holder_end = static_cast<std::int64_t>(holder.id.counter) + holder.rle_len();
  const std::int64_t inserted_end = static_cast<std::int64_t>(inserted.id.counter) + inserted.rle_len();
  if (holder.id.peer == inserted.id.peer && holder_end == inserted_end && holder.is_activated()) {
    typing_ = Typing{r.cursor.leaf, pos + inserted.rle_len()};
  }
  return InsertResult{r.cursor.leaf, std::move(inserted), r.split_leaf};
}

std::optional<LeafIndex> CrdtRope::next_present_leaf(LeafIndex leaf) const {
  // Up from the leaf to the first ancestor with a later child holding a
  // present span, then down that child to its first present leaf.
  NodeIndex node = NodeIndex::leaf(leaf);
  const Tree::LeafNode* l = tree_.get_leaf(leaf);
  QUIB_ASSERT_MSG(l != nullptr, "internal error: the rope has no leaf {:?}", leaf);
  Index parent = l->parent;
  while (true) {
    const auto* p = tree_.get_internal(parent);
    QUIB_ASSERT_MSG(p != nullptr, "internal error: a rope node's parent is stale");
    std::size_t slot = 0;
    while (slot < p->children.size() && !(p->children[slot].index == node)) ++slot;
    QUIB_ASSERT_MSG(slot < p->children.size(), "internal error: a rope node is not among its parent's children");
    for (std::size_t i = slot + 1; i < p->children.size(); ++i) {
      // The cached count lets a whole subtree of future spans be skipped without visiting it. The
      // visible length would not do here, because it is also 0 for deleted spans, which must be
      // found.
      if (p->children[i].cache.present_len <= 0) continue;
      NodeIndex down = p->children[i].index;
      while (down.is_internal()) {
        const auto* n = tree_.get_internal(down.index);
        QUIB_ASSERT_MSG(n != nullptr, "internal error: a rope node's child is stale");
        std::optional<NodeIndex> pick;
        for (const auto& child : n->children) {
          if (child.cache.present_len > 0) {
            pick = child.index;
            break;
          }
        }
        QUIB_ASSERT_MSG(pick.has_value(), "a rope subtree that counts present spans holds one");
        down = *pick;
      }
      return down.unwrap_leaf_index();
    }
    // The root has been reached with no present span to the right.
    if (!p->parent) return std::nullopt;
    node = NodeIndex::internal(parent);
    parent = *p->parent;
  }
}

void CrdtRope::del(ID start_id, std::uint32_t pos, std::uint32_t len, bool reversed, std::vector<IdSpan>& deleted,
                   std::vector<LeafIndex>& new_leaves) {
  typing_.reset();
  if (len == 0) return;
  if (!reversed || len == 1) {
    del_range(start_id, pos, len, deleted, new_leaves);
    return;
  }
  // Working backwards keeps the lower positions valid as elements disappear. With pos = 4, len = 3
  // and ids from 20, position 6 is deleted as 22, then 5 as 21, then 4 as 20.
  for (std::uint32_t k = len; k-- > 0;) {
    ID target(start_id.peer, saturating_add(start_id.counter, k));
    del_range(target, pos + k, 1, deleted, new_leaves);
  }
}

void CrdtRope::del_range(ID start_id, std::uint32_t pos, std::uint32_t len, std::vector<IdSpan>& deleted,
                         std::vector<LeafIndex>& new_leaves) {
  // The range starts on its first visible element and ends just after its last, so hidden spans at
  // either edge stay outside. Both cursors are found before any status changes.
  StartFinder sf{pos};
  std::optional<QueryResult> start = tree_.query(sf);
  EndFinder ef{static_cast<std::int64_t>(pos) + len};
  std::optional<QueryResult> end = tree_.query(ef);
  QUIB_ASSERT_MSG(start && end, "internal error: the rope query for {}..{} found nothing", pos, pos + len);
  ID target = start_id;
  auto made = tree_.update_range(start->cursor, end->cursor, [&](FugueSpan& s) -> std::optional<CrdtRopeCache> {
    // Hidden spans inside the range are not part of this delete and use up no ids.
    if (!s.is_activated()) return std::nullopt;
    deleted.push_back(s.id_span());
    std::int32_t n = static_cast<std::int32_t>(s.rle_len());
    s.status.delete_times = 1;
    if (!s.real_id) s.real_id = compact_id(target);
    // Advances for every deleted span, including those that already have a real id, so ids stay
    // aligned with positions. With ids from 20 and visible spans of 2 and 3 elements, the second
    // span corresponds to 22.
    target.counter = saturating_add(target.counter, n);
    // Only the visible length drops. Deleted elements remain present, so `present_len` must not
    // change.
    return CrdtRopeCache{-n, 0};
  });
  for (LeafIndex leaf : made) new_leaves.push_back(leaf);
}

std::vector<LeafIndex> CrdtRope::apply_updates(std::vector<SpanStatusUpdate>& updates, bool as_diff_target) {
  typing_.reset();
  struct Change {
    std::int16_t delete_times;
    FutureChange future;
  };
  std::vector<BatchUpdate<Change>> batch;
  batch.reserve(updates.size());
  for (const SpanStatusUpdate& u : updates) {
    // Every update is turned into offsets within its leaf before the batch runs, because applying
    // it may cut these spans.
    const FugueSpan& s = span(u.leaf);
    std::int64_t low = u.id_span.counter.min();
    std::int64_t n = u.id_span.content_len();
    std::int64_t len = s.rle_len();
    // Clips the update to the span. For a span of 5 elements from counter 10, an update of 4
    // elements from counter 8 gives the offsets 0..2, which are counters 10 and 11.
    std::int64_t from = std::clamp<std::int64_t>(low - s.id.counter, 0, len);
    std::int64_t to = std::clamp<std::int64_t>(low - s.id.counter + n, 0, len);
    if (from >= to) continue;
    batch.push_back(BatchUpdate<Change>{u.leaf, static_cast<std::uint64_t>(from), static_cast<std::uint64_t>(to),
                                        Change{u.delete_times_change, u.future_change}});
  }
  return tree_.batch_update(std::move(batch), [as_diff_target](FugueSpan& s, const Change& c) {
    Status* target = &s.status;
    if (as_diff_target) {
      // The first change to a span starts from its real status, and later ones build on the diff
      // status. Copying again would lose the earlier changes.
      if (!s.diff_status) s.diff_status = s.status;
      target = &*s.diff_status;
    }
    if (c.future == FutureChange::kSet) target->future = true;
    if (c.future == FutureChange::kClear) target->future = false;
    // Changes add up instead of overwriting the count, so +2 followed by -1 leaves one delete more
    // than before.
    target->delete_times = static_cast<std::int16_t>(target->delete_times + c.delete_times);
  });
}

void CrdtRope::clear_diff_marks() {
  typing_.reset();
  // The cached counts of changed spans are reset along with the marks. Real statuses are
  // untouched, so visible positions stay as they were.
  tree_.reset_changed_marks([](CrdtRopeCache& c) -> std::int32_t& { return c.changed_num; },
                            [](FugueSpan& s) { s.diff_status.reset(); });
}

void CrdtRope::adopt_diff_marks() {
  // Adopting can show or hide elements, which would make a remembered visible position wrong.
  typing_.reset();
  tree_.update_marked([](const CrdtRopeCache& c) { return c.changed_num; },
                      [](FugueSpan& s) {
                        QUIB_ASSERT_MSG(s.diff_status.has_value(), "a span counted as changed carries a diff status");
                        s.status = *s.diff_status;
                        s.diff_status.reset();
                      });
}

}  // namespace quib
