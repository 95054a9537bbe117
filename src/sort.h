#pragma once

#include <algorithm>
#include <vector>

namespace kiv {

// Sorts `items` stably by `less`, moving each item about once: the order is
// worked out on indices and then applied in place, cycle by cycle, which
// suits items that are costly to move (tasks with their strings and lists).
// Sorted input is left as it is.
template <typename T, typename Less>
void stable_sort_by(std::vector<T>& items, Less less) {
  if (items.size() < 2 || std::is_sorted(items.begin(), items.end(), less)) return;
  std::vector<std::size_t> order(items.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return less(items[a], items[b]); });
  // Position i takes the item at order[i]; each cycle of the permutation is
  // walked once, and a done position gets order[i] == i.
  for (std::size_t start = 0; start < order.size(); ++start) {
    if (order[start] == start) continue;
    T held = std::move(items[start]);
    std::size_t at = start;
    while (order[at] != start) {
      std::size_t from = order[at];
      items[at] = std::move(items[from]);
      order[at] = at;
      at = from;
    }
    items[at] = std::move(held);
    order[at] = at;
  }
}

}  // namespace kiv
