// The `export` command. Writes every task, deleted ones included, as one
// compact JSON object per line on standard output, in ascending id order.
#pragma once

#include <filesystem>

#include "src/cmd/context.h"
#include "src/error.h"

namespace kiv {

// Reads only; takes no lock.
Result<> run_export(const CommandContext& ctx);

}  // namespace kiv
