// The `show` command. Prints one task, deleted tasks included.
#pragma once

#include <filesystem>
#include <string_view>

#include "src/error.h"

namespace kiv {

Result<> run_show(const std::filesystem::path& current_dir, std::string_view reference, bool json);

}  // namespace kiv
