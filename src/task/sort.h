#pragma once

#include <algorithm>
#include <cstddef>
#include <numeric>
#include <optional>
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

// stable_sort_by with `less` comparing keys that `key_of(item)` makes once
// per item, for orders whose comparison would read deep into both items
// at every step.
// The indices of `items` in the stable order of `less` over the keys that
// `key_of(item)` makes once per item, for orders whose comparison would
// read deep into both items at every step; none when `items` is in that
// order already.
template <typename T, typename KeyOf, typename Less>
std::optional<std::vector<std::size_t>> stable_order_by_key(const std::vector<T>& items, KeyOf key_of, Less less) {
  if (items.size() < 2) return std::nullopt;
  using Key = decltype(key_of(items.front()));
  std::vector<Key> keys;
  keys.reserve(items.size());
  for (const T& item : items) keys.push_back(key_of(item));
  if (std::is_sorted(keys.begin(), keys.end(), less)) return std::nullopt;
  std::vector<std::size_t> order(items.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return less(keys[a], keys[b]); });
  return order;
}

// stable_sort_by with the keys of stable_order_by_key.
template <typename T, typename KeyOf, typename Less>
void stable_sort_by_key(std::vector<T>& items, KeyOf key_of, Less less) {
  std::optional<std::vector<std::size_t>> order = stable_order_by_key(items, key_of, less);
  if (order) sort_detail::apply_order(items, *order);
}

}  // namespace kiv
