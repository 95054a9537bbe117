// The `update` command. Changes the given fields of a task.
#pragma once

#include <filesystem>
#include <string_view>

#include "src/cmd/task_args.h"
#include "src/cmd/context.h"
#include "src/error.h"

namespace kiv {

Result<> run_update(const CommandContext& ctx, std::string_view reference,
                    const UpdateArgs& args);

}  // namespace kiv
