/*
 * Counts the project's tasks by status in one pass over the loaded list and prints the counts as
 * one JSON object. `Stats::run` only forwards to `run_stats`, which does not look at `ctx.json`,
 * so the output is the same with or without that flag.
 */
#include "src/cmd/stats.h"

#include <nlohmann/json.hpp>

#include "src/cmd/print.h"
#include "src/db/project.h"
#include "src/db/tasks.h"
#include "src/json/json.h"
#include "src/keep_until_exit.h"

namespace kiv {

Result<> run_stats(const CommandContext& ctx) {
  auto project = open_current_project_to_read(ctx.dir, ctx.project, ctx.read);
  KIV_RETURN_IF_ERROR(project);
  // The count needs nothing but each task's status, so every optional part is switched off. Code
  // added below must not read labels, blockers, logs or texts without turning the matching part on
  // here.
  auto tasks = load_tasks(*project, false,
                          TaskParts{.labels = false, .blockers = false, .logs = false, .texts = false, .description = false});
  KIV_RETURN_IF_ERROR(tasks);

  std::uint64_t open = 0, in_progress = 0, closed = 0;
  for (const Task& task : *tasks) {
    // Each status has its own case and there is no default, so a compiler that warns about
    // unhandled enumerators points here when a status is added. The three counters add up to the
    // total as long as every status is counted.
    switch (task.status) {
      case TaskStatus::Open: ++open; break;
      case TaskStatus::InProgress: ++in_progress; break;
      case TaskStatus::Closed: ++closed; break;
    }
  }
  // The library's default object type sorts its keys, so the output order is closed, in_progress,
  // open, total, whatever the order here. Two open, one started and two closed tasks give 2, 1, 2
  // and 5 under "open", "in_progress", "closed" and "total".
  nlohmann::json counts = {{"total", static_cast<std::uint64_t>(tasks->size())},
                           {"open", open},
                           {"in_progress", in_progress},
                           {"closed", closed}};
  print_line(ctx.out, json_text(counts));
  // Both objects are moved from here, so the counts have to be taken and printed first.
  keep_until_exit(std::move(*project), std::move(*tasks));
  return {};
}

}  // namespace kiv

namespace kiv::cmd {

cli::CommandSpec Stats::spec() {
  return cli::command(kName, "", "Show task statistics (always JSON)");
}

Stats Stats::read(cli::Fields&) { return Stats{}; }

Result<> Stats::run(const CommandContext& ctx) const { return run_stats(ctx); }

}  // namespace kiv::cmd
