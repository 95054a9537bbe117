// The `import` command. Reads tasks from a JSON Lines file ("-" for standard input).
#pragma once

#include <filesystem>
#include <string_view>

#include "src/error.h"

namespace kiv {

Result<> run_import(const std::filesystem::path& current_dir, std::string_view file);

}  // namespace kiv
