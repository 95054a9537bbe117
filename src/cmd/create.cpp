/*
 * Creates one task and reports it as JSON or as a single line. Create::run checks the priority and
 * effort words and passes views of its texts to run_create, which takes title and description from
 * the arguments or from the editor. On the editor path the project is opened twice, first to check
 * that it and the parent can be used, then for the write. The task is read back after the write,
 * and that stored copy is what gets printed.
 */
#include "src/cmd/create.h"

#include <fmt/format.h>

#include <optional>
#include <string>

#include "src/db/db.h"
#include "src/editor/editor.h"
#include "src/task/task_json.h"
#include "src/output/term_style.h"
#include "src/text/utf8.h"
#include "src/db/ulid.h"
#include "src/keep_until_exit.h"

namespace kiv {
namespace {

// Resolves the parent reference among live tasks; none when not given.
Result<std::optional<std::string>> resolve_parent(const Project& project,
                                                  const std::optional<std::string_view>& parent) {
  if (!parent) return std::optional<std::string>();
  auto id = resolve_task_ref(project, *parent, false);
  KIV_RETURN_IF_ERROR(id);
  return std::optional<std::string>(std::move(*id));
}

}  // namespace

Result<> run_create(const CommandContext& ctx, const CreateArgs& args) {
  std::string title, description;
  // A given title rules out the editor; without a description the task gets an empty one.
  if (args.title) {
    title = *args.title;
    if (args.desc) description = *args.desc;
  } else if (args.desc) {
    // A description alone is refused instead of opening the editor, so the text already given is
    // not silently dropped.
    return fail("title required");
  } else {
    if (!editor_allowed()) {
      return fail(
          "title required; provide it as a positional argument or run interactively to open an "
          "editor");
    }
    // Select and check the project (and the parent) before the user writes
    // anything, so no message is typed only to be thrown away. The write
    // lock is not held while the editor runs: other commands may write the
    // project meanwhile.
    {
      // The braces end the project's life before the editor starts. The parent id found here is
      // dropped with it, as only the success of the lookup matters.
      auto project = open_current_project(ctx.dir, ctx.project, ctx.read);
      KIV_RETURN_IF_ERROR(project);
      auto parent = resolve_parent(*project, args.parent);
      KIV_RETURN_IF_ERROR(parent);
    }
    auto message = edit_in_editor(create_template(), ctx.child_environment());
    KIV_RETURN_IF_ERROR(message);
    title = std::move(message->title);
    description = std::move(message->description);
  }

  // Taken once the texts are final, so time spent in the editor does not make the task look older.
  std::string now = now_timestamp();
  auto project = open_current_project_for_write(ctx.dir, ctx.project, ctx.read);
  KIV_RETURN_IF_ERROR(project);
  std::string id = new_ulid_text();
  // Resolved again even after the check above, because another command may have changed or deleted
  // the parent while the editor was open.
  auto parent = resolve_parent(*project, args.parent);
  KIV_RETURN_IF_ERROR(parent);

  std::optional<std::string> labels;
  if (args.labels) labels = std::string(*args.labels);
  auto written = create_task(*project, id, title, description, args.task_type, args.priority,
                             args.effort, *parent, now, labels);
  KIV_RETURN_IF_ERROR(written);

  // The lookup has two layers: it can fail, or succeed and find nothing. Both are tested before
  // the task is dereferenced twice below.
  auto task = find_task(*project, id, false);
  KIV_RETURN_IF_ERROR(task);
  if (!*task) return fail("failed to reload created task");

  if (args.json) {
    fmt::print(ctx.out, "{}\n", task_json_text(**task));
  } else {
    const TermStyle& style = stdout_style();
    // The title is free text and may hold control characters, so it is escaped before it can reach
    // a terminal.
    fmt::print(ctx.out, "{}created{} {}: {}\n", style.green, style.reset, ShortId((*task)->id),
               escape_controls((*task)->title, false));
  }
  // The lock goes with the project now; the document, with the process.
  keep_until_exit(std::move(project->doc));
  return {};
}

}  // namespace kiv

namespace kiv::cmd {

// The first word of each argument is the id that read() looks up, and the two must agree. It need
// not be the option's name: task_type is typed as --type.
cli::CommandSpec Create::spec() {
  using namespace cli;
  return command(
      kName, "add", "Create a new task",
      {
          optional_positional("title", "TITLE", "Task title"),
          with_default(
              text("priority", 'p', "priority", "PRIORITY", "Priority (low, medium, high)"),
              "medium"),
          with_default(text("effort", 'e', "effort", "EFFORT", "Effort (low, medium, high)"),
                       "medium"),
          with_default(text("task_type", 't', "type", "TASK_TYPE", "Task type"), "task"),
          text("desc", 'd', "desc", "DESC", "Description"),
          text("parent", 0, "parent", "PARENT", "Parent task ID (creates a subtask)"),
          text("labels", 'l', "labels", "LABELS", "Labels (comma-separated)"),
      });
}

// Options with a default in spec() are read with text, since they have a value even when the user
// left them out. The others stay optional, which lets run_create tell an absent title or
// description from a given one.
Create Create::read(cli::Fields& f) {
  return Create{.title = f.optional_text("title"),
                .priority = f.text("priority"),
                .effort = f.text("effort"),
                .task_type = f.text("task_type"),
                .desc = f.optional_text("desc"),
                .parent = f.optional_text("parent"),
                .labels = f.optional_text("labels")};
}

// Both words are checked before a project is opened or an editor started, so a typo costs nothing.
// If both are wrong, only the priority is reported. The views point into this record, which
// outlives the call.
Result<> Create::run(const CommandContext& ctx) const {
  auto checked_priority = parse_priority(priority);
  KIV_RETURN_IF_ERROR(checked_priority);
  auto checked_effort = parse_effort(effort);
  KIV_RETURN_IF_ERROR(checked_effort);
  return run_create(ctx, CreateArgs{.title = view(title),
                                    .desc = view(desc),
                                    .parent = view(parent),
                                    .labels = view(labels),
                                    .task_type = task_type,
                                    .priority = *checked_priority,
                                    .effort = *checked_effort,
                                    .json = ctx.json});
}

}  // namespace kiv::cmd
