// The `create` command. Creates a task, through an editor when no title is given.
#pragma once

#include <filesystem>

#include "src/cmd/task_args.h"
#include "src/cmd/context.h"
#include "src/error.h"

namespace kiv {

Result<> run_create(const CommandContext& ctx, const CreateArgs& args);

}  // namespace kiv
