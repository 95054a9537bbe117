// The `create` command. Creates a task, through an editor when no title is given.
#pragma once

#include <filesystem>

#include "src/cmd/command.h"
#include "src/cmd/context.h"
#include "src/cmd/task_args.h"
#include "src/error.h"

namespace kiv {

Result<> run_create(const CommandContext& ctx, const CreateArgs& args);

namespace cmd {

// `create` (alias `add`). The priority and effort words are checked
// (priority first) before the command runs.
struct Create {
  static constexpr std::string_view kName = "create";
  static constexpr ReadPlan kReadPlan = {.tasks = StateRead::kFewTasks};
  std::optional<std::string> title{};
  std::string priority{};
  std::string effort{};
  std::string task_type{};
  std::optional<std::string> desc{};
  std::optional<std::string> parent{};
  std::optional<std::string> labels{};
  bool operator==(const Create&) const = default;

  static cli::CommandSpec spec();
  static Create read(cli::Fields& fields);
  Result<> run(const CommandContext& ctx) const;
};

}  // namespace cmd

}  // namespace kiv
