// Element kinds for the B-tree tests.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/btree/btree.h"
#include "engine/btree/btree_check.h"
#include "engine/common/debug.h"

namespace quib::btree_test {

// A run of `len` units carrying one tag. Two runs merge when their tags are
// equal and not negative; a negative tag never merges.
struct Span {
  std::uint64_t len = 0;
  std::int64_t tag = 0;
  friend bool operator==(const Span&, const Span&) = default;
};

inline void debug_fmt(DebugOut& out, const Span& s) {
  DebugStruct(out, "Span").field("len", s.len).field("tag", s.tag).finish();
}

struct SpanKind {
  using Elem = Span;
  using Cache = std::uint64_t;
  static std::uint64_t rle_len(const Span& s) { return s.len; }
  static Cache element_cache(const Span& s) { return s.len; }
  static bool can_merge(const Span& a, const Span& b) { return a.tag >= 0 && a.tag == b.tag; }
  static void merge_right(Span& a, Span&& b) { a.len += b.len; }
  static void merge_left(Span& a, Span&& b) { a.len += b.len; }
  static Span split_at(Span& s, std::uint64_t at) {
    Span right{s.len - at, s.tag};
    s.len = at;
    return right;
  }
};

using SpanTree = BTree<SpanKind>;

// Spans that take an insert of the same tag anywhere inside themselves.
struct AbsorbKind : SpanKind {
  static bool try_insert(Span& e, std::uint64_t, Span& n) {
    if (e.tag != n.tag || e.tag < 0) return false;
    e.len += n.len;
    return true;
  }
};

// A cache of two signed 32-bit fields, summed with wrap-around.
struct MarkCache {
  std::int32_t len = 0;
  std::int32_t changed_num = 0;
  friend bool operator==(const MarkCache&, const MarkCache&) = default;
  MarkCache& operator+=(const MarkCache& o) {
    len = wrapping_add(len, o.len);
    changed_num = wrapping_add(changed_num, o.changed_num);
    return *this;
  }
  MarkCache operator-(const MarkCache& o) const {
    return MarkCache{wrapping_sub(len, o.len), wrapping_sub(changed_num, o.changed_num)};
  }
};

inline void debug_fmt(DebugOut& out, const MarkCache& c) {
  DebugStruct(out, "Cache").field("len", c.len).field("changed_num", c.changed_num).finish();
}

struct Marked {
  std::uint64_t len = 0;
  std::int32_t weight = 1;  // the cache counts len * weight
  bool marked = false;
  friend bool operator==(const Marked&, const Marked&) = default;
};

struct MarkKind {
  using Elem = Marked;
  using Cache = MarkCache;
  static std::uint64_t rle_len(const Marked& m) { return m.len; }
  static Cache element_cache(const Marked& m) {
    return MarkCache{wrapping_mul(static_cast<std::int32_t>(m.len), m.weight), m.marked ? 1 : 0};
  }
  static std::int32_t cache_len(const MarkCache& c) { return c.len; }
  static Marked split_at(Marked& m, std::uint64_t at) {
    Marked right{m.len - at, m.weight, m.marked};
    m.len = at;
    return right;
  }

 private:
  static std::int32_t wrapping_mul(std::int32_t a, std::int32_t b) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) * static_cast<std::uint32_t>(b));
  }
};

// A cache with no difference form: the smallest and largest key under a
// subtree and the count of keys.
struct RangeCache {
  std::optional<std::pair<int, int>> range;
  std::uint64_t len = 0;
  friend bool operator==(const RangeCache&, const RangeCache&) = default;
};

struct Key {
  int key = 0;
};

struct KeyKind {
  using Elem = Key;
  using Cache = RangeCache;
  static constexpr bool kCacheHasDiff = false;
  static std::uint64_t rle_len(const Key&) { return 1; }
  static Cache element_cache(const Key& k) { return RangeCache{std::pair{k.key, k.key}, 1}; }
  static Cache sum_caches(std::span<const Child<KeyKind>> children) {
    RangeCache out;
    if (children.empty()) return out;
    out.range = std::pair{children.front().cache.range->first, children.back().cache.range->second};
    for (const auto& c : children) out.len += c.cache.len;
    return out;
  }
  static std::uint64_t cache_len(const RangeCache& c) { return c.len; }
};

// The elements in order, copied out.
template <class K>
std::vector<typename K::Elem> elems_of(const BTree<K>& tree) {
  std::vector<typename K::Elem> out;
  for (const auto& e : tree.iter()) out.push_back(e);
  return out;
}

// The lengths of the elements in order.
template <class K>
std::vector<std::uint64_t> lens_of(const BTree<K>& tree) {
  std::vector<std::uint64_t> out;
  for (const auto& e : tree.iter()) out.push_back(K::rle_len(e));
  return out;
}

// The child counts of the root's children (or of the root, for one level).
template <class K>
std::vector<std::size_t> child_counts(const BTree<K>& tree, Index node) {
  std::vector<std::size_t> out;
  for (const auto& c : tree.get_internal(node)->children) {
    out.push_back(c.index.is_leaf() ? 0 : tree.get_internal(c.index.index)->children.size());
  }
  return out;
}

}  // namespace quib::btree_test

namespace quib::btree_test {

// n spans of length `len` that never merge (distinct negative tags).
inline std::vector<Span> distinct_spans(std::size_t n, std::uint64_t len = 1, std::int64_t first_tag = -1) {
  std::vector<Span> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(Span{len, first_tag - static_cast<std::int64_t>(i)});
  return out;
}

// The root's children, as node indices.
template <class K>
std::vector<NodeIndex> root_children(const BTree<K>& tree) {
  std::vector<NodeIndex> out;
  for (const auto& c : tree.get_internal(tree.root().unwrap_internal())->children) out.push_back(c.index);
  return out;
}

// A two-level tree whose root holds two nodes of `a` and `b` leaves (a <= 10,
// b <= 11), each leaf a span of length 1. Built in bulk, topped up by a push,
// then cut down at the front by a drain (which rebalances nothing there).
inline SpanTree two_nodes(std::size_t a, std::size_t b) {
  SpanTree tree = SpanTree::from_elems(distinct_spans(10 + std::min<std::size_t>(b, 10)));
  if (b == 11) tree.push(Span{1, -1000});
  if (a < 10) {
    auto drained = tree.drain(tree.query_len(0), tree.query_len(10 - a));
  }
  return tree;
}

}  // namespace quib::btree_test
