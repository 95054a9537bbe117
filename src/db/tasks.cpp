#include "src/db/tasks.h"

#include <algorithm>
#include <chrono>
#include <ctime>

#include "engine/common/value.h"
#include "engine/quib.h"
#include "src/json.h"
#include "src/ulid.h"

namespace kiv {
namespace {

// Text under `key`; none when absent, not text or empty.
std::optional<std::string> optional_text(const nlohmann::json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  const auto& text = it->get_ref<const std::string&>();
  if (text.empty()) return std::nullopt;
  return text;
}

Result<Task> task_from_json(const std::string& key, const nlohmann::json& value) {
  if (!value.is_object()) return fail("task '{}' is not an object", key);
  Task task;
  auto id = parse_task_id(key);
  if (!id) return std::unexpected(id.error());
  task.id = std::move(*id);

  auto title = required_text(value, "title");
  if (!title) return std::unexpected(title.error());
  auto description = required_text(value, "description");
  if (!description) return std::unexpected(description.error());
  auto type = required_text(value, "type");
  if (!type) return std::unexpected(type.error());
  task.title = std::move(*title);
  task.description = std::move(*description);
  task.task_type = std::move(*type);

  auto status_word = required_text(value, "status");
  if (!status_word) return std::unexpected(status_word.error());
  auto status = parse_status(*status_word);
  if (!status) return std::unexpected(status.error());
  task.status = *status;
  auto priority_word = required_text(value, "priority");
  if (!priority_word) return std::unexpected(priority_word.error());
  auto priority = parse_priority(*priority_word);
  if (!priority) return std::unexpected(priority.error());
  task.priority = *priority;
  auto effort_word = required_text(value, "effort");
  if (!effort_word) return std::unexpected(effort_word.error());
  auto effort = parse_effort(*effort_word);
  if (!effort) return std::unexpected(effort.error());
  task.effort = *effort;

  if (auto parent = optional_text(value, "parent")) {
    auto parent_id = parse_task_id(*parent);
    if (!parent_id) return std::unexpected(parent_id.error());
    task.parent = std::move(*parent_id);
  }
  auto created_at = required_text(value, "created_at");
  if (!created_at) return std::unexpected(created_at.error());
  auto updated_at = required_text(value, "updated_at");
  if (!updated_at) return std::unexpected(updated_at.error());
  task.created_at = std::move(*created_at);
  task.updated_at = std::move(*updated_at);
  task.deleted_at = optional_text(value, "deleted_at");

  if (auto labels = value.find("labels"); labels != value.end() && labels->is_object()) {
    task.labels = json_object_keys(*labels);
  }
  if (auto blockers = value.find("blockers"); blockers != value.end() && blockers->is_object()) {
    auto ids = blocker_ids_from_json(*blockers);
    if (!ids) return std::unexpected(ids.error());
    task.blockers = std::move(*ids);
  }
  if (auto logs = value.find("logs"); logs != value.end() && logs->is_object()) {
    for (const auto& [log_key, log_value] : logs->items()) {
      auto entry = log_entry_from_json(key, log_key, log_value);
      if (!entry) return std::unexpected(entry.error());
      task.logs.push_back(std::move(*entry));
    }
    std::stable_sort(task.logs.begin(), task.logs.end(),
                     [](const LogEntry& a, const LogEntry& b) { return a.id < b.id; });
  }
  return task;
}

}  // namespace

Result<std::vector<Task>> tasks_from_document_json(const nlohmann::json& document, bool include_deleted) {
  auto tasks = document.find("tasks");
  if (tasks == document.end() || !tasks->is_object()) return fail("missing root tasks map");
  std::vector<Task> records;
  records.reserve(tasks->size());
  for (const auto& [key, value] : tasks->items()) {
    auto task = task_from_json(key, value);
    if (!task) return std::unexpected(task.error());
    if (include_deleted || !task->deleted_at) records.push_back(std::move(*task));
  }
  std::stable_sort(records.begin(), records.end(), [](const Task& a, const Task& b) { return a.id < b.id; });
  return records;
}

Result<std::vector<Task>> load_tasks(const Project& project, bool include_deleted) {
  auto value = project.doc->get_deep_value();
  if (!value) return fail("{}", value.error().message());
  return tasks_from_document_json(quib::quib_value_to_json(*value), include_deleted);
}

Result<std::vector<std::string>> blocker_ids_from_json(const nlohmann::json& blockers) {
  std::vector<std::string> ids;
  for (const std::string& key : json_object_keys(blockers)) {
    auto id = parse_task_id(key);
    if (!id) return std::unexpected(id.error());
    ids.push_back(std::move(*id));
  }
  return ids;
}

Result<LogEntry> log_entry_from_json(std::string_view task_key, std::string_view log_key, const nlohmann::json& value) {
  if (!value.is_object()) return fail("log '{}' on task '{}' is not an object", log_key, task_key);
  auto id = parse_task_id(log_key);
  if (!id) return std::unexpected(id.error());
  auto timestamp = required_text(value, "timestamp");
  if (!timestamp) return std::unexpected(timestamp.error());
  auto message = required_text(value, "message");
  if (!message) return std::unexpected(message.error());
  return LogEntry{std::move(*id), std::move(*timestamp), std::move(*message)};
}

Result<std::optional<Task>> find_task(const Project& project, std::string_view id, bool include_deleted) {
  auto tasks = load_tasks(project, include_deleted);
  if (!tasks) return std::unexpected(tasks.error());
  for (Task& task : *tasks) {
    if (task.id == id) return std::optional<Task>(std::move(task));
  }
  return std::optional<Task>();
}

Result<BlockerPartition> partition_blockers(const Project& project, const std::vector<std::string>& blocker_ids) {
  BlockerPartition partition;
  for (const std::string& id : blocker_ids) {
    auto task = find_task(project, id, true);
    if (!task) return std::unexpected(task.error());
    bool open = *task && (*task)->status != TaskStatus::Closed && !(*task)->deleted_at;
    (open ? partition.open : partition.resolved).push_back(id);
  }
  return partition;
}

Result<std::string> resolve_task_ref(const Project& project, std::string_view reference, bool include_deleted) {
  std::string_view rest = reference;
  if (rest.starts_with("kiv-")) rest.remove_prefix(4);
  // An empty reference would be a suffix of every id: it names nothing.
  if (rest.empty()) return fail("task '{}' not found", rest);
  if (auto ulid = Ulid::parse(rest)) {
    auto found = find_task(project, ulid->to_string(), include_deleted);
    if (!found) return std::unexpected(found.error());
    if (*found) return (*found)->id;
  }
  auto tasks = load_tasks(project, include_deleted);
  if (!tasks) return std::unexpected(tasks.error());
  std::string suffix(rest);
  for (char& c : suffix) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  std::vector<std::string> matches = match_id_suffix(*tasks, suffix);
  if (matches.empty()) return fail("task '{}' not found", rest);
  if (matches.size() > 1) return fail("task reference '{}' is ambiguous", rest);
  return matches.front();
}

Result<std::string> required_text(const nlohmann::json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return fail("missing or non-string key '{}'", key);
  return it->get<std::string>();
}

Result<std::string> parse_task_id(std::string_view text) {
  auto id = Ulid::parse(text);
  if (!id) return std::unexpected(std::move(id.error()).context(fmt::format("invalid task id '{}'", text)));
  return id->to_string();
}

std::string now_timestamp() {
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm utc{};
  gmtime_r(&now, &utc);
  char buffer[32];
  std::size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return std::string(buffer, n);
}

ShortId::ShortId(std::string_view id) : text_("kiv-") {
  text_ += id.size() > 7 ? id.substr(id.size() - 7) : id;
}

nlohmann::json short_id_json(std::string_view id) { return ShortId(id).text(); }

std::vector<std::string> collect_short_ids_lenient(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  out.reserve(ids.size());
  for (const std::string& id : ids) {
    out.push_back(id.size() < 8 ? "kiv-" + id : ShortId(id).text());
  }
  return out;
}

}  // namespace kiv
