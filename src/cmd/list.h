// The `list` command. Lists tasks, filtered by status, priority, effort and label.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "src/cmd/command.h"
#include "src/cmd/context.h"
#include "src/cmd/task_args.h"
#include "src/db/task.h"
#include "src/error.h"

namespace kiv {

// Opens the current project, keeps the tasks that are not deleted and pass
// every filter given, orders them with `task_list_order` and prints the task
// table (ID, STATUS, PRIORITY, EFFORT, TITLE), or with `ctx.json` an array of the
// tasks' sorted-key objects without "logs". A status other than "open",
// "in_progress" or "closed" fails with "invalid status '{}'" after the
// project is opened. Nothing is printed for no tasks in table form.
Result<> run_list(const CommandContext& ctx, std::optional<std::string_view> status,
                  std::optional<Priority> priority, std::optional<Effort> effort,
                  std::optional<std::string_view> label);

// Keeps, in order, the tasks holding a label byte-for-byte equal to `label`.
void retain_tasks_with_label(std::vector<Task>& tasks, std::string_view label);

// The order of `list` and `ready`, for a stable sort of tasks in id order:
// higher priority first, then the older `created_at` (compared as text).
bool task_list_order(const Task& a, const Task& b);

// The tasks (in id order) that `tasks` points to, sorted stably by
// `task_list_order`; none is moved.
std::vector<const Task*> in_listing_order(std::vector<const Task*> tasks);

namespace cmd {

// `list` (alias `ls`). The priority and effort words are checked (priority
// first) before the command runs.
struct List {
  static constexpr std::string_view kName = "list";
  std::optional<std::string> status{};
  std::optional<std::string> priority{};
  std::optional<std::string> effort{};
  std::optional<std::string> label{};
  bool operator==(const List&) const = default;

  static cli::CommandSpec spec();
  static List read(cli::Fields& fields);
  Result<> run(const CommandContext& ctx) const;
};

}  // namespace cmd

}  // namespace kiv
