// The `project` command. Manages projects: init, bind, unbind, delete and list.
#pragma once

#include "src/cli/cli.h"
#include "src/cmd/context.h"
#include "src/error.h"

namespace kiv {

// Looks up the current directory (for every subcommand), runs the storage
// operation of the subcommand and reports it: a note on standard error for
// init, unbind and delete, a "bound {dir} -> {name}" line on standard
// output for bind, the names one per line for list; with `ctx.json` one JSON
// document on standard output and nothing on standard error. A storage
// error is returned unchanged and nothing is printed.
Result<> run_project(const CommandContext& ctx, const ProjectCommand& command);

}  // namespace kiv
