#include "src/cmd/export.h"

#include <cstdio>
#include <string>

#include "src/db/export_json.h"
#include "src/db/project.h"
#include "src/db/tasks.h"
#include "src/json.h"

namespace kiv {

Result<> run_export(const std::filesystem::path& current_dir) {
  auto project = open_current_project(current_dir);
  if (!project) return std::unexpected(std::move(project.error()));
  auto tasks = load_tasks(*project, true);
  if (!tasks) return std::unexpected(std::move(tasks.error()));
  std::string line;
  for (const Task& task : *tasks) {
    line.clear();
    write_json(task_to_export_json(task), line);
    line += '\n';
    if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size()) {
      return fail("failed to write to standard output");
    }
  }
  if (std::fflush(stdout) != 0) return fail("failed to write to standard output");
  return {};
}

}  // namespace kiv
