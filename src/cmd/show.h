// The `show` command. Prints one task, deleted tasks included.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "src/cmd/command.h"
#include "src/cmd/context.h"
#include "src/db/task.h"
#include "src/db/tasks.h"
#include "src/error.h"
#include "src/output/term_style.h"

namespace kiv {

// Opens the current project, resolves `reference` (deleted tasks included)
// and prints the task: its JSON object with `ctx.json`, else the text form of
// `show_text`. A reference that resolves to no task fails with
// "task {reference} not found", the reference as typed.
Result<> run_show(const CommandContext& ctx, std::string_view reference);

// The text form of a task, ending with a line feed: a "# title [status]"
// heading, the description, the id, type, priority and effort line, the
// labels, the blockers (split by `blockers`), the times and the work log.
std::string show_text(const Task& task, const BlockerPartition& blockers, const TermStyle& style);

namespace cmd {

// The parsed arguments of `show` (a command record, see src/cmd/command.h).
struct Show {
  static constexpr std::string_view kName = "show";
  static constexpr ReadPlan kReadPlan = {.tasks = StateRead::kFewTasks};
  std::string id{};
  bool operator==(const Show&) const = default;

  static cli::CommandSpec spec();
  static Show read(cli::Fields& fields);
  Result<> run(const CommandContext& ctx) const;
};

}  // namespace cmd

}  // namespace kiv
