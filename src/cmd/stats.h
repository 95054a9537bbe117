// The `stats` command. Prints task statistics as JSON.
#pragma once

#include <filesystem>

#include "src/error.h"

namespace kiv {

Result<> run_stats(const std::filesystem::path& current_dir);

}  // namespace kiv
