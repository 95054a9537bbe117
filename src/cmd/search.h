// The `search` command. Searches tasks by title or description.
#pragma once

#include <filesystem>
#include <string_view>

#include "src/error.h"

namespace kiv {

Result<> run_search(const std::filesystem::path& current_dir, std::string_view query, bool json);

}  // namespace kiv
