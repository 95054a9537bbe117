#include "src/task/task_index.h"

namespace kiv {

TaskIndex::TaskIndex(std::span<const Task> tasks) {
  by_id_.reserve(tasks.size());
  for (const Task& task : tasks) by_id_.emplace(task.id, &task);
}

const Task* TaskIndex::find(std::string_view id) const {
  auto it = by_id_.find(id);
  return it == by_id_.end() ? nullptr : it->second;
}

BlockerPartition TaskIndex::partition_blockers(std::span<const std::string> blocker_ids) const {
  BlockerPartition partition;
  for (const auto& id : blocker_ids) {
    const Task* blocker = find(id);
    bool open = blocker != nullptr && blocker->status != TaskStatus::Closed && !blocker->is_deleted();
    (open ? partition.open : partition.resolved).push_back(id);
  }
  return partition;
}

}  // namespace kiv
