// The `dep` command. Adds, removes and shows dependencies between tasks.
#pragma once

#include <filesystem>

#include "src/cli/cli.h"
#include "src/error.h"

namespace kiv {

Result<> run_dep(const std::filesystem::path& current_dir, const DepCommand& command, bool json);

}  // namespace kiv
