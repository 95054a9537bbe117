// The `ready` command. Lists the open tasks that no open task blocks.
#pragma once

#include <filesystem>

#include "src/cmd/command.h"
#include "src/cmd/context.h"
#include "src/error.h"

namespace kiv {

// Opens the current project and prints, in the order of `list`, the tasks
// that are not deleted, whose status is open (not in progress) and none of
// whose blockers is open (an existing task neither closed nor deleted): the
// table ID, PRIORITY, EFFORT, TITLE, or with `ctx.json` the array of task
// objects. The tasks are loaded once for all blocker lookups.
Result<> run_ready(const CommandContext& ctx);

namespace cmd {

// The parsed arguments of `ready` (a command record, see src/cmd/command.h).
struct Ready {
  static constexpr std::string_view kName = "ready";
  bool operator==(const Ready&) const = default;

  static cli::CommandSpec spec();
  static Ready read(cli::Fields& fields);
  Result<> run(const CommandContext& ctx) const;
};

}  // namespace cmd

}  // namespace kiv
