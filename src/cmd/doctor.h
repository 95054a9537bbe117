// The `doctor` command. Diagnoses the project's task graph and, with fix,
// applies the repairs that lose no task, all in one delta file.
#pragma once

#include <filesystem>

#include "src/cmd/context.h"
#include "src/error.h"

namespace kiv {

// The text report goes to standard error, the JSON report (with `ctx.json`) to
// standard output. Findings are no failure. With `fix` the project is opened
// for writing (its write lock held for the run).
Result<> run_doctor(const CommandContext& ctx, bool fix);

}  // namespace kiv
