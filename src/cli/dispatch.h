// The dispatcher: applies the global options of a parsed command line and
// runs the selected command's record.
#pragma once

#include "src/cli/cli.h"
#include "src/error.h"

namespace kiv {

// Runs the command of `cli` and returns its result unchanged. The command
// gets one CommandContext: the project named by --project, else by
// KIV_PROJECT (read here and nowhere else), the --json flag, standard output
// as its sink, and, for every command but `skill`, the current directory;
// failing to read it returns the system's error text.
Result<> dispatch(const Cli& cli);

}  // namespace kiv
