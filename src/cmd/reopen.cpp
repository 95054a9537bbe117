/*
 * Reopens tasks by passing the references to `run_status_change` with `reopen_task` as the edit
 * and "open" and "reopened" as its words. Opening the project, looping and reporting are left to
 * that shared function.
 */
#include "src/cmd/reopen.h"

#include "src/cmd/status_change.h"
#include "src/db/edits.h"

namespace kiv {

Result<> run_reopen(const CommandContext& ctx,
                    std::span<const std::string> references) {
  return run_status_change(ctx, references, {reopen_task, "open", "reopened"});
}

}  // namespace kiv

namespace kiv::cmd {

cli::CommandSpec Reopen::spec() {
  return cli::command(kName, "", "Reopen task(s)",
                      {cli::positional_list("ids", "IDS", "Task IDs")});
}

Reopen Reopen::read(cli::Fields& f) { return Reopen{f.list("ids")}; }

Result<> Reopen::run(const CommandContext& ctx) const { return run_reopen(ctx, ids); }

}  // namespace kiv::cmd
