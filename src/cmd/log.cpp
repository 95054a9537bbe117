/*
 * Appends one message to a task's log: the project is opened for writing, the reference is
 * resolved to a full task id, and only then is the entry built and stored. Each step returns its
 * error at once, so a reference that does not resolve writes nothing.
 */
#include "src/cmd/log.h"

#include <fmt/format.h>

#include <string>

#include "src/db/db.h"
#include "src/task/task_json.h"
#include "src/db/ulid.h"

namespace kiv {

Result<> run_log(const CommandContext& ctx, std::string_view reference,
                 std::string_view message) {
  auto project = open_current_project_for_write(ctx.dir, ctx.project, ctx.read);
  KIV_RETURN_IF_ERROR(project);
  auto id = resolve_task_ref(*project, reference, false);
  KIV_RETURN_IF_ERROR(id);
  // The id and time are made once and kept in `entry`, so the JSON printed below shows the same
  // values that were handed to `append_log`.
  LogEntry entry{
      .id = new_ulid_text(), .timestamp = now_timestamp(), .message = std::string(message)};

  auto written = append_log(*project, *id, entry.id, entry.timestamp, entry.message);
  KIV_RETURN_IF_ERROR(written);

  if (ctx.json) {
    std::string out;
    serialize_log_entry(entry, out);
    fmt::print(ctx.out, "{}\n", out);
  } else {
    fmt::print(ctx.out, "logged to {}\n", ShortId(*id));
  }
  return {};
}

}  // namespace kiv

namespace kiv::cmd {

cli::CommandSpec Log::spec() {
  return cli::command(kName, "", "Append a work log entry to a task",
                      {task_id_arg(), cli::positional("message", "MESSAGE", "Log entry body")});
}

Log Log::read(cli::Fields& f) { return Log{.id = f.text("id"), .message = f.text("message")}; }

Result<> Log::run(const CommandContext& ctx) const { return run_log(ctx, id, message); }

}  // namespace kiv::cmd
