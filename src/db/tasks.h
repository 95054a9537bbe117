// Reading tasks out of a project's document, task references and the display
// forms of ids.
//
// Layout of a project document: root map `meta` (project_id, schema_version,
// created_at) and root map `tasks`, one child map per task keyed by its ULID
// with the text keys title, description, type, priority, status, effort,
// parent, created_at, updated_at, deleted_at and the child maps labels and
// blockers (keys only, values true) and logs (log id -> {timestamp,
// message}). Every lookup below reads the document afresh; nothing is cached.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "src/db/project.h"
#include "src/db/task.h"
#include "src/error.h"

namespace kiv {

// The lists of a task a reader fills in: a command that shows no labels,
// blockers or logs does not read them, and they stay empty. The texts are
// always checked (a missing or non-text one fails the task as ever), but
// a command that prints none of the title, type and timestamps
// (`texts`), or no description, or neither the type nor the update time
// (`type_and_updated_at`), leaves them empty rather than copy them.
struct TaskParts {
  bool labels = true;
  bool blockers = true;
  bool logs = true;
  bool texts = true;
  bool description = true;
  bool type_and_updated_at = true;

  static TaskParts all() { return {}; }
  static TaskParts fields_only() { return {false, false, false}; }
};

// Every task of the project in ascending id order; deleted ones only with
// `include_deleted`. The first malformed entry fails the whole call
// ("missing root tasks map", "task '{}' is not an object", "invalid task id
// '{}'", "missing or non-string key '{}'", "invalid status|priority|effort
// '{}'", "log '{}' on task '{}' is not an object"); lists left out by
// `parts` are not read, so they cannot fail it.
Result<std::vector<Task>> load_tasks(const Project& project, bool include_deleted,
                                     TaskParts parts = TaskParts::all());

// A task whose status, priority or effort holds a word kiv does not know
// (damage, or a newer peer's word).
struct MalformedTask {
  std::string id;
  std::string field;    // "status", "priority" or "effort"
  std::string problem;  // "invalid priority '{word}'", and so on
};
struct TolerantTasks {
  std::vector<Task> tasks;
  std::vector<MalformedTask> malformed;  // in id order
};
// load_tasks, except that an unknown status, priority or effort word fails
// nothing: its task is read with Open, Medium or Medium in its place and
// listed in `malformed`. For the commands that must work on such a project
// to repair it (doctor, rm); every other failure is load_tasks's.
Result<TolerantTasks> load_tasks_tolerating_words(const Project& project, bool include_deleted,
                                                  TaskParts parts = TaskParts::all());

// The task whose id equals `id` byte for byte, or none. Reads only the
// task map's keys and that task, so a malformed task elsewhere does not
// fail it; the task itself fails as load_tasks would.
Result<std::optional<Task>> find_task(const Project& project, std::string_view id, bool include_deleted);

struct BlockerPartition {
  std::vector<std::string> open;      // the blocker exists, is not closed and not deleted
  std::vector<std::string> resolved;  // missing, closed or deleted
};
// Splits `blocker_ids` (looked up among all tasks, deleted ones included),
// keeping their order.
Result<BlockerPartition> partition_blockers(const Project& project, const std::vector<std::string>& blocker_ids);

// The id named by `reference`: an optional "kiv-" prefix is dropped; a full
// ULID (either case) of an existing task names it; otherwise the rest,
// upper-cased, must be the suffix of exactly one id ("task '{}' not found",
// "task reference '{}' is ambiguous", the reference without the prefix). An
// empty reference ("" or "kiv-") matches no task. Keys that are not ids are
// passed over; only the tasks whose ids match are read, and a task whose
// words are unknown still counts.
Result<std::string> resolve_task_ref(const Project& project, std::string_view reference, bool include_deleted);
// find_task of the id that resolve_task_ref names, failing as the two calls
// in turn would; the task map's keys are walked once for both.
Result<std::optional<Task>> find_task_by_ref(const Project& project, std::string_view reference, bool include_deleted);

// The text under `key` of a JSON object; "missing or non-string key '{}'".
Result<std::string> required_text(const nlohmann::json& object, std::string_view key);
// The canonical text of a task id; "invalid task id '{}'" with the ULID
// parser's error as cause.
Result<std::string> parse_task_id(std::string_view text);
// The present moment in UTC, "%Y-%m-%dT%H:%M:%SZ".
std::string now_timestamp();

// The display form of a task or log id: "kiv-" and the id's last 7
// characters. Formats with fmt ("{}").
class ShortId {
 public:
  explicit ShortId(std::string_view id);
  const std::string& text() const { return text_; }
  // Writes the display form.
  std::string fmt() const { return text_; }

 private:
  std::string text_;
};
// The display form as a JSON string value.
nlohmann::json short_id_json(std::string_view id);
// "kiv-" and each id's last 7 characters, or the whole id when it has fewer
// than 8; for ids that need not be task ids.
std::vector<std::string> collect_short_ids_lenient(const std::vector<std::string>& ids);

}  // namespace kiv

template <>
struct fmt::formatter<kiv::ShortId> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const kiv::ShortId& id, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(id.text(), ctx);
  }
};

namespace quib {
class QuibValue;
}

namespace kiv {
// load_tasks over the document's whole value ({"meta": ..., "tasks": ...}),
// and over the same written as JSON (objects as maps) for fixtures.
Result<std::vector<Task>> tasks_from_document_value(const quib::QuibValue& document, bool include_deleted);
Result<std::vector<Task>> tasks_from_document_json(const nlohmann::json& document, bool include_deleted);
}  // namespace kiv
