// The task edits: the only operations that change a project's tasks. Each
// runs persist_edit once, so each writes exactly one delta file
// (changes/<ULID>.quib, an updates blob holding only that edit's change) and
// gives its path; an edit that fails writes none. Every edit requires a
// project opened for writing (open_*_for_write) and fails with "project '{}'
// is not open for writing" otherwise.
//
// Ids are canonical task ids; timestamps are "%Y-%m-%dT%H:%M:%SZ" texts taken
// once per command (now_timestamp).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "src/db/project.h"
#include "src/db/task.h"
#include "src/error.h"

namespace quib {
class MapHandler;
}

namespace kiv {

// One repair found by the doctor, with full task ids.
struct ClearParent {
  std::string task_id;
  friend bool operator==(const ClearParent&, const ClearParent&) = default;
};
struct RemoveBlocker {
  std::string task_id;
  std::string blocker_id;
  friend bool operator==(const RemoveBlocker&, const RemoveBlocker&) = default;
};
using DoctorRepair = std::variant<ClearParent, RemoveBlocker>;

// One work-log entry of an import record.
struct ImportLog {
  std::string id{};
  std::string timestamp{};
  std::string message{};
  friend bool operator==(const ImportLog&, const ImportLog&) = default;
};

// One task of an import; the command has parsed the line, made `id`
// canonical and checked the three words.
struct ImportTask {
  std::string id{};
  std::string title{};
  std::string description{};
  std::string task_type = "task";  // the key "type"
  std::string priority = "medium";
  std::string status = "open";
  std::string effort = "medium";
  std::optional<std::string> parent{};
  std::string created_at{};
  std::string updated_at{};
  std::optional<std::string> deleted_at{};
  std::vector<std::string> labels{};
  std::vector<std::string> blockers{};
  std::vector<ImportLog> logs{};
  friend bool operator==(const ImportTask&, const ImportTask&) = default;
};

// Notes the op log's version, runs `edit` on the root map `tasks`, commits,
// exports the updates since the noted version ("failed to export quib update
// delta") and writes them with write_delta_file. When `edit` fails its error
// is returned and nothing is written.
Result<std::filesystem::path> persist_edit(Project& project,
                                           const std::function<Result<>(quib::MapHandler& tasks)>& edit);

// A new open task under `id` with all thirteen keys. `labels` is split at
// commas, each piece trimmed of Unicode white space, empty pieces skipped.
Result<std::filesystem::path> create_task(Project& project, std::string_view id, std::string_view title,
                                          std::string_view description, std::string_view task_type,
                                          Priority priority, Effort effort, const std::optional<std::string>& parent,
                                          std::string_view timestamp, const std::optional<std::string>& labels);
// Writes the given fields (in the order status, priority, effort, title,
// description) and always stamps updated_at. "task not found".
Result<std::filesystem::path> update_task(Project& project, std::string_view id, std::optional<TaskStatus> status,
                                          std::optional<Priority> priority, std::optional<Effort> effort,
                                          const std::optional<std::string>& title,
                                          const std::optional<std::string>& description, std::string_view timestamp);
// Status "closed" / "open" and the stamp. A task without a map is no error:
// the delta file then holds no change.
Result<std::filesystem::path> close_task(Project& project, std::string_view id, std::string_view timestamp);
Result<std::filesystem::path> reopen_task(Project& project, std::string_view id, std::string_view timestamp);
// Adds a log entry {timestamp, message} under `log_id`. "task not found".
Result<std::filesystem::path> append_log(Project& project, std::string_view id, std::string_view log_id,
                                         std::string_view timestamp, std::string_view message);
// Label and blocker keys; adding one present or removing one absent is no
// error. "task not found".
Result<std::filesystem::path> add_label(Project& project, std::string_view id, std::string_view label,
                                        std::string_view timestamp);
Result<std::filesystem::path> remove_label(Project& project, std::string_view id, std::string_view label,
                                           std::string_view timestamp);
Result<std::filesystem::path> add_blocker(Project& project, std::string_view id, std::string_view blocker_id,
                                          std::string_view timestamp);
Result<std::filesystem::path> remove_blocker(Project& project, std::string_view id, std::string_view blocker_id,
                                             std::string_view timestamp);
// Soft-deletes every task of `ids` (deleted_at, updated_at, status closed)
// and removes them from the blockers of every other task. One delta file.
// "task not found" for an id without a map; then nothing is written.
Result<std::filesystem::path> delete_task(Project& project, const std::vector<std::string>& ids,
                                          std::string_view timestamp);
// Applies the repairs in order, stamped with the present time. One delta
// file. "task {} not found during repair".
Result<std::filesystem::path> repair_task(Project& project, const std::vector<DoctorRepair>& repairs);
// Writes one import record over the task of its id (created when absent);
// labels, blockers and log entries present stay. Does not stamp.
Result<std::filesystem::path> import_tasks(Project& project, const ImportTask& record);

}  // namespace kiv
