/*
 * Leaves the closing of tasks to the shared run_status_change: this code supplies only the edit to
 * apply, close_task, with two words, and passes on the id list that Done::read collected.
 */
#include "src/cmd/done.h"

#include "src/cmd/status_change.h"
#include "src/db/edits.h"

namespace kiv {

Result<> run_done(const CommandContext& ctx, std::span<const std::string> references) {
  return run_status_change(ctx, references, {close_task, "closed", "closed"});
}

}  // namespace kiv

namespace kiv::cmd {

cli::CommandSpec Done::spec() {
  return cli::command(kName, "close", "Mark task(s) as closed",
                      {cli::positional_list("ids", "IDS", "Task IDs")});
}

Done Done::read(cli::Fields& f) { return Done{f.list("ids")}; }

Result<> Done::run(const CommandContext& ctx) const { return run_done(ctx, ids); }

}  // namespace kiv::cmd
