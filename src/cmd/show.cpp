/*
 * Looks up one task and prints it as JSON or as styled text. `run_show` opens the project for
 * reading and resolves the reference. With `ctx.json` it prints the task and returns; otherwise it
 * splits the task's blockers into open and resolved ones and hands both to `show_text`.
 * `show_text` does no I/O: it builds the whole text in a string, which `run_show` then writes in
 * one go. The project is given to `keep_until_exit` as the last step of either path, because the
 * lookups before it still need it.
 */
#include "src/cmd/show.h"

#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "src/cmd/print.h"
#include "src/db/project.h"
#include "src/db/tasks.h"
#include "src/keep_until_exit.h"
#include "src/task/task_json.h"
#include "src/text/utf8.h"

namespace kiv {
namespace {

// Appends the display ids of `ids`, each followed by `suffix`, joined by ", ".
void join_short_ids(const std::vector<std::string>& ids, std::string_view suffix, std::string& out) {
  // The separator goes before each id except the first, so an empty list appends nothing and one
  // id gets no comma. Ids A and B with the suffix " [closed]" give "A [closed], B [closed]". `out`
  // keeps what it already holds.
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out += ", ";
    out += ShortId(ids[i]).text();
    out += suffix;
  }
}

}  // namespace

// Task text is escaped piece by piece as it is inserted, while the members of `s` go in as they
// are. Escaping the finished string instead would also run over the styling and the line feeds
// that this function adds itself.
std::string show_text(const Task& task, const BlockerPartition& blockers, const TermStyle& s) {
  // Every text of the task may come from a peer, an import or an agent.
  auto v = [](std::string_view text) { return escape_controls(text, true); };
  // Labels are escaped one at a time and joined later, so the ", " between them is added to text
  // that is already escaped. They pass false where `v` passes true.
  std::vector<std::string> labels;
  for (const std::string& label : task.labels) labels.push_back(escape_controls(label, false));
  std::string out = fmt::format("{}# {}{} {}[{}]{}\n", s.bold, v(task.title), s.reset, s.yellow,
                                status_word(task.status), s.reset);
  // The description brings its own blank line before it, and the line feed added next separates it
  // from the id line. Without a description that same line feed leaves exactly one blank line
  // under the heading.
  if (!task.description.empty()) out += fmt::format("\n{}\n", v(task.description));
  out += '\n';
  out += fmt::format("{}{}{} \u00b7 {} \u00b7 {}{}{} priority \u00b7 {}{}{} effort\n", s.bold,
                     ShortId(task.id).text(), s.reset, v(task.task_type), s.red,
                     priority_word(task.priority), s.reset, s.blue, effort_word(task.effort),
                     s.reset);
  if (!task.labels.empty()) out += fmt::format("labels: {}\n", fmt::join(labels, ", "));

  // The noun follows the sum of both lists: one open and one resolved blocker read "blockers". A
  // sum of zero leaves the whole line out.
  const std::size_t total = blockers.open.size() + blockers.resolved.size();
  if (total > 0) {
    out += total == 1 ? "blocker" : "blockers";
    // With A open and B resolved the line is "blockers: A, B [closed]". With B alone, resolved, it
    // is "blocker: [all closed] B": the mark moves to the front once and the ids carry no suffix.
    if (!blockers.open.empty()) {
      out += ": ";
      join_short_ids(blockers.open, "", out);
      // `join_short_ids` puts nothing before its first id, so the comma between the two lists has
      // to be added here, and only when a second list follows.
      if (!blockers.resolved.empty()) out += ", ";
      join_short_ids(blockers.resolved, " [closed]", out);
    } else {
      out += ": [all closed] ";
      join_short_ids(blockers.resolved, "", out);
    }
    out += '\n';
  }
  out += fmt::format("created {} \u00b7 updated {}\n", v(task.created_at), v(task.updated_at));
  // Entries are printed in the order in which the task holds them; a task without entries gets no
  // log heading either.
  if (!task.logs.empty()) {
    out += "\n--- log ---\n";
    for (const LogEntry& entry : task.logs) {
      out += fmt::format("[{}] {}\n", v(entry.timestamp), v(entry.message));
    }
  }
  return out;
}

Result<> run_show(const CommandContext& ctx, std::string_view reference) {
  auto project = open_current_project_to_read(ctx.dir, ctx.project, ctx.read);
  KIV_RETURN_IF_ERROR(project);
  auto task = find_task_by_ref(*project, reference, true);
  KIV_RETURN_IF_ERROR(task);
  // The lookup has two layers: an outer error, returned above, and an empty value for a reference
  // that matched nothing, which becomes an error here. Past this point `**task` may be read.
  if (!*task) return fail("task {} not found", reference);
  // The JSON form is made from the task alone, so this path returns before the blockers are
  // partitioned.
  if (ctx.json) {
    print_line(ctx.out, task_json_text(**task));
    keep_until_exit(std::move(*project));
    return {};
  }
  // The partition reads the project again, so it has to come before the project is moved away
  // below.
  auto blockers = partition_blockers(*project, (*task)->blockers);
  KIV_RETURN_IF_ERROR(blockers);
  std::string text = show_text(**task, *blockers, stdout_style());
  // The length is passed explicitly, so a NUL byte in the text would not cut the output short and
  // a percent sign has no special meaning. No line feed is added, since the text already ends with
  // one.
  std::fwrite(text.data(), 1, text.size(), ctx.out);
  keep_until_exit(std::move(*project));
  return {};
}

}  // namespace kiv

namespace kiv::cmd {

cli::CommandSpec Show::spec() {
  return cli::command(kName, "", "Show task details", {task_id_arg()});
}

Show Show::read(cli::Fields& f) { return Show{f.text("id")}; }

Result<> Show::run(const CommandContext& ctx) const { return run_show(ctx, id); }

}  // namespace kiv::cmd
