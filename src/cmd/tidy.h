// The `tidy` command. Folds the project's delta files into its base snapshot.
#pragma once

#include <filesystem>

#include "src/error.h"

namespace kiv {

Result<> run_tidy(const std::filesystem::path& current_dir);

}  // namespace kiv
