// The JSON forms of tasks and their work-log entries.
//
// A task object lists its members in the order of the `Task` record: "id",
// "title", "description", "type", "priority", "status", "effort", "parent",
// "created_at", "updated_at", "deleted_at", "labels", "blockers", "logs".
// Task ids, the parent, the blockers and log ids are written as display ids
// ("kiv-" and the id's last 7 characters); an absent parent or deletion
// time is null. A log entry object holds "id", "timestamp", "message".
// Writers append compact JSON (src/json.h) to `out`.
#pragma once

#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/db/task.h"

namespace kiv {

// Appends the compact task object, "logs" included.
void serialize_task(const Task& task, std::string& out);

// Appends the compact log-entry object.
void serialize_log_entry(const LogEntry& entry, std::string& out);

// The task as a JSON value with the same fourteen members and values; the
// value type keeps the members in ascending byte order of their keys
// ("blockers" first, "updated_at" last).
nlohmann::json task_to_json_value(const Task& task);

// Appends "[", each task's object separated by ",", "]"; "[]" for none.
void tasks_json_array(std::span<const Task> tasks, std::string& out);

// A new text holding the task object of one task.
std::string task_json_text(const Task& task);

// A new text holding the labels as a JSON array of strings.
std::string labels_json_text(std::span<const std::string> labels);

// The export objects of log entries, one per entry in order, with the full
// ids: {"id", "message", "timestamp"} (members in key order).
nlohmann::json collect_log_entries_json(std::span<const LogEntry> entries);

}  // namespace kiv
