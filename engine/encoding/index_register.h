// A table of distinct values that binary encoders store once and refer to by
// index. Indexes count from 0 in order of first registration and never
// change; equal values (by content, not by handle) share one index.
//
// One register per value type: peers (PeerID), keys (InternalString), tree
// positions (FractionalIndex, or raw byte strings) and container ids.
// Handles such as InternalString and FractionalIndex are kept as further
// handles of the same shared data, not as copies of their bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/common/fractional_index.h"
#include "engine/common/id.h"

namespace quib {

// The hash a register uses for its value type; any hash that agrees with the
// type's equality gives the same tables.
template <typename T>
struct RegisterHash : std::hash<T> {};

template <>
struct RegisterHash<std::uint64_t> {
  std::size_t operator()(std::uint64_t v) const noexcept { return hash_mix(v); }
};

template <>
struct RegisterHash<std::vector<std::uint8_t>> {
  std::size_t operator()(const std::vector<std::uint8_t>& v) const noexcept {
    return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(v.data()), v.size()));
  }
};

template <>
struct RegisterHash<FractionalIndex> {
  std::size_t operator()(const FractionalIndex& f) const noexcept {
    auto b = f.bytes();
    return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  }
};

template <typename T, typename Hash = RegisterHash<T>, typename Eq = std::equal_to<T>>
class IndexRegister {
 public:
  IndexRegister() = default;

  // The index of a value equal to `value`, registering it when new.
  std::size_t register_value(const T& value) {
    if (!items_.empty()) {
      if (auto it = index_of_.find(value); it != index_of_.end()) return it->second;
    }
    std::size_t index = items_.size();
    items_.push_back(value);
    index_of_.emplace(value, index);
    return index;
  }

  // The index of a registered value, without registering.
  std::optional<std::size_t> index_of(const T& value) const {
    if (auto it = index_of_.find(value); it != index_of_.end()) return it->second;
    return std::nullopt;
  }

  // The values in index order.
  const std::vector<T>& items() const { return items_; }
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }

  // Hands over the values in index order; the register is spent.
  std::vector<T> take_items() && {
    index_of_.clear();
    return std::move(items_);
  }

 private:
  std::vector<T> items_;
  std::unordered_map<T, std::size_t, Hash, Eq> index_of_;
};

}  // namespace quib
