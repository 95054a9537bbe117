// Small builders for task lists used by the model tests.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "src/db/task.h"

namespace kiv::testing {

// A valid 26-character ULID text whose last digits are `n`.
inline std::string tid(int n) { return fmt::format("01J{:023d}", n); }

struct TaskSpec {
  std::string id;
  Priority priority = Priority::Medium;
  Effort effort = Effort::Medium;
  TaskStatus status = TaskStatus::Open;
  std::vector<std::string> blockers = {};
  std::optional<std::string> parent = std::nullopt;
  bool deleted = false;
};

inline Task make_task(TaskSpec spec) {
  Task t;
  t.id = std::move(spec.id);
  t.title = "task " + t.id;
  t.task_type = "task";
  t.priority = spec.priority;
  t.effort = spec.effort;
  t.status = spec.status;
  t.parent = std::move(spec.parent);
  t.blockers = std::move(spec.blockers);
  t.created_at = t.updated_at = "2026-01-01T00:00:00Z";
  if (spec.deleted) t.deleted_at = "2026-01-02T00:00:00Z";
  return t;
}

}  // namespace kiv::testing
