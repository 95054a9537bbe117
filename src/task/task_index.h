// The tasks of a project, loaded once, looked up by id.
//
// A command that follows references between tasks (blockers, parents,
// subtrees) loads the tasks once with `load_tasks` and looks them up here,
// instead of loading the document again for every reference.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "src/db/task.h"
#include "src/db/tasks.h"
#include "src/task/id_table.h"

namespace kiv {

class TaskIndex {
 public:
  // Indexes `tasks`, which it borrows: they must stay alive and unmoved while
  // the index is used. Of two tasks with one id the first wins.
  explicit TaskIndex(std::span<const Task> tasks);

  // The task whose id equals `id` byte for byte, or null.
  const Task* find(std::string_view id) const;

  // Splits `blocker_ids`, in order, into the open ones (the task is indexed,
  // not closed and not deleted) and the resolved ones (missing, closed or
  // deleted). To see deleted blockers as resolved rather than missing, index
  // the tasks loaded with deleted ones included; the result is the same.
  BlockerPartition partition_blockers(std::span<const std::string> blocker_ids) const;

  // Whether partition_blockers(blocker_ids) would find an open one; copies
  // nothing.
  bool any_open(std::span<const std::string> blocker_ids) const;

 private:
  std::span<const Task> tasks_;
  IdTable ids_;
};

}  // namespace kiv
