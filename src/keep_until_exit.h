// kiv runs one command per process. A command that read a whole project
// hands what it read here once it has printed it: the memory goes back to
// the system with the process, at once, instead of the allocator walking
// tens of thousands of blocks to free them one by one.
#pragma once

#include <memory>
#include <utility>
#include <vector>

namespace kiv {

namespace detail {
// Never destroyed; what it holds stays reachable, so leak checkers pass it.
inline std::vector<std::shared_ptr<void>>& kept_until_exit() {
  static auto* kept = new std::vector<std::shared_ptr<void>>();
  return *kept;
}
}  // namespace detail

template <typename... T>
void keep_until_exit(T&&... values) {
  (detail::kept_until_exit().push_back(std::make_shared<std::decay_t<T>>(std::forward<T>(values))), ...);
}

}  // namespace kiv
