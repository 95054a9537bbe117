/*
 * Looks tasks up by id through a table of positions into a borrowed span, and sorts blocker ids
 * into open and resolved by that lookup.
 */
#include "src/task/task_index.h"

#include <algorithm>

namespace kiv {
namespace {

// Null counts as not open, so an id that find doesn't know ends up among the resolved.
bool open(const Task* task) { return task != nullptr && task->status != TaskStatus::Closed && !task->is_deleted(); }

}  // namespace

TaskIndex::TaskIndex(std::span<const Task> tasks) : tasks_(tasks), ids_(tasks.size()) {
  // Every task is added, in span order, because find uses the table's positions to index tasks_.
  for (const Task& task : tasks) ids_.add(task.id);
}

const Task* TaskIndex::find(std::string_view id) const {
  auto at = ids_.find(id);
  return at ? &tasks_[*at] : nullptr;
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
