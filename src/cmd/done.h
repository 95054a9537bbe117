// The `done` command. Closes tasks, one write per task, in the order given.
#pragma once

#include <filesystem>
#include <span>
#include <string>

#include "src/cmd/command.h"
#include "src/cmd/context.h"
#include "src/error.h"

namespace kiv {

Result<> run_done(const CommandContext& ctx, std::span<const std::string> references);

namespace cmd {

// The parsed arguments of `done`, alias `close` (a command record, see
// src/cmd/command.h).
struct Done {
  static constexpr std::string_view kName = "done";
  static constexpr ReadPlan kReadPlan = {.tasks = StateRead::kFewTasks};
  std::vector<std::string> ids{};
  bool operator==(const Done&) const = default;

  static cli::CommandSpec spec();
  static Done read(cli::Fields& fields);
  Result<> run(const CommandContext& ctx) const;
};

}  // namespace cmd

}  // namespace kiv
