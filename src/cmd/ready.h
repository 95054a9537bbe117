// The `ready` command. Lists the open tasks that no open task blocks.
#pragma once

#include <filesystem>

#include "src/error.h"

namespace kiv {

Result<> run_ready(const std::filesystem::path& current_dir, bool json);

}  // namespace kiv
