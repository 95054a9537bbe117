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
  auto project = open_current_project_to_read(ctx.dir, ctx.project, ctx.read);
  KIV_RETURN_IF_ERROR(project);
  // Deleted tasks are loaded too: they resolve the blockers that name them.
  // The table shows no type and no update time; the creation time orders it.
  auto all = load_tasks(*project, true,
                        ctx.json ? TaskParts::all()
                                 : TaskParts{.labels = false, .logs = false, .description = false, .type_and_updated_at = false});
  KIV_RETURN_IF_ERROR(all);
  // The ready tasks are listed through pointers into `all`, so that none
  // is moved.
  std::vector<const Task*> ready;
  {
    const TaskIndex index(*all);
    for (const Task& task : *all) {
      if (task.is_deleted() || task.status != TaskStatus::Open) continue;
      if (!index.any_open(task.blockers)) ready.push_back(&task);
    }
  }
  ready = in_listing_order(std::move(ready));

  ChunkedOutput out(ctx.out);
  if (ctx.json) {
    write_tasks_json_array_in_order(ready, TaskJsonForm::kFull, out);
    out.text() += '\n';
  } else {
    constexpr TaskColumn kColumns[] = {TaskColumn::kId, TaskColumn::kPriority, TaskColumn::kEffort,
                                       TaskColumn::kTitle};
    write_task_table_in_order(ready, kColumns, true, table_colour(), out);
  }
  out.flush();
  keep_until_exit(std::move(*project), std::move(*all));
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
