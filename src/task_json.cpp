/*
 * Turns tasks and their log entries into JSON in two ways: as text appended to a caller's string,
 * and as nlohmann::json values. The text writers nest, from list to task to log entry, and all
 * append to the same string, so the order of the calls is the order of the output. Ids go through
 * display_id in both ways, except in collect_log_entries_json, which keeps them whole. Each way
 * spells out the member names itself, so a member added to one has to be added to the other to
 * keep them alike.
 */
#include "src/task_json.h"

#include <string_view>

#include "src/db/tasks.h"
#include "src/json.h"

namespace kiv {
namespace {

std::string display_id(std::string_view id) { return ShortId(id).text(); }

void write_display_id(std::string_view id, std::string& out) {
  write_json_string(display_id(id), out);
}

// The name is not escaped, so it must hold no quote, backslash or control character; the callers
// pass fixed literals. For id it appends "id": with the quotes and the colon.
void write_member_name(std::string_view name, std::string& out) {
  out += '"';
  out += name;
  out += "\":";
}

void write_optional_display_id(const std::optional<std::string>& id, std::string& out) {
  if (id) {
    write_display_id(*id, out);
  } else {
    out += "null";
  }
}

}  // namespace

void serialize_log_entry(const LogEntry& entry, std::string& out) {
  out += '{';
  write_member_name("id", out);
  write_display_id(entry.id, out);
  out += ',';
  write_member_name("timestamp", out);
  write_json_string(entry.timestamp, out);
  out += ',';
  write_member_name("message", out);
  write_json_string(entry.message, out);
  out += '}';
}

// No member is ever left out, an absent parent or deletion time being written as null, so the
// commas between members can be written unconditionally.
void serialize_task(const Task& task, std::string& out) {
  out += '{';
  write_member_name("id", out);
  write_display_id(task.id, out);
  out += ',';
  write_member_name("title", out);
  write_json_string(task.title, out);
  out += ',';
  write_member_name("description", out);
  write_json_string(task.description, out);
  out += ',';
  write_member_name("type", out);
  write_json_string(task.task_type, out);
  out += ',';
  write_member_name("priority", out);
  write_json_string(priority_word(task.priority), out);
  out += ',';
  write_member_name("status", out);
  write_json_string(status_word(task.status), out);
  out += ',';
  write_member_name("effort", out);
  write_json_string(effort_word(task.effort), out);
  out += ',';
  write_member_name("parent", out);
  write_optional_display_id(task.parent, out);
  out += ',';
  write_member_name("created_at", out);
  write_json_string(task.created_at, out);
  out += ',';
  write_member_name("updated_at", out);
  write_json_string(task.updated_at, out);
  out += ',';
  write_member_name("deleted_at", out);
  if (task.deleted_at) {
    write_json_string(*task.deleted_at, out);
  } else {
    out += "null";
  }
  out += ',';
  write_member_name("labels", out);
  write_json_string_array(task.labels, out);
  out += ',';
  write_member_name("blockers", out);
  out += '[';
  for (std::size_t i = 0; i < task.blockers.size(); ++i) {
    // The comma goes before each element but the first: two blockers get one comma, and none
    // leaves [].
    if (i > 0) out += ',';
    write_display_id(task.blockers[i], out);
  }
  out += "],";
  write_member_name("logs", out);
  out += '[';
  for (std::size_t i = 0; i < task.logs.size(); ++i) {
    if (i > 0) out += ',';
    serialize_log_entry(task.logs[i], out);
  }
  out += "]}";
}

// The object type sorts its keys, so the order of the assignments below doesn't show in the
// result, unlike in serialize_task, where the order of the calls is the member order.
nlohmann::json task_to_json_value(const Task& task) {
  nlohmann::json blockers = nlohmann::json::array();
  for (const auto& id : task.blockers) blockers.push_back(display_id(id));
  nlohmann::json logs = nlohmann::json::array();
  for (const auto& entry : task.logs) {
    // A braced list made up only of pairs that begin with a string becomes an object rather than
    // an array.
    logs.push_back(nlohmann::json{{"id", display_id(entry.id)},
                                  {"timestamp", entry.timestamp},
                                  {"message", entry.message}});
  }
  nlohmann::json value = nlohmann::json::object();
  value["id"] = display_id(task.id);
  value["title"] = task.title;
  value["description"] = task.description;
  value["type"] = task.task_type;
  value["priority"] = priority_to_json(task.priority);
  value["status"] = status_to_json(task.status);
  value["effort"] = effort_to_json(task.effort);
  // A default-constructed json is null, and both branches need the json type for the conditional
  // to compile.
  value["parent"] = task.parent ? nlohmann::json(display_id(*task.parent)) : nlohmann::json();
  value["created_at"] = task.created_at;
  value["updated_at"] = task.updated_at;
  value["deleted_at"] = task.deleted_at ? nlohmann::json(*task.deleted_at) : nlohmann::json();
  value["labels"] = task.labels;
  value["blockers"] = std::move(blockers);
  value["logs"] = std::move(logs);
  return value;
}

void tasks_json_array(std::span<const Task> tasks, std::string& out) {
  out += '[';
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    if (i > 0) out += ',';
    serialize_task(tasks[i], out);
  }
  out += ']';
}

std::string task_json_text(const Task& task) {
  std::string out;
  serialize_task(task, out);
  return out;
}

std::string labels_json_text(std::span<const std::string> labels) {
  std::string out;
  write_json_string_array(labels, out);
  return out;
}

nlohmann::json collect_log_entries_json(std::span<const LogEntry> entries) {
  // Starting from an explicit array makes no entries give [] instead of null.
  nlohmann::json list = nlohmann::json::array();
  for (const auto& entry : entries) {
    list.push_back(nlohmann::json{
        {"id", entry.id}, {"timestamp", entry.timestamp}, {"message", entry.message}});
  }
  return list;
}

}  // namespace kiv
