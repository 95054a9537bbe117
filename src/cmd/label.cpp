/*
 * Runs the four `label` subcommands. Label::read turns the matched subcommand's name into one
 * alternative of LabelCommand, and run_label visits that variant to pick the function that does
 * the work. Adding and removing share change_label, which opens the project for writing; the two
 * listings open it for reading. Each path prints JSON or plain text, as ctx.json says, and only
 * once its loading or writing has succeeded.
 */
#include "src/cmd/label.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "src/db/db.h"
#include "src/json/json.h"
#include "src/keep_until_exit.h"
#include "src/task/task_json.h"
#include "src/output/term_style.h"
#include "src/text/utf8.h"

namespace kiv {
namespace {

// Adds or removes one label; `add` picks which.
Result<> change_label(const CommandContext& ctx, std::string_view reference,
                      std::string_view label, bool add) {
  auto project = open_current_project_for_write(ctx.dir, ctx.project, ctx.read);
  KIV_RETURN_IF_ERROR(project);
  // Resolved in the project already open for writing, so the lookup and the edit work on the same
  // open project.
  auto id = resolve_task_ref(*project, reference, false);
  KIV_RETURN_IF_ERROR(id);
  std::string now = now_timestamp();
  auto written =
      add ? add_label(*project, *id, label, now) : remove_label(*project, *id, label, now);
  // A failed edit returns here, before either form of output reports the change.
  KIV_RETURN_IF_ERROR(written);

  if (ctx.json) {
    // A removal reports the same pair as an addition.
    fmt::print(ctx.out, "{}\n", json_text(nlohmann::json{{"id", short_id_json(*id)}, {"label", label}}));
  } else {
    const TermStyle& style = stdout_style();
    // The label is the user's own text, so the plain form passes it through escape_controls; only
    // the verb before it is coloured.
    fmt::print(ctx.out, "{}{}{} label {}\n", style.green, add ? "added" : "removed", style.reset, escape_controls(label, false));
  }
  return {};
}

Result<> list_labels(const CommandContext& ctx, std::string_view reference) {
  auto project = open_current_project_to_read(ctx.dir, ctx.project, ctx.read);
  KIV_RETURN_IF_ERROR(project);
  auto id = resolve_task_ref(*project, reference, false);
  KIV_RETURN_IF_ERROR(id);
  auto task = find_task(*project, *id, false);
  KIV_RETURN_IF_ERROR(task);
  // A successful find_task can still hold no task, so this must come before the dereferences
  // below.
  if (!*task) return fail("task not found");

  if (ctx.json) {
    fmt::print(ctx.out, "{}\n", labels_json_text((*task)->labels));
  } else {
    for (const auto& label : (*task)->labels) fmt::print(ctx.out, "{}\n", escape_controls(label, false));
  }
  // Moves the project away, so it has to stay after the last use.
  keep_until_exit(std::move(*project));
  return {};
}

// The distinct labels of every live task, in ascending byte order.
std::vector<std::string> collect_distinct_labels(const std::vector<Task>& tasks) {
  // The set both drops duplicates and sorts: tasks labelled {b, a} and {a, c} give a, b, c.
  // Without any labels the result is empty, and the plain listing prints nothing.
  std::set<std::string> labels;
  for (const auto& task : tasks) labels.insert(task.labels.begin(), task.labels.end());
  return {labels.begin(), labels.end()};
}

Result<> list_all_labels(const CommandContext& ctx) {
  auto project = open_current_project_to_read(ctx.dir, ctx.project, ctx.read);
  KIV_RETURN_IF_ERROR(project);
  // Blockers, logs, texts and description are switched off because the listing uses none of them;
  // labels must stay loaded for collect_distinct_labels.
  auto tasks = load_tasks(*project, false, TaskParts{.blockers = false, .logs = false, .texts = false, .description = false});
  KIV_RETURN_IF_ERROR(tasks);
  std::vector<std::string> labels = collect_distinct_labels(*tasks);

  if (ctx.json) {
    std::string out;
    write_json_string_array(labels, out);
    fmt::print(ctx.out, "{}\n", out);
  } else {
    for (const auto& label : labels) fmt::print(ctx.out, "{}\n", escape_controls(label, false));
  }
  keep_until_exit(std::move(*project), std::move(*tasks));
  return {};
}

}  // namespace

Result<> run_label(const CommandContext& ctx, const LabelCommand& command) {
  return std::visit(
      [&](const auto& c) -> Result<> {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, LabelCommand::Add>) {
          return change_label(ctx, c.id, c.label, true);
        } else if constexpr (std::is_same_v<T, LabelCommand::Rm>) {
          return change_label(ctx, c.id, c.label, false);
        } else if constexpr (std::is_same_v<T, LabelCommand::List>) {
          return list_labels(ctx, c.id);
        } else {
          // The last branch is reached by elimination. The assertion stops the build when
          // LabelCommand gains an alternative without a branch of its own, which would otherwise
          // run as `list-all`.
          static_assert(std::is_same_v<T, LabelCommand::ListAll>);
          return list_all_labels(ctx);
        }
      },
      command.value);
}

}  // namespace kiv

namespace kiv::cmd {

cli::CommandSpec Label::spec() {
  using namespace cli;
  return group(kName, "Manage labels",
               {
                   cli::command("add", "", "Add a label to a task",
                                {task_id_arg(), positional("label", "LABEL", "Label to add")}),
                   cli::command("rm", "", "Remove a label from a task",
                                {task_id_arg(), positional("label", "LABEL", "Label to remove")}),
                   cli::command("list", "", "List labels on a task", {task_id_arg()}),
                   cli::command("list-all", "", "List all distinct labels"),
               });
}

std::expected<Label, cli::ConversionError> Label::read(const cli::Matches& matches) {
  // The names tested here have to match those declared in spec(): a subcommand added only there
  // would end at the `return false` below, with `out` left unchanged.
  auto make = [](const std::string& name, cli::Fields& f, LabelCommand& out) {
    if (name == "add") {
      out.value = LabelCommand::Add{f.text("id"), f.text("label")};
    } else if (name == "rm") {
      out.value = LabelCommand::Rm{f.text("id"), f.text("label")};
    } else if (name == "list") {
      out.value = LabelCommand::List{f.text("id")};
    } else if (name == "list-all") {
      out.value = LabelCommand::ListAll{};
    } else {
      return false;
    }
    return true;
  };
  auto parsed = cli::read_subcommand<LabelCommand>(matches, make);
  KIV_RETURN_IF_ERROR(parsed);
  return Label{std::move(*parsed)};
}

Result<> Label::run(const CommandContext& ctx) const { return run_label(ctx, command); }

}  // namespace kiv::cmd
