#include "src/task/task_index.h"

#include <algorithm>
#include <numeric>

namespace kiv {
namespace {

bool open(const Task* task) { return task != nullptr && task->status != TaskStatus::Closed && !task->is_deleted(); }

}  // namespace

TaskIndex::TaskIndex(std::span<const Task> tasks) : tasks_(tasks) {
  auto out_of_order = std::adjacent_find(tasks.begin(), tasks.end(),
                                         [](const Task& a, const Task& b) { return b.id < a.id; });
  if (out_of_order == tasks.end()) return;
  by_id_.resize(tasks.size());
  std::iota(by_id_.begin(), by_id_.end(), 0u);
  std::stable_sort(by_id_.begin(), by_id_.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return tasks[a].id < tasks[b].id; });
}

const Task* TaskIndex::find(std::string_view id) const {
  std::size_t low = 0, high = tasks_.size();
  auto at = [&](std::size_t i) -> const Task& { return tasks_[by_id_.empty() ? i : by_id_[i]]; };
  while (low < high) {
    const std::size_t mid = low + (high - low) / 2;
    if (std::string_view(at(mid).id) < id) low = mid + 1;
    else high = mid;
  }
  return low < tasks_.size() && at(low).id == id ? &at(low) : nullptr;
}

BlockerPartition TaskIndex::partition_blockers(std::span<const std::string> blocker_ids) const {
  BlockerPartition partition;
  for (const auto& id : blocker_ids) (open(find(id)) ? partition.open : partition.resolved).push_back(id);
  return partition;
}

bool TaskIndex::any_open(std::span<const std::string> blocker_ids) const {
  return std::any_of(blocker_ids.begin(), blocker_ids.end(), [&](const std::string& id) { return open(find(id)); });
}

}  // namespace kiv
