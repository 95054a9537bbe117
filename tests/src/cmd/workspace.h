// A temporary HOME with one project "demo" bound to it, whose tasks a test
// writes directly through the storage, so that ids and times are fixed.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/db/edits.h"
#include "src/db/project.h"
#include "tests/src/main/run_kiv.h"

namespace kiv::testing {

inline ImportTask task_record(std::string id, std::string title, std::string priority,
                              std::string status, std::string effort, std::string created_at) {
  ImportTask task;
  task.id = std::move(id);
  task.title = std::move(title);
  task.priority = std::move(priority);
  task.status = std::move(status);
  task.effort = std::move(effort);
  task.updated_at = created_at;
  task.created_at = std::move(created_at);
  return task;
}

class Workspace : public KivProcess {
 public:
  Workspace() {
    Outcome init = run({"project", "init", "demo"});
    EXPECT_EQ(init.status, 0) << init.err;
  }

  std::filesystem::path root() const { return std::filesystem::path(home()) / ".local/share/kiv"; }

  // Writes each record as one delta file of "demo".
  void write(const std::vector<ImportTask>& tasks) {
    auto project = open_project_for_write(root(), "demo");
    ASSERT_TRUE(project) << project.error().message();
    for (const auto& task : tasks) {
      auto written = import_tasks(*project, task);
      ASSERT_TRUE(written) << written.error().message();
    }
  }
};

}  // namespace kiv::testing
