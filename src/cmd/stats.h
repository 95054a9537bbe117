// The `stats` command. Prints task statistics as JSON.
#pragma once

#include <filesystem>

#include "src/cmd/command.h"
#include "src/cmd/context.h"
#include "src/error.h"

namespace kiv {

// Opens the current project and prints, whatever --json says, one JSON
// object counting the tasks that are not deleted: "closed", "in_progress",
// "open" and "total".
Result<> run_stats(const CommandContext& ctx);

namespace cmd {

// The parsed arguments of `stats` (a command record, see src/cmd/command.h).
struct Stats {
  static constexpr std::string_view kName = "stats";
  bool operator==(const Stats&) const = default;

  static cli::CommandSpec spec();
  static Stats read(cli::Fields& fields);
  Result<> run(const CommandContext& ctx) const;
};

}  // namespace cmd

}  // namespace kiv
