// The element interface of BTree: what an element kind supplies, and the
// defaults the tree uses for what it leaves out.
//
// An element kind is a struct of types and static functions (see btree.h for
// an example). Required:
//   using Elem = ...;                                // one leaf's element
//   using Cache = ...;                               // aggregate of a subtree
//   static std::uint64_t rle_len(const Elem&);       // length in cursor units
//   static Cache element_cache(const Elem&);
// Optional, with their defaults:
//   using CacheDiff = ...;                           // default: Cache
//   static Cache sum_caches(std::span<const Child<K>>);
//       default: Cache{} plus every child's cache (wrapping for integers,
//       operator+= for other types)
//   static CacheDiff cache_diff(const Cache& new_cache, const Cache& old_cache);
//       default: new - old (wrapping for integers, operator- otherwise)
//   static void apply_cache_diff(Cache&, const CacheDiff&);   default: +=
//   static void merge_cache_diff(CacheDiff&, const CacheDiff&); default: +=
//   static constexpr bool kCacheHasDiff = false;
//       for caches with no difference form (ranges): every refresh then
//       recomputes the ancestors, and the CacheDiff functions are not used
//   static bool can_merge(const Elem& a, const Elem& b); default: false
//       true when b placed right after a can become part of a
//   static void merge_right(Elem& a, Elem&& b);      a becomes a then b
//   static void merge_left(Elem& a, Elem&& b);       a becomes b then a
//       (both only called after can_merge held for the pair in that order)
//   static bool try_insert(Elem& e, std::uint64_t offset, Elem& new_elem);
//       true when e took new_elem in at offset; false leaves new_elem as it
//       was. Default: false.
//   static Elem split_at(Elem& e, std::uint64_t offset);
//       e keeps [0, offset), the result is [offset, rle_len). Only called
//       with 0 < offset < rle_len. Kinds whose elements have length 1 need
//       not define it.
// Integer caches of signed 32-bit fields wrap on overflow: struct caches
// should add and subtract their fields with wrapping_add / wrapping_sub.
#pragma once

#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <type_traits>
#include <utility>

#include "engine/btree/node_index.h"
#include "engine/common/assert.h"
#include "engine/common/debug.h"

namespace quib {

// Two's-complement wrapping arithmetic on any integer width, computed in the
// unsigned type of that width so that no overflow is undefined.
template <std::integral T>
constexpr T wrapping_add(T a, T b) {
  using U = std::make_unsigned_t<T>;
  return static_cast<T>(static_cast<U>(static_cast<U>(a) + static_cast<U>(b)));
}
template <std::integral T>
constexpr T wrapping_sub(T a, T b) {
  using U = std::make_unsigned_t<T>;
  return static_cast<T>(static_cast<U>(static_cast<U>(a) - static_cast<U>(b)));
}

// One entry of an internal node's children: the child node and the cached
// aggregate of its whole subtree.
template <class K>
struct Child {
  NodeIndex index;
  typename K::Cache cache{};
};

template <class K>
void debug_fmt(DebugOut& out, const Child<K>& child) {
  DebugStruct(out, "Child").field("index", child.index).field("cache", child.cache).finish();
}

template <class K>
concept BTreeElementKind = requires(const typename K::Elem& e) {
  typename K::Elem;
  typename K::Cache;
  { K::rle_len(e) } -> std::convertible_to<std::uint64_t>;
  { K::element_cache(e) } -> std::convertible_to<typename K::Cache>;
};

namespace btree_detail {

template <class K>
struct DiffType {
  using type = typename K::Cache;
};
template <class K>
  requires requires { typename K::CacheDiff; }
struct DiffType<K> {
  using type = typename K::CacheDiff;
};

}  // namespace btree_detail

// The element interface as the tree calls it: each operation forwards to the
// kind's own function when it has one, else applies the default above.
template <BTreeElementKind K>
struct ElemOps {
  using Elem = typename K::Elem;
  using Cache = typename K::Cache;
  using CacheDiff = typename btree_detail::DiffType<K>::type;

  static constexpr bool kCacheHasDiff = [] {
    if constexpr (requires { K::kCacheHasDiff; }) {
      return static_cast<bool>(K::kCacheHasDiff);
    } else {
      return true;
    }
  }();

  static std::uint64_t rle_len(const Elem& e) { return static_cast<std::uint64_t>(K::rle_len(e)); }
  static Cache element_cache(const Elem& e) { return K::element_cache(e); }

  static void add_cache(Cache& into, const Cache& c) {
    if constexpr (std::integral<Cache>) {
      into = wrapping_add(into, c);
    } else {
      into += c;
    }
  }

  static Cache sum_caches(std::span<const Child<K>> children) {
    if constexpr (requires { K::sum_caches(children); }) {
      return K::sum_caches(children);
    } else {
      Cache sum{};
      for (const Child<K>& child : children) add_cache(sum, child.cache);
      return sum;
    }
  }

  static CacheDiff cache_diff(const Cache& new_cache, const Cache& old_cache) {
    if constexpr (requires { K::cache_diff(new_cache, old_cache); }) {
      return K::cache_diff(new_cache, old_cache);
    } else if constexpr (std::integral<Cache>) {
      return wrapping_sub(new_cache, old_cache);
    } else {
      return new_cache - old_cache;
    }
  }

  static void apply_cache_diff(Cache& cache, const CacheDiff& diff) {
    if constexpr (requires { K::apply_cache_diff(cache, diff); }) {
      K::apply_cache_diff(cache, diff);
    } else if constexpr (std::integral<Cache> && std::same_as<Cache, CacheDiff>) {
      cache = wrapping_add(cache, diff);
    } else {
      cache += diff;
    }
  }

  static void merge_cache_diff(CacheDiff& into, const CacheDiff& diff) {
    if constexpr (requires { K::merge_cache_diff(into, diff); }) {
      K::merge_cache_diff(into, diff);
    } else if constexpr (std::integral<CacheDiff>) {
      into = wrapping_add(into, diff);
    } else {
      into += diff;
    }
  }

  // The difference a new element adds to its ancestors.
  static CacheDiff diff_of_new(const Cache& new_cache) {
    if constexpr (requires { K::diff_of_new(new_cache); }) {
      return K::diff_of_new(new_cache);
    } else {
      return cache_diff(new_cache, Cache{});
    }
  }

  static bool can_merge(const Elem& a, const Elem& b) {
    if constexpr (requires { K::can_merge(a, b); }) {
      return K::can_merge(a, b);
    } else {
      return false;
    }
  }
  static void merge_right(Elem& a, Elem&& b) {
    if constexpr (requires { K::merge_right(a, std::move(b)); }) {
      K::merge_right(a, std::move(b));
    } else {
      QUIB_PANIC("internal error: merge_right on an element kind that never merges");
    }
  }
  static void merge_left(Elem& a, Elem&& b) {
    if constexpr (requires { K::merge_left(a, std::move(b)); }) {
      K::merge_left(a, std::move(b));
    } else {
      QUIB_PANIC("internal error: merge_left on an element kind that never merges");
    }
  }
  // can_merge, then the absorption at a's end.
  static bool try_merge(Elem& a, Elem& b) {
    if (!can_merge(a, b)) return false;
    merge_right(a, std::move(b));
    return true;
  }
  static bool try_insert(Elem& e, std::uint64_t offset, Elem& new_elem) {
    if constexpr (requires { K::try_insert(e, offset, new_elem); }) {
      return K::try_insert(e, offset, new_elem);
    } else {
      return false;
    }
  }
  static Elem split_at(Elem& e, std::uint64_t offset) {
    if constexpr (requires { K::split_at(e, offset); }) {
      return K::split_at(e, offset);
    } else {
      QUIB_PANIC("internal error: split_at on an element kind whose elements are never cut (offset {})", offset);
    }
  }

  // The element's diagnostic text, or a placeholder when it has none.
  static std::string debug_text(const Elem& e) {
    if constexpr (DebugFormattable<Elem>) {
      return debug_string(e);
    } else {
      return "<element>";
    }
  }
};

}  // namespace quib
