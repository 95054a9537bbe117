#include "src/cmd/tidy.h"

#include <fmt/format.h>

#include "src/db/compaction.h"
#include "src/db/project.h"
#include "src/output/term_style.h"

namespace kiv {

Result<> run_tidy(const CommandContext& ctx) {
  // Tidy rewrites every stored entry into the new base: a damaged one fails
  // the open, before anything is written.
  auto project = open_current_project_for_write(ctx.dir, ctx.project, ctx.read);
  KIV_RETURN_IF_ERROR(project);
  const TermStyle& style = stderr_style();
  fmt::print(stderr, "{}info:{} compacting deltas into snapshot...\n", style.blue, style.reset);
  auto removed = compact_deltas(*project);
  KIV_RETURN_IF_ERROR(removed);
  fmt::print(stderr, "{}info:{} removed {} delta file(s)\n", style.blue, style.reset, *removed);
  return {};
}

}  // namespace kiv

namespace kiv::cmd {

cli::CommandSpec Tidy::spec() {
  return cli::command(kName, "", "Compact accumulated delta files into the base snapshot");
}

Tidy Tidy::read(cli::Fields&) { return Tidy{}; }

Result<> Tidy::run(const CommandContext& ctx) const { return run_tidy(ctx); }

}  // namespace kiv::cmd
