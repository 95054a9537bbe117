// A task as the project storage reads it from the document, and the words of
// its enums, which are both the stored and the printed forms.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/error.h"

namespace kiv {

enum class Priority { High, Medium, Low };
enum class TaskStatus { Open, InProgress, Closed };
enum class Effort { Low, Medium, High };

// "high", "medium", "low"; "open", "in_progress", "closed"; "low", "medium", "high".
std::string_view priority_word(Priority priority);
std::string_view status_word(TaskStatus status);
std::string_view effort_word(Effort effort);

// The exact words above (case-sensitive); any other word fails with
// "invalid priority '{word}'", "invalid status '{word}'" or "invalid effort '{word}'".
Result<Priority> parse_priority(std::string_view word);
Result<TaskStatus> parse_status(std::string_view word);
Result<Effort> parse_effort(std::string_view word);

struct LogEntry {
  std::string id;  // 26-character ULID text
  std::string timestamp;
  std::string message;
  friend bool operator==(const LogEntry&, const LogEntry&) = default;
};

struct Task {
  std::string id;  // 26-character ULID text, canonical upper case
  std::string title;
  std::string description;
  std::string task_type;  // stored and printed under the key "type"
  Priority priority = Priority::Medium;
  TaskStatus status = TaskStatus::Open;
  Effort effort = Effort::Medium;
  std::optional<std::string> parent;  // a stored empty text means absent
  std::string created_at;             // UTC "%Y-%m-%dT%H:%M:%SZ"
  std::string updated_at;
  std::optional<std::string> deleted_at;  // set means the task is deleted
  std::vector<std::string> labels;        // ascending byte order
  std::vector<std::string> blockers;      // task ids, ascending
  std::vector<LogEntry> logs;             // ascending by id

  bool is_deleted() const { return deleted_at.has_value(); }
  friend bool operator==(const Task&, const Task&) = default;
};

// A pointer to each of `tasks`, in order, for a caller that lists tasks in
// an order of its own without moving them.
std::vector<const Task*> task_pointers(std::span<const Task> tasks);

}  // namespace kiv
