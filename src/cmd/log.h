// The `log` command. Appends a work-log entry to a task.
#pragma once

#include <filesystem>
#include <string_view>

#include "src/error.h"

namespace kiv {

Result<> run_log(const std::filesystem::path& current_dir, std::string_view reference,
                 std::string_view message, bool json);

}  // namespace kiv
