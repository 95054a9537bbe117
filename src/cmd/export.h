// The `export` command. Writes every task as one JSON object per line.
#pragma once

#include <filesystem>

#include "src/error.h"

namespace kiv {

Result<> run_export(const std::filesystem::path& current_dir);

}  // namespace kiv
