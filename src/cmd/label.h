// The `label` command. Adds, removes and lists labels.
#pragma once

#include <filesystem>

#include "src/cli/cli.h"
#include "src/cmd/context.h"
#include "src/error.h"

namespace kiv {

Result<> run_label(const CommandContext& ctx, const LabelCommand& command);

}  // namespace kiv
