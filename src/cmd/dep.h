// The `dep` command. Adds, removes and shows dependencies between tasks.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "src/cli/cli.h"
#include "src/db/task.h"
#include "src/cmd/context.h"
#include "src/error.h"

namespace kiv {

// Whether making `child` blocked by `blocker` would close a cycle in the
// blocked-by graph of `tasks` (all of them, closed and deleted ones too):
// true when `child` can be reached from `blocker`, or the two are equal.
// Walks with its own queue, so any depth is fine.
bool would_create_cycle(const std::vector<Task>& tasks, std::string_view child,
                        std::string_view blocker);

Result<> run_dep(const CommandContext& ctx, const DepCommand& command);

}  // namespace kiv
