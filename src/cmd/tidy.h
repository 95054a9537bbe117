// The `tidy` command. Folds the project's delta files into its base snapshot.
#pragma once

#include <filesystem>

#include "src/cmd/context.h"
#include "src/error.h"

namespace kiv {

// Opens the current project for writing and compacts its delta files,
// with the notes "compacting deltas into snapshot..." and "removed {n}
// delta file(s)" on standard error; standard output stays empty.
Result<> run_tidy(const CommandContext& ctx);

}  // namespace kiv
