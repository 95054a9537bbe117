#include "src/cmd/export.h"

#include <cstdio>
#include <string>

#include "src/output/chunked_output.h"
#include "src/db/project.h"
#include "src/db/tasks.h"
#include "src/keep_until_exit.h"
#include "src/task/task_json.h"

namespace kiv {

Result<> run_export(const CommandContext& ctx) {
  // The tasks' state is all that is written out.
  auto project = open_current_project_to_read(ctx.dir, ctx.project, ctx.read);
  KIV_RETURN_IF_ERROR(project);
  auto tasks = load_tasks(*project, true);
  KIV_RETURN_IF_ERROR(tasks);
  // A failed write ends the listing; the exit decides, as for every
  // command, whether the reader went away (status 0) or the write failed.
  ChunkedOutput out(ctx.out);
  write_tasks_json_lines(*tasks, TaskJsonForm::kExport, out);
  if (!std::ferror(ctx.out)) out.flush();
  keep_until_exit(std::move(*project), std::move(*tasks));
  return {};
}

}  // namespace kiv

namespace kiv::cmd {

cli::CommandSpec Export::spec() {
  return cli::command(kName, "", "Export tasks to JSONL (one JSON object per line)");
}

Export Export::read(cli::Fields&) { return Export{}; }

Result<> Export::run(const CommandContext& ctx) const { return run_export(ctx); }

}  // namespace kiv::cmd
