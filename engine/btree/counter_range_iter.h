// CounterRangeIter: the elements of a range walk clipped to a range of
// counters, for trees whose elements each cover a run of consecutive
// counters (an element of rle_len n covers n counters, the elements in
// order covering consecutive runs).
//
// The iterator is given the counter at which the walk's first leaf begins;
// every element covers [position, position + rle_len), and an item is the
// part of that inside [start, end). The walk ends at the first element whose
// part is empty, or with the range walk. Each item carries the owner value
// the iterator was made with, so that a map can hand out where its entries
// point.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "engine/btree/btree.h"

namespace quib {

template <BTreeElementKind K, class Owner>
class CounterRangeIter {
 public:
  using Elem = typename K::Elem;

  struct Item {
    Owner owner;
    // The clipped counter range [start, end).
    std::int32_t start = 0;
    std::int32_t end = 0;
    const Elem* elem = nullptr;
  };

  // `walk` starts at the leaf that begins at counter `position`.
  CounterRangeIter(Owner owner, typename BTree<K>::RangeWalk walk, std::int32_t position, std::int32_t start,
                   std::int32_t end)
      : owner_(owner), walk_(std::move(walk)), position_(position), start_(start), end_(end) {}

  // The next non-empty clip, or none for good.
  std::optional<Item> next() {
    Item item;
    if (!step(&item)) return std::nullopt;
    return item;
  }

  // Takes n steps without building items; the number of steps left untaken
  // when the walk ended first (0 when all were taken).
  std::size_t advance_by(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      if (!step(nullptr)) return n - i;
    }
    return 0;
  }

  std::optional<Item> nth(std::size_t n) {
    if (advance_by(n) != 0) return std::nullopt;
    return next();
  }

 private:
  bool step(Item* out) {
    if (done_) return false;
    std::optional<typename BTree<K>::RangeElement> e = walk_.next();
    if (!e) {
      done_ = true;
      return false;
    }
    // Counters are 32-bit; the sums are taken wider so that no length can
    // overflow them.
    const std::int64_t from = position_;
    const std::int64_t to = from + static_cast<std::int64_t>(ElemOps<K>::rle_len(*e->elem));
    const std::int64_t lo = std::min(std::max(from, std::int64_t{start_}), std::int64_t{end_});
    const std::int64_t hi = std::min(std::max(to, std::int64_t{start_}), std::int64_t{end_});
    position_ = to;
    if (lo == hi) {
      done_ = true;
      return false;
    }
    if (out) *out = Item{owner_, static_cast<std::int32_t>(lo), static_cast<std::int32_t>(hi), e->elem};
    return true;
  }

  Owner owner_;
  typename BTree<K>::RangeWalk walk_;
  std::int64_t position_;
  std::int32_t start_;
  std::int32_t end_;
  bool done_ = false;
};

}  // namespace quib
