// The dispatcher: applies the global options of a parsed command line and
// calls the selected command's entry with plain arguments.
#pragma once

#include "src/cli/cli.h"
#include "src/error.h"

namespace kiv {

// Runs the command of `cli` and returns its result unchanged. The command
// gets one CommandContext: the project named by --project, else by
// KIV_PROJECT (read here and nowhere else), the --json flag, standard output
// as its sink, and, for every command but `skill`, the current directory;
// failing to read it returns the system's error text.
// The priority and effort words of create, list and update are checked
// (priority first) before their command runs.
Result<> dispatch(const Cli& cli);

}  // namespace kiv
