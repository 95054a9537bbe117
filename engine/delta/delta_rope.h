// DeltaRope: the engine's delta over a sequence: an ordered run of items
// (delta_item.h) that say, read from the start of an old sequence, which old
// items stay, which new items are inserted and which old items are removed.
// Text and list events, the raw rich-text diffs and the composition of
// successive diffs all travel in this form.
//
// The items live in a BTree whose node cache is DeltaLen { data_len,
// delta_len }, so that a position is found, a range rewritten and an item
// appended in logarithmic time. The rope's length is its data_len (the
// length of the new sequence up to the end of its last item); positions
// given to a rope are positions in that new sequence. Old items past the end
// of the last item stay unchanged (an implicit trailing retain).
//
// Appending keeps a rope short by joining compatible neighbours:
//   - an insert joins a preceding Replace when the values join and the
//     attributes are equal, even when that Replace already deletes;
//   - a delete joins any preceding Replace;
//   - two Retains join when their attributes are equal.
// An append of length 0 changes nothing.
//
// DeltaRopeBuilder is the plain list form: it appends in order and turns into
// a rope with build().
//
// Instances: TextDelta and ListDelta (engine/delta/), RichtextRawDelta
// (engine/container/richtext/richtext_raw_delta.h).
//
// Ownership: a rope owns its items and their values (values may share
// buffers by reference count). Copying a rope copies its tree. Thread
// safety: none; a rope belongs to one owner.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "engine/btree/btree.h"
#include "engine/common/assert.h"
#include "engine/common/debug.h"
#include "engine/delta/delta_item.h"

namespace quib {

// The node cache of a delta rope: the sums of the items' data lengths and
// delta lengths over a subtree.
struct DeltaLen {
  std::int64_t data_len = 0;
  std::int64_t delta_len = 0;

  DeltaLen& operator+=(const DeltaLen& o) {
    data_len = wrapping_add(data_len, o.data_len);
    delta_len = wrapping_add(delta_len, o.delta_len);
    return *this;
  }
  friend DeltaLen operator-(const DeltaLen& a, const DeltaLen& b) {
    return {wrapping_sub(a.data_len, b.data_len), wrapping_sub(a.delta_len, b.delta_len)};
  }
  friend bool operator==(const DeltaLen&, const DeltaLen&) = default;
};

// Len { data_len: 4, delta_len: 6 }
inline void debug_fmt(DebugOut& out, const DeltaLen& len) {
  DebugStruct(out, "Len").field("data_len", len.data_len).field("delta_len", len.delta_len).finish();
}

// The element kind of a rope's tree.
template <class V, class A>
struct DeltaRopeKind {
  using Elem = DeltaItem<V, A>;
  using Cache = DeltaLen;

  static std::uint64_t rle_len(const Elem& e) { return e.rle_len(); }
  static Cache element_cache(const Elem& e) {
    return {static_cast<std::int64_t>(e.data_len()), static_cast<std::int64_t>(e.rle_len())};
  }
  // Queries measure positions in the new sequence.
  static std::int64_t cache_len(const Cache& c) { return c.data_len; }
  static bool can_merge(const Elem& a, const Elem& b) { return a.can_merge(b); }
  static void merge_right(Elem& a, Elem&& b) { a.merge(b); }
  static void merge_left(Elem& a, Elem&& b) {
    b.merge(a);
    a = std::move(b);
  }
  static bool try_insert(Elem& e, std::uint64_t offset, Elem& new_elem) { return e.try_insert(offset, new_elem); }
  static Elem split_at(Elem& e, std::uint64_t offset) { return e.split(offset); }
};

template <class V, class A>
class DeltaRope {
 public:
  using Item = DeltaItem<V, A>;
  using Kind = DeltaRopeKind<V, A>;
  using Tree = BTree<Kind>;
  using VT = DeltaValueTraits<V>;
  using AT = DeltaAttrTraits<A>;

  // The empty rope: no items (it changes nothing).
  DeltaRope() = default;

  // A rope of `items` appended in order by push(), each merged into the one
  // before it when DeltaItem::can_merge allows.
  static DeltaRope from_items(std::vector<Item> items) {
    DeltaRope rope;
    for (Item& item : items) rope.tree_.push(std::move(item));
    return rope;
  }

  // The length of the new sequence up to the end of the last item.
  std::uint64_t len() const { return static_cast<std::uint64_t>(tree_.total_cache().data_len); }
  // The sum of the items' delta lengths.
  std::uint64_t delta_len() const { return static_cast<std::uint64_t>(tree_.total_cache().delta_len); }
  const DeltaLen& total_cache() const { return tree_.total_cache(); }
  // Whether the rope holds no items. A rope of only retains is not empty.
  bool empty() const { return tree_.is_empty(); }
  std::size_t item_count() const { return tree_.leaf_count(); }

  // The items in order, by reference; the iteration borrows the rope, which
  // must not change while it runs.
  typename Tree::Iter iter() const { return tree_.iter(); }
  // A copy of the items in order.
  std::vector<Item> items() const {
    std::vector<Item> out;
    out.reserve(item_count());
    for (const Item& item : tree_.iter()) out.push_back(item);
    return out;
  }
  const Tree& tree() const { return tree_; }

  // ---- Appending. -------------------------------------------------------------

  // Keeps `len` more old items with `attr`; joins a last Retain with an
  // equal attribute. Nothing for 0.
  void push_retain(std::uint64_t len, A attr = A()) {
    if (len == 0) return;
    tree_.push(Item::retain(len, std::move(attr)));
  }

  // Inserts `value` with `attr`; joins a last Replace whose value joins and
  // whose attribute is equal (its delete is kept). Nothing for an empty
  // value.
  void push_insert(V value, A attr = A()) {
    if (VT::len(value) == 0) return;
    tree_.push(Item::insert(std::move(value), std::move(attr)));
  }

  // Deletes `len` more old items; a last Replace (any value, any attribute)
  // takes them. Nothing for 0.
  void push_delete(std::uint64_t len) {
    if (len == 0) return;
    if (std::optional<LeafIndex> last = tree_.last_leaf()) {
      bool absorbed = false;
      tree_.update_leaf(*last, [&](Item& item) {
        typename Item::Replace* r = item.as_replace();
        if (!r) return LeafUpdate<Item>{false, std::nullopt, std::nullopt};
        r->del += len;
        absorbed = true;
        return LeafUpdate<Item>{true, std::nullopt, std::nullopt};
      });
      if (absorbed) return;
    }
    tree_.push(Item::delete_(len));
  }

  // Appends a copy of `item`: a Retain as push_retain; an empty Replace is
  // dropped; a Replace joins the last item when its value joins with equal
  // attributes (the deletes add), else it is appended.
  void push(Item item) {
    if (typename Item::Retain* r = item.as_retain()) {
      push_retain(r->len, std::move(r->attr));
      return;
    }
    if (item.empty()) return;
    tree_.push(std::move(item));
  }

  // ---- Rewriting. -------------------------------------------------------------

  // Rewrites this rope so that applying it has the effect of applying it
  // and then `other`. `other` is read only.
  void compose(const DeltaRope& other);

  // Deletes `del` items of the new sequence at `pos` and inserts `value`
  // with `attr` there; a rope shorter than `pos` is first padded with a
  // retain. Deletes that reach past the rope's end remove old items beyond
  // it. Returns pos plus the value's length.
  std::uint64_t replace_at(std::uint64_t pos, const V& value, const A& attr, std::uint64_t del);

  // Inserts Replace { value, default attribute, 0 } at `pos` of the new
  // sequence, padding a shorter rope with a retain first.
  void insert_values(std::uint64_t pos, V value);

  // Removes `len` items of the new sequence at `pos`.
  void delete_range(std::uint64_t pos, std::uint64_t len) { replace_at(pos, VT::make_default(), A(), len); }

  // Removes trailing Retains whose attribute is the default (they change
  // nothing), stopping at the first item that is not one.
  void chop() {
    while (std::optional<LeafIndex> last = tree_.last_leaf()) {
      const Item* item = tree_.get_elem(*last);
      const typename Item::Retain* r = item->as_retain();
      if (!r || !(r->attr == A())) return;
      tree_.remove_leaf(*last);
    }
  }

  friend bool operator==(const DeltaRope& a, const DeltaRope& b) { return a.items() == b.items(); }

 private:
  // The cursor of position `pos` of the new sequence: the first item whose
  // data extends past pos (items of data length 0 are passed over), or the
  // last item when pos is at or past the end. Requires: the rope has items.
  Cursor cursor_at(std::uint64_t pos) const {
    std::optional<QueryResult> q = tree_.query_len(pos);
    QUIB_ASSERT_MSG(q.has_value(), "internal error: a lookup in a delta rope with {} items found no item",
                    tree_.leaf_count());
    return q->cursor;
  }

  // The leaf update of an in-place rewrite. The tree keeps returned items
  // of length 0 and drops every returned item when the updated one is left
  // empty, so empty items are left out here and an emptied item takes the
  // place of the first item that follows it.
  static LeafUpdate<Item> settle(Item& item, typename Item::Tail tail) {
    if (tail.second && tail.second->empty()) tail.second.reset();
    if (tail.first && tail.first->empty()) {
      tail.first = std::move(tail.second);
      tail.second.reset();
    }
    if (item.empty() && tail.first) {
      item = std::move(*tail.first);
      tail.first = std::move(tail.second);
      tail.second.reset();
    }
    return LeafUpdate<Item>{true, std::move(tail.first), std::move(tail.second)};
  }

  Tree tree_;
};

// The plain list form of a rope, built by appending in order. Each
// operation takes the builder and returns it by value, so calls chain:
//   TextDelta d = TextDeltaBuilder().retain(2).insert(..).delete_(1).build();
template <class V, class A>
class DeltaRopeBuilder {
 public:
  using Item = DeltaItem<V, A>;
  using VT = DeltaValueTraits<V>;

  // Nothing for 0 (the attribute is dropped); joins a last Retain with an
  // equal attribute.
  [[nodiscard]] DeltaRopeBuilder retain(std::uint64_t len, A attr = A()) && {
    if (len == 0) return std::move(*this);
    if (!items_.empty()) {
      if (typename Item::Retain* r = items_.back().as_retain(); r && r->attr == attr) {
        r->len += len;
        return std::move(*this);
      }
    }
    items_.push_back(Item::retain(len, std::move(attr)));
    return std::move(*this);
  }

  // Nothing for an empty value; joins a last Replace with an equal attribute
  // whose value the new one joins (its delete is not looked at).
  [[nodiscard]] DeltaRopeBuilder insert(V value, A attr = A()) && {
    if (VT::len(value) == 0) return std::move(*this);
    if (!items_.empty()) {
      if (typename Item::Replace* r = items_.back().as_replace();
          r && r->attr == attr && VT::can_merge(r->value, value)) {
        VT::merge(r->value, value);
        return std::move(*this);
      }
    }
    items_.push_back(Item::insert(std::move(value), std::move(attr)));
    return std::move(*this);
  }

  // Nothing for 0; a last Replace (any value, any attribute) takes the
  // deletes.
  [[nodiscard]] DeltaRopeBuilder delete_(std::uint64_t len) && {
    if (len == 0) return std::move(*this);
    if (!items_.empty()) {
      if (typename Item::Replace* r = items_.back().as_replace()) {
        r->del += len;
        return std::move(*this);
      }
    }
    items_.push_back(Item::delete_(len));
    return std::move(*this);
  }

  const std::vector<Item>& items() const { return items_; }

  // DeltaRope::from_items on the list.
  [[nodiscard]] DeltaRope<V, A> build() && { return DeltaRope<V, A>::from_items(std::move(items_)); }

 private:
  std::vector<Item> items_;
};

// [Retain { .. }, Replace { .. }]
template <class V, class A>
void debug_fmt(DebugOut& out, const DeltaRope<V, A>& rope) {
  DebugSeq seq(out, '[', ']');
  for (const auto& item : rope.iter()) seq.item(item);
  seq.finish();
}

// ---- Composition ------------------------------------------------------------------

template <class V, class A>
void DeltaRope<V, A>::compose(const DeltaRope& other) {
  if (empty()) {
    *this = other;
    return;
  }
  std::uint64_t index = 0;
  auto it = other.iter();
  while (const Item* item = it.next()) {
    const std::uint64_t length = len();
    if (index >= length) {
      // The rest of `other` lies past the end of this rope: it applies to
      // old items this rope keeps implicitly, and is appended as it stands.
      do {
        std::uint64_t now = len();
        if (index > now) push_retain(index - now);
        push(*item);
      } while ((item = it.next()));
      return;
    }
    if (const typename Item::Retain* r = item->as_retain()) {
      if (index + r->len > length) push_retain(index + r->len - length);
      if (r->len > 0 && !AT::is_noop(r->attr)) {
        Cursor start = cursor_at(index);
        Cursor end = cursor_at(index + r->len);
        tree_.update_range(start, end, [&](Item& x) -> std::optional<DeltaLen> {
          x.compose_attr(r->attr);
          return std::nullopt;
        });
      }
      index += r->len;
    } else {
      const typename Item::Replace& p = *item->as_replace();
      index = replace_at(index, p.value, p.attr, p.del);
    }
  }
}

template <class V, class A>
std::uint64_t DeltaRope<V, A>::replace_at(std::uint64_t pos, const V& value, const A& attr, std::uint64_t del) {
  std::uint64_t length = len();
  if (length < pos) {
    push_retain(pos - length);
    length = pos;
  }
  const std::uint64_t value_len = VT::len(value);
  // Deletes not yet taken in by the items of this rope.
  std::uint64_t left_del_len = del;
  bool placed = false;

  if (del > 0 && pos != length) {
    Cursor start = cursor_at(pos);
    // The deletion stops at the rope's end; what lies beyond is old content
    // that the rope keeps implicitly.
    Cursor end = cursor_at(std::min(length, pos + del));
    if (start.leaf == end.leaf) {
      tree_.update_leaf(start.leaf, [&](Item& item) {
        typename Item::Tail tail;
        if (typename Item::Replace* r = item.as_replace()) {
          const std::uint64_t own = VT::len(r->value);
          const std::uint64_t s = std::min(start.offset, own);
          const std::uint64_t e = std::min(end.offset, own);
          // What the deletion takes beyond this item's inserted items can
          // only be old items after the rope's end.
          if (del > e - s) r->del += del - (e - s);
          tail = item.replace_range(s, e, value, attr, 0);
        } else {
          tail = item.replace_range(start.offset, end.offset, value, attr, del);
        }
        return settle(item, std::move(tail));
      });
      placed = true;
      left_del_len = 0;
    } else {
      tree_.update_range(start, end, [&](Item& item) -> std::optional<DeltaLen> {
        const DeltaLen before = Kind::element_cache(item);
        if (const typename Item::Retain* r = item.as_retain()) {
          QUIB_ASSERT_MSG(r->len <= left_del_len, "assertion failed: *len <= *left_del_len");
          left_del_len -= r->len;
          // Its kept old items are now deleted.
          item = Item::delete_(r->len);
        } else {
          const typename Item::Replace& p = *item.as_replace();
          const std::uint64_t own = VT::len(p.value);
          if (own == 0 && left_del_len == 0) return std::nullopt;
          QUIB_ASSERT_MSG(own <= left_del_len,
                          "internal error: a deleted run of {} inserted items is longer than the {} deletes left",
                          own, left_del_len);
          left_del_len -= own;
          // Its inserted items are gone; its own deletes stay.
          item = Item::delete_(p.del);
        }
        return Kind::element_cache(item) - before;
      });
    }
  }

  if (!placed && (value_len > 0 || left_del_len > 0)) {
    Item item = value_len > 0 ? Item::replace(value, attr, left_del_len) : Item::delete_(left_del_len);
    if (empty()) {
      tree_.push(std::move(item));
    } else {
      tree_.insert_at_cursor(cursor_at(pos), std::move(item));
    }
  }
  return pos + value_len;
}

template <class V, class A>
void DeltaRope<V, A>::insert_values(std::uint64_t pos, V value) {
  const std::uint64_t length = len();
  if (length < pos) push_retain(pos - length);
  if (pos >= length || empty()) {
    tree_.push(Item::insert(std::move(value)));
    return;
  }
  tree_.insert_at_cursor(cursor_at(pos), Item::insert(std::move(value)));
}

}  // namespace quib
