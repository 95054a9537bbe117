#pragma once

#include <algorithm>
#include <cstddef>
#include <numeric>
#include <vector>

#include "engine/common/parallel.h"

namespace kiv {

// Sorts `items` stably by `less`, moving each item about once and in
// place: the order is worked out on indices, which suits items that are
// costly to move (tasks with their strings and lists), and no second vector
// of items is made. Sorted input is left as it is.
namespace sort_detail {

// Moves items[order[i]] to position i for every i; order is left as the
// identity.
template <typename T>
void apply_order(std::vector<T>& items, std::vector<std::size_t>& order) {
  // Each cycle of the permutation is walked once, with its first item held
  // aside; a position whose item is in place is marked as its own index.
  for (std::size_t start = 0; start < items.size(); ++start) {
    if (order[start] == start) continue;
    T held = std::move(items[start]);
    std::size_t at = start;
    while (order[at] != start) {
      const std::size_t from = order[at];
      items[at] = std::move(items[from]);
      order[at] = at;
      at = from;
    }
    items[at] = std::move(held);
    order[at] = at;
  }
}

}  // namespace sort_detail

template <typename T, typename Less>
void stable_sort_by(std::vector<T>& items, Less less) {
  if (items.size() < 2 || std::is_sorted(items.begin(), items.end(), less)) return;
  // order[i] is the index of the item that belongs at position i.
  std::vector<std::size_t> order(items.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return less(items[a], items[b]); });
  sort_detail::apply_order(items, order);
}

// Sorts `items` by `less`, a strict total order (no two items equal), a
// run per loop thread (engine/common/parallel.h) merged in turn: a sort of
// tens of thousands of keys is a millisecond or more on one thread.
template <typename T, typename Less>
void parallel_sort(std::vector<T>& items, Less less) {
  constexpr std::size_t kPerThread = 2048;
  const std::size_t n = items.size();
  const unsigned runs = quib::loop_threads(n, kPerThread);
  auto bound = [&](std::size_t r) { return static_cast<std::ptrdiff_t>(n * r / runs); };
  quib::parallel_ranges(runs, 1, [&](std::size_t first, std::size_t last) {
    for (std::size_t r = first; r < last; ++r) std::sort(items.begin() + bound(r), items.begin() + bound(r + 1), less);
  });
  for (std::size_t width = 1; width < runs; width *= 2) {
    for (std::size_t r = 0; r + width < runs; r += 2 * width) {
      std::inplace_merge(items.begin() + bound(r), items.begin() + bound(r + width),
                         items.begin() + bound(std::min<std::size_t>(r + 2 * width, runs)), less);
    }
  }
}

}  // namespace kiv
