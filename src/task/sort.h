#pragma once

#include <algorithm>
#include <cstddef>
#include <numeric>
#include <vector>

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

}  // namespace kiv
