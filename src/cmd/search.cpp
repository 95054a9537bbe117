/*
 * Finds tasks by a plain substring test on lower-cased text. `run_search` lowers the query once,
 * loads the tasks that are not deleted, filters them in place and streams the rest as JSON or a
 * table.
 */
#include "src/cmd/search.h"

#include "src/output/chunked_output.h"
#include "src/db/project.h"
#include "src/db/tasks.h"
#include "src/keep_until_exit.h"
#include "src/output/table.h"
#include "src/task/task_json.h"
#include "src/text/case_mapping.h"

namespace kiv {

void retain_search_matches(std::vector<Task>& tasks, std::string_view lowered_query) {
  // The predicate answers whether to remove a task. A title hit returns early and spares lowering
  // the description. The query "FIX", lowered to "fix", keeps a task titled "Prefix".
  std::erase_if(tasks, [&](const Task& task) {
    if (lowercase_unicode(task.title).find(lowered_query) != std::string::npos) return false;
    return lowercase_unicode(task.description).find(lowered_query) == std::string::npos;
  });
}

Result<> run_search(const CommandContext& ctx, std::string_view query) {
  auto project = open_current_project_to_read(ctx.dir, ctx.project, ctx.read);
  KIV_RETURN_IF_ERROR(project);
  const std::string lowered = lowercase_unicode(query);
  // The filter reads titles and descriptions, so whatever parts are chosen here must include both.
  auto tasks = load_tasks(*project, false, ctx.json ? TaskParts::all() : TaskParts::fields_only());
  KIV_RETURN_IF_ERROR(tasks);
  retain_search_matches(*tasks, lowered);

  ChunkedOutput out(ctx.out);
  if (ctx.json) {
    write_tasks_json_array(*tasks, TaskJsonForm::kFull, out);
    out.text() += '\n';
  } else {
    constexpr TaskColumn kColumns[] = {TaskColumn::kId, TaskColumn::kTitle};
    write_task_table(*tasks, kColumns, false, table_colour(), out);
  }
  // Flushed before the tasks are moved away below.
  out.flush();
  keep_until_exit(std::move(*project), std::move(*tasks));
  return {};
}

}  // namespace kiv

namespace kiv::cmd {

cli::CommandSpec Search::spec() {
  return cli::command(kName, "", "Search tasks by title or description",
                      {cli::positional("query", "QUERY", "Search query")});
}

Search Search::read(cli::Fields& f) { return Search{f.text("query")}; }

Result<> Search::run(const CommandContext& ctx) const { return run_search(ctx, query); }

}  // namespace kiv::cmd
