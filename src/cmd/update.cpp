/*
 * Changes the fields of one task, taking the new values from the flags or, when none is given,
 * from an editor. `Update::run` checks the priority and effort words and passes views of its
 * fields to `run_update`. Without any change to make, `run_update` first calls `edit_task_text`,
 * which opens the project for reading, runs the editor and lets the project go again. Both ways
 * then meet in a single `update_task` call on a project opened for writing, followed by the
 * report.
 */
#include "src/cmd/update.h"

#include <fmt/format.h>

#include <optional>
#include <string>

#include "src/db/db.h"
#include "src/editor/editor.h"
#include "src/task/task_json.h"
#include "src/output/term_style.h"
#include "src/keep_until_exit.h"

namespace kiv {
namespace {

// Gives flag values the same owning type as the editor's texts, so one pair of variables serves
// both sources. An absent text stays absent and an empty one stays present: for the update these
// are different, since absent means unchanged.
std::optional<std::string> copy(const std::optional<std::string_view>& text) {
  if (!text) return std::nullopt;
  return std::string(*text);
}

// The new title and description from the editor, opened on the task's
// stored ones. Runs on a project opened for reading only: the write lock is
// not held while the user edits.
Result<EditorMessage> edit_task_text(const CommandContext& ctx,
                                     std::string_view reference) {
  auto project = open_current_project(ctx.dir, ctx.project, ctx.read);
  KIV_RETURN_IF_ERROR(project);
  // The reference is resolved before the editor is considered, so a wrong id is reported as such
  // and not as a missing flag.
  auto id = resolve_task_ref(*project, reference, false);
  KIV_RETURN_IF_ERROR(id);
  // Without an editor to open, a call with no flags has nothing to do and fails here, before any
  // write.
  if (!editor_allowed()) {
    return fail(
        "nothing to update; provide at least one flag or run interactively to open an editor");
  }
  auto task = find_task(*project, *id, false);
  KIV_RETURN_IF_ERROR(task);
  if (!*task) return fail("task not found");
  // The stored texts are the starting point of the edit, so a part the user leaves alone comes
  // back for the update as well.
  return edit_in_editor(update_template((*task)->title, (*task)->description), ctx.child_environment());
}

}  // namespace

Result<> run_update(const CommandContext& ctx, std::string_view reference,
                    const UpdateArgs& args) {
  std::optional<TaskStatus> status;
  std::optional<std::string> title = copy(args.title);
  std::optional<std::string> description = copy(args.desc);
  std::string now;

  // `args.json` is not among the tests, because it shapes the output and changes nothing. An
  // update with just an id and --json therefore still opens the editor.
  const bool nothing_given =
      !args.status && !args.priority && !args.effort && !args.title && !args.desc;
  if (nothing_given) {
    // Taken before the editor opens, so the task's update time is the moment the edit began,
    // however long it lasts. The check for an empty `now` further down keeps this value.
    now = now_timestamp();
    auto message = edit_task_text(ctx, reference);
    KIV_RETURN_IF_ERROR(message);
    // The editor supplies both texts together, while status, priority and effort stay absent and
    // so unchanged.
    title = std::move(message->title);
    description = std::move(message->description);
  }

  auto project = open_current_project_for_write(ctx.dir, ctx.project, ctx.read);
  KIV_RETURN_IF_ERROR(project);
  // Resolved afresh even after an edit: the first lookup belonged to another opening of the
  // project, and its contents may have changed while the editor was open.
  auto id = resolve_task_ref(*project, reference, false);
  KIV_RETURN_IF_ERROR(id);
  if (now.empty()) now = now_timestamp();
  // The status word is parsed after the reference is resolved, so a call with both wrong reports
  // the reference. It still comes before the write, so a bad status leaves the task as it was.
  if (args.status) {
    auto parsed = parse_status(*args.status);
    KIV_RETURN_IF_ERROR(parsed);
    status = *parsed;
  }

  // All fields go into one call, and the optionals that are still empty tell it what to leave
  // alone.
  auto written =
      update_task(*project, *id, status, args.priority, args.effort, title, description, now);
  KIV_RETURN_IF_ERROR(written);

  if (args.json) {
    // The task is read again after the write, so the JSON shows its complete stored state and not
    // just the fields given in this call.
    auto task = find_task(*project, *id, false);
    KIV_RETURN_IF_ERROR(task);
    if (!*task) return fail("task not found");
    fmt::print(ctx.out, "{}\n", task_json_text(**task));
  } else {
    const TermStyle& style = stdout_style();
    fmt::print(ctx.out, "{}updated{} {}\n", style.green, style.reset, ShortId(*id));
  }
  // The lock goes with the project now; the document, with the process.
  keep_until_exit(std::move(project->doc));
  return {};
}

}  // namespace kiv

namespace kiv::cmd {

cli::CommandSpec Update::spec() {
  using namespace cli;
  return command(
      kName, "", "Update a task",
      {
          task_id_arg(),
          text("status", 's', "status", "STATUS", "Set status"),
          text("priority", 'p', "priority", "PRIORITY", "Set priority (low, medium, high)"),
          text("effort", 'e', "effort", "EFFORT", "Set effort (low, medium, high)"),
          text("title", 't', "title", "TITLE", "Set title"),
          text("desc", 'd', "desc", "DESC", "Set description"),
      });
}

Update Update::read(cli::Fields& f) {
  // The words are kept as typed, since reading the command line does no checking here.
  return Update{.id = f.text("id"),
                .status = f.optional_text("status"),
                .priority = f.optional_text("priority"),
                .effort = f.optional_text("effort"),
                .title = f.optional_text("title"),
                .desc = f.optional_text("desc")};
}

Result<> Update::run(const CommandContext& ctx) const {
  // Priority and effort are checked before the project is opened: `-p urgent` fails with "invalid
  // priority 'urgent'" and touches nothing. An option that was not given passes as absent. The
  // status goes on unchecked and is parsed in `run_update`.
  auto checked_priority = parse_optional(priority, parse_priority);
  KIV_RETURN_IF_ERROR(checked_priority);
  auto checked_effort = parse_optional(effort, parse_effort);
  KIV_RETURN_IF_ERROR(checked_effort);
  // The views borrow this record's strings, which outlive the call. `run_update` makes its own
  // copies of the title and description.
  return run_update(ctx, id,
                    UpdateArgs{.status = view(status),
                               .title = view(title),
                               .desc = view(desc),
                               .priority = *checked_priority,
                               .effort = *checked_effort,
                               .json = ctx.json});
}

}  // namespace kiv::cmd
