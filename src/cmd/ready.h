// The `ready` command. Lists the open tasks that no open task blocks.
#pragma once

#include <filesystem>

#include "src/cmd/context.h"
#include "src/error.h"

namespace kiv {

// Opens the current project and prints, in the order of `list`, the tasks
// that are not deleted, whose status is open (not in progress) and none of
// whose blockers is open (an existing task neither closed nor deleted): the
// table ID, PRIORITY, EFFORT, TITLE, or with `ctx.json` the array of task
// objects. The tasks are loaded once for all blocker lookups.
Result<> run_ready(const CommandContext& ctx);

}  // namespace kiv
