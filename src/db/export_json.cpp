/*
 * Turns loaded tasks and their log entries into JSON objects for export, the entries nested in
 * their task under "logs".
 */
#include "src/db/export_json.h"

#include "src/json/json.h"

namespace kiv {

// Keeps the order of `entries`; an empty span gives an empty vector, which becomes an empty array
// in the task's object.
std::vector<nlohmann::json> log_entries_to_json(std::span<const LogEntry> entries) {
  std::vector<nlohmann::json> out;
  out.reserve(entries.size());
  for (const LogEntry& entry : entries) {
    nlohmann::json object = nlohmann::json::object();
    object["id"] = entry.id;
    object["timestamp"] = entry.timestamp;
    object["message"] = entry.message;
    out.push_back(std::move(object));
  }
  return out;
}

nlohmann::json task_to_export_json(const Task& task) {
  nlohmann::json object = nlohmann::json::object();
  object["id"] = task.id;
  object["title"] = task.title;
  object["description"] = task.description;
  object["type"] = task.task_type;
  object["priority"] = priority_to_json(task.priority);
  object["status"] = status_to_json(task.status);
  object["effort"] = effort_to_json(task.effort);
  // An absent parent becomes null, so the key is present in every object. Both branches are
  // wrapped as json because the conditional needs one common type; deleted_at works alike.
  object["parent"] = task.parent ? nlohmann::json(*task.parent) : nlohmann::json(nullptr);
  object["created_at"] = task.created_at;
  object["updated_at"] = task.updated_at;
  object["deleted_at"] = task.deleted_at ? nlohmann::json(*task.deleted_at) : nlohmann::json(nullptr);
  object["labels"] = task.labels;
  object["blockers"] = task.blockers;
  object["logs"] = log_entries_to_json(task.logs);
  return object;
}

}  // namespace kiv
