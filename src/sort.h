#pragma once

#include <algorithm>
#include <vector>

namespace kiv {

// Sorts `items` stably by `less`, moving each item once: the order is
// worked out on pointers, which suits items that are costly to move (tasks
// with their strings and lists). Sorted input is left as it is.
template <typename T, typename Less>
void stable_sort_by(std::vector<T>& items, Less less) {
  if (items.size() < 2 || std::is_sorted(items.begin(), items.end(), less)) return;
  std::vector<T*> order;
  order.reserve(items.size());
  for (T& item : items) order.push_back(&item);
  std::stable_sort(order.begin(), order.end(), [&](const T* a, const T* b) { return less(*a, *b); });
  std::vector<T> sorted;
  sorted.reserve(items.size());
  for (T* item : order) sorted.push_back(std::move(*item));
  items = std::move(sorted);
}

}  // namespace kiv
