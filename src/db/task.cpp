/*
 * Maps the task enums to their words and back by plain comparison, and builds pointer lists over
 * tasks. Each pair of functions must list the same words, or a stored value could not be read
 * back.
 */
#include "src/db/task.h"

namespace kiv {

std::string_view priority_word(Priority priority) {
  switch (priority) {
    case Priority::High: return "high";
    case Priority::Medium: return "medium";
    case Priority::Low: return "low";
  }
  // Reached only by a value outside the enumerators, such as a bad cast; matches Task's default
  // priority.
  return "medium";
}

std::string_view status_word(TaskStatus status) {
  switch (status) {
    case TaskStatus::Open: return "open";
    case TaskStatus::InProgress: return "in_progress";
    case TaskStatus::Closed: return "closed";
  }
  return "open";
}

std::string_view effort_word(Effort effort) {
  switch (effort) {
    case Effort::Low: return "low";
    case Effort::Medium: return "medium";
    case Effort::High: return "high";
  }
  return "medium";
}

Result<Priority> parse_priority(std::string_view word) {
  if (word == "high") return Priority::High;
  if (word == "medium") return Priority::Medium;
  if (word == "low") return Priority::Low;
  // TaskBatch parses an unknown word twice, first for a code and later for this message, so the
  // result must depend on the word alone.
  return fail("invalid priority '{}'", word);
}

Result<TaskStatus> parse_status(std::string_view word) {
  if (word == "open") return TaskStatus::Open;
  if (word == "in_progress") return TaskStatus::InProgress;
  if (word == "closed") return TaskStatus::Closed;
  return fail("invalid status '{}'", word);
}

Result<Effort> parse_effort(std::string_view word) {
  if (word == "low") return Effort::Low;
  if (word == "medium") return Effort::Medium;
  if (word == "high") return Effort::High;
  return fail("invalid effort '{}'", word);
}

// The pointers dangle once the caller's tasks are destroyed or reallocated.
std::vector<const Task*> task_pointers(std::span<const Task> tasks) {
  std::vector<const Task*> pointers;
  pointers.reserve(tasks.size());
  for (const Task& task : tasks) pointers.push_back(&task);
  return pointers;
}

}  // namespace kiv
