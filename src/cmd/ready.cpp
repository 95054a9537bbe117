#include "src/cmd/ready.h"

#include <string>
#include <vector>

#include "src/cmd/list.h"
#include "src/cmd/print.h"
#include "src/db/project.h"
#include "src/db/tasks.h"
#include "src/table.h"
#include "src/task_index.h"
#include "src/task_json.h"

namespace kiv {

Result<> run_ready(const std::filesystem::path& current_dir, bool json) {
  auto project = open_current_project(current_dir);
  if (!project) return std::unexpected(std::move(project.error()));
  // Deleted tasks are loaded too: they resolve the blockers that name them.
  auto all = load_tasks(*project, true, json ? TaskParts::all() : TaskParts{false, true, false});
  if (!all) return std::unexpected(std::move(all.error()));
  std::vector<std::size_t> ready_at;
  {
    const TaskIndex index(*all);
    for (std::size_t i = 0; i < all->size(); ++i) {
      const Task& task = (*all)[i];
      if (task.is_deleted() || task.status != TaskStatus::Open) continue;
      if (index.partition_blockers(task.blockers).open.empty()) ready_at.push_back(i);
    }
  }
  std::vector<Task> ready;
  ready.reserve(ready_at.size());
  for (std::size_t i : ready_at) ready.push_back(std::move((*all)[i]));
  sort_for_listing(ready);

  if (json) {
    std::string out;
    tasks_json_array(ready, out);
    print_line(out);
    return {};
  }
  const bool colour = table_colour();
  Table table(colour);
  table.set_header({"ID", "PRIORITY", "EFFORT", "TITLE"});
  for (const Task& task : ready) {
    table.add_row({task_id_cell(task.id, colour), priority_cell(task.priority, colour),
                   effort_cell(task.effort, colour), TableCell::plain(task.title)});
  }
  if (!table.empty()) print_line(table.render());
  return {};
}

}  // namespace kiv
