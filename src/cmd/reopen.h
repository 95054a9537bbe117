// The `reopen` command. Reopens tasks, one write per task, in the order given.
#pragma once

#include <filesystem>
#include <span>
#include <string>

#include "src/cmd/context.h"
#include "src/error.h"

namespace kiv {

Result<> run_reopen(const CommandContext& ctx,
                    std::span<const std::string> references);

}  // namespace kiv
