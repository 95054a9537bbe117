// The `log` command. Appends a work-log entry to a task.
#pragma once

#include <filesystem>
#include <string_view>

#include "src/cmd/context.h"
#include "src/error.h"

namespace kiv {

Result<> run_log(const CommandContext& ctx, std::string_view reference,
                 std::string_view message);

}  // namespace kiv
