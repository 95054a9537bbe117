// DeltaItem: one item of a delta over a sequence (see delta_rope.h).
//
// Read against an old sequence from its start:
//   Retain { len, attr }           keep the next `len` old items and apply
//                                  `attr` to them;
//   Replace { value, attr, del }   insert the items of `value` (possibly
//                                  none), carrying `attr`, then remove the
//                                  next `del` old items.
// A delete removes old items only: items the same delta inserted are never
// counted by `del`.
//
// Two lengths of an item:
//   data length   Retain: len; Replace: the value's length. What the item
//                 contributes to the new sequence.
//   delta length  (rle_len) Retain: len; Replace: value length + del.
// An item is empty when its delta length is 0.
//
// An offset inside an item counts delta length: a Replace's value items
// first, then its deleted old items.
//
// The item is generic over its value V and its attribute A, which take part
// through the traits below, specialised next to each instance.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>
#include <variant>

#include "engine/common/assert.h"
#include "engine/common/debug.h"

namespace quib {

// What a delta value supplies. Specialise with:
//   static std::uint64_t len(const V&);
//   static bool can_merge(const V& v, const V& next);  // next can be joined onto v
//   static void merge(V& v, const V& next);            // requires can_merge
//   static V split(V& v, std::uint64_t at);            // v keeps [0, at); requires at <= len
//   static bool try_insert(V& v, std::uint64_t at, const V& other);
//                                                      // false: nothing changed
//   static V make_default();                           // the empty value
template <class V>
struct DeltaValueTraits;

// What a delta attribute supplies (besides default construction and ==).
// Specialise with:
//   static bool is_noop(const A& later);        // composing it changes nothing
//   static void compose(A& a, const A& later);  // a, then later
template <class A>
struct DeltaAttrTraits;

// The attribute of deltas that carry none.
struct DeltaNoAttr {
  friend bool operator==(const DeltaNoAttr&, const DeltaNoAttr&) = default;
};
inline void debug_fmt(DebugOut& out, const DeltaNoAttr&) { out.write("()"); }

template <>
struct DeltaAttrTraits<DeltaNoAttr> {
  static bool is_noop(const DeltaNoAttr&) { return true; }
  static void compose(DeltaNoAttr&, const DeltaNoAttr&) {}
};

template <class V, class A>
class DeltaItem {
 public:
  using Value = V;
  using Attr = A;
  using VT = DeltaValueTraits<V>;
  using AT = DeltaAttrTraits<A>;

  struct Retain {
    std::uint64_t len = 0;
    A attr;
    friend bool operator==(const Retain&, const Retain&) = default;
  };
  struct Replace {
    V value;
    A attr;
    std::uint64_t del = 0;
    friend bool operator==(const Replace&, const Replace&) = default;
  };
  using Variant = std::variant<Retain, Replace>;

  // At most two items that an in-place rewrite places after the item, in
  // order.
  struct Tail {
    std::optional<DeltaItem> first;
    std::optional<DeltaItem> second;
  };

  DeltaItem(Retain r) : v_(std::move(r)) {}
  DeltaItem(Replace r) : v_(std::move(r)) {}
  static DeltaItem retain(std::uint64_t len, A attr = A()) { return Retain{len, std::move(attr)}; }
  static DeltaItem insert(V value, A attr = A()) { return Replace{std::move(value), std::move(attr), 0}; }
  static DeltaItem replace(V value, A attr, std::uint64_t del) { return Replace{std::move(value), std::move(attr), del}; }
  // Replace { default value, default attribute, del }.
  static DeltaItem delete_(std::uint64_t del) { return Replace{VT::make_default(), A(), del}; }

  const Variant& variant() const { return v_; }
  const Retain* as_retain() const { return std::get_if<Retain>(&v_); }
  Retain* as_retain() { return std::get_if<Retain>(&v_); }
  const Replace* as_replace() const { return std::get_if<Replace>(&v_); }
  Replace* as_replace() { return std::get_if<Replace>(&v_); }
  const A& attr() const { return std::visit([](const auto& x) -> const A& { return x.attr; }, v_); }

  std::uint64_t data_len() const {
    if (const Retain* r = as_retain()) return r->len;
    return VT::len(as_replace()->value);
  }
  // The delta length.
  std::uint64_t rle_len() const {
    if (const Retain* r = as_retain()) return r->len;
    const Replace& r = *as_replace();
    return VT::len(r.value) + r.del;
  }
  bool empty() const { return rle_len() == 0; }

  // Two Retains with equal attributes, or two Replaces with equal attributes
  // whose values join (the deletes are not compared).
  bool can_merge(const DeltaItem& next) const {
    if (const Retain* a = as_retain()) {
      const Retain* b = next.as_retain();
      return b && a->attr == b->attr;
    }
    const Replace* a = as_replace();
    const Replace* b = next.as_replace();
    return b && a->attr == b->attr && VT::can_merge(a->value, b->value);
  }

  // Requires: can_merge(next) (a Retain and a Replace stop the process).
  void merge(const DeltaItem& next) {
    if (Retain* a = as_retain()) {
      const Retain* b = next.as_retain();
      QUIB_ASSERT_MSG(b, "internal error: merging a Replace into a Retain");
      a->len += b->len;
      return;
    }
    Replace* a = as_replace();
    const Replace* b = next.as_replace();
    QUIB_ASSERT_MSG(b, "internal error: merging a Retain into a Replace");
    VT::merge(a->value, b->value);
    a->del += b->del;
  }

  // Keeps the part before delta offset `pos` and returns the rest. A split
  // inside a Replace's value moves all its deletes to the right part; a
  // split in its deletes divides them. Requires: pos <= rle_len().
  DeltaItem split(std::uint64_t pos) {
    QUIB_ASSERT_MSG(pos <= rle_len(), "internal error: split of a delta item of {} at {}", rle_len(), pos);
    if (Retain* r = as_retain()) {
      DeltaItem right = Retain{r->len - pos, r->attr};
      r->len = pos;
      return right;
    }
    Replace& r = *as_replace();
    std::uint64_t value_len = VT::len(r.value);
    if (pos < value_len) {
      DeltaItem right = Replace{VT::split(r.value, pos), r.attr, r.del};
      r.del = 0;
      return right;
    }
    DeltaItem right = Replace{VT::make_default(), A(), r.del - (pos - value_len)};
    r.del = pos - value_len;
    return right;
  }

  // Takes `other` in at delta offset `pos` when the two can be one item:
  // two Retains with equal attributes add their lengths; two Replaces with
  // empty values add their deletes whatever the attributes; two Replaces
  // with equal attributes whose values take the insertion add their deletes
  // (an offset inside the deletes inserts after the value, which reads the
  // same). Returns false, with nothing changed, otherwise.
  bool try_insert(std::uint64_t pos, const DeltaItem& other) {
    if (Retain* a = as_retain()) {
      const Retain* b = other.as_retain();
      if (!b || !(a->attr == b->attr)) return false;
      a->len += b->len;
      return true;
    }
    Replace* a = as_replace();
    const Replace* b = other.as_replace();
    if (!b) return false;
    std::uint64_t value_len = VT::len(a->value);
    if (value_len == 0 && VT::len(b->value) == 0) {
      a->del += b->del;
      return true;
    }
    if (!(a->attr == b->attr) || !VT::try_insert(a->value, std::min(pos, value_len), b->value)) return false;
    a->del += b->del;
    return true;
  }

  // Composes `later` onto this item's attribute.
  void compose_attr(const A& later) {
    std::visit([&](auto& x) { AT::compose(x.attr, later); }, v_);
  }

  // Replaces the part [start, end) of this item (delta offsets, 0 <= start
  // <= end <= rle_len()) by Replace { value, attr, del }, keeping the parts
  // before and after and merging neighbours that can merge. Returns the
  // items to place right after this one; this item may be left empty (the
  // tree then drops it).
  Tail replace_range(std::uint64_t start, std::uint64_t end, const V& value, const A& attr, std::uint64_t del) {
    const std::uint64_t full = rle_len();
    QUIB_ASSERT_MSG(start <= end && end <= full, "internal error: replacing {}..{} of a delta item of {}", start, end,
                    full);
    DeltaItem fresh = Replace{value, attr, del};
    Tail tail;
    if (start == 0 && end == full) {
      *this = std::move(fresh);
    } else if (start == 0) {
      DeltaItem right = split(end);
      *this = std::move(fresh);
      if (can_merge(right)) {
        merge(right);
      } else {
        tail.first = std::move(right);
      }
    } else if (end < full) {
      DeltaItem right = split(end);
      split(start);
      if (fresh.can_merge(right)) {
        fresh.merge(right);
        if (can_merge(fresh)) {
          merge(fresh);
        } else {
          tail.first = std::move(fresh);
        }
      } else if (can_merge(fresh)) {
        merge(fresh);
        tail.first = std::move(right);
      } else {
        tail.first = std::move(fresh);
        tail.second = std::move(right);
      }
    } else {
      split(start);
      if (can_merge(fresh)) {
        merge(fresh);
      } else {
        tail.first = std::move(fresh);
      }
    }
    return tail;
  }

  friend bool operator==(const DeltaItem&, const DeltaItem&) = default;

 private:
  Variant v_;
};

// Retain { len: 3, attr: .. } or Replace { value: .., attr: .., delete: 2 }
template <class V, class A>
void debug_fmt(DebugOut& out, const DeltaItem<V, A>& item) {
  if (const auto* r = item.as_retain()) {
    DebugStruct(out, "Retain").field("len", r->len).field("attr", r->attr).finish();
  } else {
    const auto* p = item.as_replace();
    DebugStruct(out, "Replace").field("value", p->value).field("attr", p->attr).field("delete", p->del).finish();
  }
}

}  // namespace quib
