// The `update` command. Changes the given fields of a task.
#pragma once

#include <filesystem>
#include <string_view>

#include "src/cmd/command.h"
#include "src/cmd/context.h"
#include "src/cmd/task_args.h"
#include "src/error.h"

namespace kiv {

Result<> run_update(const CommandContext& ctx, std::string_view reference,
                    const UpdateArgs& args);

namespace cmd {

// `update`. The priority and effort words are checked (priority first)
// before the command runs.
struct Update {
  static constexpr std::string_view kName = "update";
  static constexpr ReadPlan kReadPlan = {.tasks = StateRead::kFewTasks};
  std::string id{};
  std::optional<std::string> status{};
  std::optional<std::string> priority{};
  std::optional<std::string> effort{};
  std::optional<std::string> title{};
  std::optional<std::string> desc{};
  bool operator==(const Update&) const = default;

  static cli::CommandSpec spec();
  static Update read(cli::Fields& fields);
  Result<> run(const CommandContext& ctx) const;
};

}  // namespace cmd

}  // namespace kiv
