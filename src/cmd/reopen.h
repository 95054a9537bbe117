// The `reopen` command. Reopens tasks, one write per task, in the order given.
#pragma once

#include <filesystem>
#include <span>
#include <string>

#include "src/cmd/command.h"
#include "src/cmd/context.h"
#include "src/error.h"

namespace kiv {

Result<> run_reopen(const CommandContext& ctx,
                    std::span<const std::string> references);

namespace cmd {

// The parsed arguments of `reopen` (a command record, see src/cmd/command.h).
struct Reopen {
  static constexpr std::string_view kName = "reopen";
  static constexpr ReadPlan kReadPlan = {.tasks = StateRead::kFewTasks};
  std::vector<std::string> ids{};
  bool operator==(const Reopen&) const = default;

  static cli::CommandSpec spec();
  static Reopen read(cli::Fields& fields);
  Result<> run(const CommandContext& ctx) const;
};

}  // namespace cmd

}  // namespace kiv
