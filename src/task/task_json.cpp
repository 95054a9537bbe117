#include "src/task/task_json.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "src/db/tasks.h"
#include "src/json/json.h"

namespace kiv {
namespace {

enum class TaskMember {
  kId, kTitle, kDescription, kType, kPriority, kStatus, kEffort, kParent,
  kCreatedAt, kUpdatedAt, kDeletedAt, kLabels, kBlockers, kLogs,
};

enum class LogMember { kId, kTimestamp, kMessage };

template <class Member>
struct Key {
  Member member;
  std::string_view name;
};

// Every member of the two objects, in record order; the one list of which
// keys a task object has.
constexpr std::array<Key<TaskMember>, 14> kTaskRecordOrder = {{
    {TaskMember::kId, "id"},
    {TaskMember::kTitle, "title"},
    {TaskMember::kDescription, "description"},
    {TaskMember::kType, "type"},
    {TaskMember::kPriority, "priority"},
    {TaskMember::kStatus, "status"},
    {TaskMember::kEffort, "effort"},
    {TaskMember::kParent, "parent"},
    {TaskMember::kCreatedAt, "created_at"},
    {TaskMember::kUpdatedAt, "updated_at"},
    {TaskMember::kDeletedAt, "deleted_at"},
    {TaskMember::kLabels, "labels"},
    {TaskMember::kBlockers, "blockers"},
    {TaskMember::kLogs, "logs"},
}};

constexpr std::array<Key<LogMember>, 3> kLogRecordOrder = {{
    {LogMember::kId, "id"},
    {LogMember::kTimestamp, "timestamp"},
    {LogMember::kMessage, "message"},
}};

template <class Member, std::size_t N>
constexpr std::array<Key<Member>, N> in_key_order(std::array<Key<Member>, N> keys) {
  std::sort(keys.begin(), keys.end(), [](const Key<Member>& a, const Key<Member>& b) { return a.name < b.name; });
  return keys;
}

constexpr auto kTaskKeyOrder = in_key_order(kTaskRecordOrder);
constexpr auto kLogKeyOrder = in_key_order(kLogRecordOrder);

struct Rules {
  bool key_order;
  bool display_ids;
  bool logs;
};

constexpr Rules rules_of(TaskJsonForm form) {
  switch (form) {
    case TaskJsonForm::kFull: return {false, true, true};
    case TaskJsonForm::kListing: return {true, true, false};
    case TaskJsonForm::kExport: return {true, false, true};
  }
  return {false, true, true};
}

void write_id(std::string_view id, bool display, std::string& out) {
  if (display) {
    write_json_string(ShortId(id).text(), out);
  } else {
    write_json_string(id, out);
  }
}

void write_optional_string(const std::optional<std::string>& text, std::string& out) {
  if (text) {
    write_json_string(*text, out);
  } else {
    out += "null";
  }
}

void write_key(std::string_view name, std::string& out) {
  out += '"';
  out += name;
  out += "\":";
}

void write_log_entry(const LogEntry& entry, const Rules& rules, std::string& out) {
  out += '{';
  bool first = true;
  for (const auto& key : rules.key_order ? kLogKeyOrder : kLogRecordOrder) {
    if (!first) out += ',';
    first = false;
    write_key(key.name, out);
    switch (key.member) {
      case LogMember::kId: write_id(entry.id, rules.display_ids, out); break;
      case LogMember::kTimestamp: write_json_string(entry.timestamp, out); break;
      case LogMember::kMessage: write_json_string(entry.message, out); break;
    }
  }
  out += '}';
}

void write_member(const Task& task, TaskMember member, const Rules& rules, std::string& out) {
  switch (member) {
    case TaskMember::kId: write_id(task.id, rules.display_ids, out); return;
    case TaskMember::kTitle: write_json_string(task.title, out); return;
    case TaskMember::kDescription: write_json_string(task.description, out); return;
    case TaskMember::kType: write_json_string(task.task_type, out); return;
    case TaskMember::kPriority: write_json_string(priority_word(task.priority), out); return;
    case TaskMember::kStatus: write_json_string(status_word(task.status), out); return;
    case TaskMember::kEffort: write_json_string(effort_word(task.effort), out); return;
    case TaskMember::kParent:
      if (task.parent) {
        write_id(*task.parent, rules.display_ids, out);
      } else {
        out += "null";
      }
      return;
    case TaskMember::kCreatedAt: write_json_string(task.created_at, out); return;
    case TaskMember::kUpdatedAt: write_json_string(task.updated_at, out); return;
    case TaskMember::kDeletedAt: write_optional_string(task.deleted_at, out); return;
    case TaskMember::kLabels: write_json_string_array(task.labels, out); return;
    case TaskMember::kBlockers:
      out += '[';
      for (std::size_t i = 0; i < task.blockers.size(); ++i) {
        if (i > 0) out += ',';
        write_id(task.blockers[i], rules.display_ids, out);
      }
      out += ']';
      return;
    case TaskMember::kLogs:
      out += '[';
      for (std::size_t i = 0; i < task.logs.size(); ++i) {
        if (i > 0) out += ',';
        write_log_entry(task.logs[i], rules, out);
      }
      out += ']';
      return;
  }
}

std::string display_id(std::string_view id) { return ShortId(id).text(); }

}  // namespace

void write_task_json(const Task& task, TaskJsonForm form, std::string& out) {
  const Rules rules = rules_of(form);
  out += '{';
  bool first = true;
  for (const auto& key : rules.key_order ? kTaskKeyOrder : kTaskRecordOrder) {
    if (key.member == TaskMember::kLogs && !rules.logs) continue;
    if (!first) out += ',';
    first = false;
    write_key(key.name, out);
    write_member(task, key.member, rules, out);
  }
  out += '}';
}

void write_tasks_json_array(std::span<const Task> tasks, TaskJsonForm form, ChunkedOutput& out) {
  out.text() += '[';
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    if (i > 0) out.text() += ',';
    write_task_json(tasks[i], form, out.text());
    out.flush_if_full();
  }
  out.text() += ']';
}

void serialize_task(const Task& task, std::string& out) { write_task_json(task, TaskJsonForm::kFull, out); }

void serialize_log_entry(const LogEntry& entry, std::string& out) {
  write_log_entry(entry, rules_of(TaskJsonForm::kFull), out);
}

nlohmann::json task_to_json_value(const Task& task) {
  nlohmann::json blockers = nlohmann::json::array();
  for (const auto& id : task.blockers) blockers.push_back(display_id(id));
  nlohmann::json logs = nlohmann::json::array();
  for (const auto& entry : task.logs) {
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
  nlohmann::json list = nlohmann::json::array();
  for (const auto& entry : entries) {
    list.push_back(nlohmann::json{
        {"id", entry.id}, {"timestamp", entry.timestamp}, {"message", entry.message}});
  }
  return list;
}

}  // namespace kiv
