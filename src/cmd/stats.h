// The `stats` command. Prints task statistics as JSON.
#pragma once

#include <filesystem>

#include "src/cmd/context.h"
#include "src/error.h"

namespace kiv {

// Opens the current project and prints, whatever --json says, one JSON
// object counting the tasks that are not deleted: "closed", "in_progress",
// "open" and "total".
Result<> run_stats(const CommandContext& ctx);

}  // namespace kiv
