// The `log` command. Appends a work-log entry to a task.
#pragma once

#include <filesystem>
#include <string_view>

#include "src/cmd/command.h"
#include "src/cmd/context.h"
#include "src/error.h"

namespace kiv {

Result<> run_log(const CommandContext& ctx, std::string_view reference,
                 std::string_view message);

namespace cmd {

// The parsed arguments of `log` (a command record, see src/cmd/command.h).
struct Log {
  static constexpr std::string_view kName = "log";
  static constexpr ReadPlan kReadPlan = {.tasks = StateRead::kFewTasks};
  std::string id{};
  std::string message{};
  bool operator==(const Log&) const = default;

  static cli::CommandSpec spec();
  static Log read(cli::Fields& fields);
  Result<> run(const CommandContext& ctx) const;
};

}  // namespace cmd

}  // namespace kiv
