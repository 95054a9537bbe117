#include "src/cmd/log.h"

#include <fmt/format.h>

#include <string>

#include "src/db/db.h"
#include "src/task_json.h"
#include "src/ulid.h"

namespace kiv {

Result<> run_log(const std::filesystem::path& current_dir, std::string_view reference,
                 std::string_view message, bool json) {
  auto project = open_current_project_for_write(current_dir);
  if (!project) return std::unexpected(std::move(project.error()));
  auto id = resolve_task_ref(*project, reference, false);
  if (!id) return std::unexpected(std::move(id.error()));
  LogEntry entry{
      .id = new_ulid_text(), .timestamp = now_timestamp(), .message = std::string(message)};

  auto written = append_log(*project, *id, entry.id, entry.timestamp, entry.message);
  if (!written) return std::unexpected(std::move(written.error()));

  if (json) {
    std::string out;
    serialize_log_entry(entry, out);
    fmt::print("{}\n", out);
  } else {
    fmt::print("logged to {}\n", ShortId(*id));
  }
  return {};
}

}  // namespace kiv
