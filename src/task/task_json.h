// The JSON forms of tasks and their work-log entries.
//
// A task object has the fourteen members of the `Task` record: "id",
// "title", "description", "type", "priority", "status", "effort", "parent",
// "created_at", "updated_at", "deleted_at", "labels", "blockers", "logs";
// a log entry object has "id", "timestamp", "message". An absent parent or
// deletion time is null. The forms differ in the order of the members, in
// the ids and in whether the logs are there (see `TaskJsonForm`); display
// ids are "kiv-" and the id's last 7 characters. Writers append compact JSON
// (src/json.h) to `out`.
#pragma once

#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/output/chunked_output.h"
#include "src/db/task.h"

namespace kiv {

enum class TaskJsonForm {
  // Members in record order, display ids, logs included: what show, create,
  // update, ready and search print.
  kFull,
  // Members in ascending byte order of their keys, display ids, no "logs":
  // what list prints.
  kListing,
  // Members (of the task and of its log entries) in ascending byte order of
  // their keys, full ids, logs included: the export record, which import
  // reads back; the text of `task_to_export_json` (src/db/export_json.h).
  kExport,
};

// Appends the task object in `form`.
void write_task_json(const Task& task, TaskJsonForm form, std::string& out);

// Appends "[", each task's object in `form` separated by ",", "]"; "[]" for
// none. The text is handed to `out`'s stream a chunk at a time, each chunk
// ending with a task; a failed write does not stop the listing (the
// stream's error flag tells of it). A long listing is written on the loop
// threads (engine/common/parallel.h), a hundred or so tasks at a time; the
// stream is handed the same chunks either way.
// Requires: no other thread changes `tasks` meanwhile.
void write_tasks_json_array(std::span<const Task> tasks, TaskJsonForm form, ChunkedOutput& out);
// The same for the tasks `order` points to, in that order, which lets a
// caller list tasks in an order of its own without moving them.
void write_tasks_json_array_in_order(std::span<const Task* const> order, TaskJsonForm form, ChunkedOutput& out);

// Appends each task's object in `form` followed by a line end (JSON Lines),
// handed on as by write_tasks_json_array, except that the first failed
// write ends the listing: false then.
bool write_tasks_json_lines(std::span<const Task> tasks, TaskJsonForm form, ChunkedOutput& out);

// Appends the task object in the full form.
void serialize_task(const Task& task, std::string& out);

// Appends the log-entry object as the full form holds it.
void serialize_log_entry(const LogEntry& entry, std::string& out);

// The task as a JSON value with the members and values of the full form;
// the value type keeps the members in ascending byte order of their keys
// ("blockers" first, "updated_at" last).
nlohmann::json task_to_json_value(const Task& task);

// Appends "[", each task's object in the full form separated by ",", "]";
// "[]" for none.
void tasks_json_array(std::span<const Task> tasks, std::string& out);

// A new text holding the task object of one task in the full form.
std::string task_json_text(const Task& task);

// A new text holding the labels as a JSON array of strings.
std::string labels_json_text(std::span<const std::string> labels);

// The export objects of log entries, one per entry in order, with the full
// ids: {"id", "message", "timestamp"} (members in key order).
nlohmann::json collect_log_entries_json(std::span<const LogEntry> entries);

}  // namespace kiv
