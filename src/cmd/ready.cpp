#include "src/cmd/ready.h"

#include <string>
#include <vector>

#include "src/output/chunked_output.h"
#include "src/cmd/list.h"
#include "src/db/project.h"
#include "src/db/tasks.h"
#include "src/keep_until_exit.h"
#include "src/output/table.h"
#include "src/task/task_index.h"
#include "src/task/task_json.h"

namespace kiv {

Result<> run_ready(const CommandContext& ctx) {
  auto project = open_current_project_to_read_state(ctx.dir, ctx.project);
  KIV_RETURN_IF_ERROR(project);
  // Deleted tasks are loaded too: they resolve the blockers that name them.
  // The table shows no type and no update time; the creation time orders it.
  auto all = load_tasks(*project, true,
                        ctx.json ? TaskParts::all()
                                 : TaskParts{.labels = false, .logs = false, .description = false, .type_and_updated_at = false});
  KIV_RETURN_IF_ERROR(all);
  // The ready tasks are moved out of `all`, which is kept whole until exit:
  // gathering them inside it would free the strings of every task they
  // are moved over, and erasing the rest those of the others.
  std::vector<Task> ready;
  {
    const TaskIndex index(*all);
    std::vector<std::size_t> ready_at;
    for (std::size_t i = 0; i < all->size(); ++i) {
      const Task& task = (*all)[i];
      if (task.is_deleted() || task.status != TaskStatus::Open) continue;
      if (!index.any_open(task.blockers)) ready_at.push_back(i);
    }
    // Moving starts once the index, which borrows the tasks, is done with.
    ready.reserve(ready_at.size());
    for (std::size_t i : ready_at) ready.push_back(std::move((*all)[i]));
  }
  sort_for_listing(ready);

  ChunkedOutput out(ctx.out);
  if (ctx.json) {
    write_tasks_json_array(ready, TaskJsonForm::kFull, out);
    out.text() += '\n';
  } else {
    constexpr TaskColumn kColumns[] = {TaskColumn::kId, TaskColumn::kPriority, TaskColumn::kEffort,
                                       TaskColumn::kTitle};
    write_task_table(ready, kColumns, true, table_colour(), out);
  }
  out.flush();
  keep_until_exit(std::move(*project), std::move(*all), std::move(ready));
  return {};
}

}  // namespace kiv

namespace kiv::cmd {

cli::CommandSpec Ready::spec() {
  return cli::command(kName, "", "Show tasks with no open blockers");
}

Ready Ready::read(cli::Fields&) { return Ready{}; }

Result<> Ready::run(const CommandContext& ctx) const { return run_ready(ctx); }

}  // namespace kiv::cmd
