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

using quib::QuibValue;
using quib::QuibValueMap;

// The document is read as the engine's plain values (no JSON tree in
// between). A value counts as text where its JSON form would be a string:
// a string, or a container reference in its "zarn:" form.
std::optional<std::string> text_of(const QuibValue& value) {
  if (const auto* text = value.as_string()) return text->get();
  if (const auto* id = value.as_container()) return "zarn:" + quib::display_string(*id);
  return std::nullopt;
}

const QuibValueMap* map_of(const QuibValue& value) {
  const auto* map = value.as_map();
  return map ? &map->get() : nullptr;
}

// The entries of a map in ascending byte order of their keys, as a JSON
// object holds them, so the first malformed entry is the same one.
std::vector<const QuibValueMap::value_type*> sorted_entries(const QuibValueMap& map) {
  std::vector<const QuibValueMap::value_type*> entries;
  entries.reserve(map.size());
  for (const auto& entry : map) entries.push_back(&entry);
  std::sort(entries.begin(), entries.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  return entries;
}

Result<std::string> required_text(const QuibValueMap& object, std::string_view key) {
  auto it = object.find(key);
  std::optional<std::string> text = it == object.end() ? std::nullopt : text_of(it->second);
  if (!text) return fail("missing or non-string key '{}'", key);
  return std::move(*text);
}

// Text under `key`; none when absent, not text or empty.
std::optional<std::string> optional_text(const QuibValueMap& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  std::optional<std::string> text = text_of(it->second);
  if (!text || text->empty()) return std::nullopt;
  return text;
}

Result<LogEntry> log_entry_from_value(std::string_view task_key, std::string_view log_key, const QuibValue& value) {
  const QuibValueMap* log = map_of(value);
  if (!log) return fail("log '{}' on task '{}' is not an object", log_key, task_key);
  auto id = parse_task_id(log_key);
  if (!id) return std::unexpected(id.error());
  auto timestamp = required_text(*log, "timestamp");
  if (!timestamp) return std::unexpected(timestamp.error());
  auto message = required_text(*log, "message");
  if (!message) return std::unexpected(message.error());
  return LogEntry{std::move(*id), std::move(*timestamp), std::move(*message)};
}

Result<Task> task_from_value(const std::string& key, const QuibValue& value) {
  const QuibValueMap* fields = map_of(value);
  if (!fields) return fail("task '{}' is not an object", key);
  Task task;
  auto id = parse_task_id(key);
  if (!id) return std::unexpected(id.error());
  task.id = std::move(*id);

  auto title = required_text(*fields, "title");
  if (!title) return std::unexpected(title.error());
  auto description = required_text(*fields, "description");
  if (!description) return std::unexpected(description.error());
  auto type = required_text(*fields, "type");
  if (!type) return std::unexpected(type.error());
  task.title = std::move(*title);
  task.description = std::move(*description);
  task.task_type = std::move(*type);

  auto status_word = required_text(*fields, "status");
  if (!status_word) return std::unexpected(status_word.error());
  auto status = parse_status(*status_word);
  if (!status) return std::unexpected(status.error());
  task.status = *status;
  auto priority_word = required_text(*fields, "priority");
  if (!priority_word) return std::unexpected(priority_word.error());
  auto priority = parse_priority(*priority_word);
  if (!priority) return std::unexpected(priority.error());
  task.priority = *priority;
  auto effort_word = required_text(*fields, "effort");
  if (!effort_word) return std::unexpected(effort_word.error());
  auto effort = parse_effort(*effort_word);
  if (!effort) return std::unexpected(effort.error());
  task.effort = *effort;

  if (auto parent = optional_text(*fields, "parent")) {
    auto parent_id = parse_task_id(*parent);
    if (!parent_id) return std::unexpected(parent_id.error());
    task.parent = std::move(*parent_id);
  }
  auto created_at = required_text(*fields, "created_at");
  if (!created_at) return std::unexpected(created_at.error());
  auto updated_at = required_text(*fields, "updated_at");
  if (!updated_at) return std::unexpected(updated_at.error());
  task.created_at = std::move(*created_at);
  task.updated_at = std::move(*updated_at);
  task.deleted_at = optional_text(*fields, "deleted_at");

  auto child = [&](std::string_view name) -> const QuibValueMap* {
    auto it = fields->find(name);
    return it == fields->end() ? nullptr : map_of(it->second);
  };
  if (const QuibValueMap* labels = child("labels")) {
    for (const auto* entry : sorted_entries(*labels)) task.labels.push_back(entry->first);
  }
  if (const QuibValueMap* blockers = child("blockers")) {
    for (const auto* entry : sorted_entries(*blockers)) {
      auto blocker = parse_task_id(entry->first);
      if (!blocker) return std::unexpected(blocker.error());
      task.blockers.push_back(std::move(*blocker));
    }
  }
  if (const QuibValueMap* logs = child("logs")) {
    for (const auto* entry : sorted_entries(*logs)) {
      auto log = log_entry_from_value(key, entry->first, entry->second);
      if (!log) return std::unexpected(log.error());
      task.logs.push_back(std::move(*log));
    }
    std::stable_sort(task.logs.begin(), task.logs.end(),
                     [](const LogEntry& a, const LogEntry& b) { return a.id < b.id; });
  }
  return task;
}

// The engine value of a JSON document: objects become maps, arrays lists.
QuibValue value_of_json(const nlohmann::json& json) {
  switch (json.type()) {
    case nlohmann::json::value_t::boolean: return QuibValue::from_bool(json.get<bool>());
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned: return QuibValue::from_i64(json.get<std::int64_t>());
    case nlohmann::json::value_t::number_float: return QuibValue::from_double(json.get<double>());
    case nlohmann::json::value_t::string: return QuibValue::from_string(json.get<std::string>());
    case nlohmann::json::value_t::array: {
      quib::QuibValueList items;
      for (const auto& item : json) items.push_back(value_of_json(item));
      return QuibValue::from_list(std::move(items));
    }
    case nlohmann::json::value_t::object: {
      QuibValueMap map;
      for (const auto& [key, item] : json.items()) map.emplace(key, value_of_json(item));
      return QuibValue::from_map(std::move(map));
    }
    default: return QuibValue::null();
  }
}

}  // namespace

Result<std::vector<Task>> tasks_from_document_value(const QuibValue& document, bool include_deleted) {
  const QuibValueMap* root = map_of(document);
  auto tasks = root ? root->find("tasks") : QuibValueMap::const_iterator();
  const QuibValueMap* entries = root && tasks != root->end() ? map_of(tasks->second) : nullptr;
  if (!entries) return fail("missing root tasks map");
  std::vector<Task> records;
  records.reserve(entries->size());
  for (const auto* entry : sorted_entries(*entries)) {
    auto task = task_from_value(entry->first, entry->second);
    if (!task) return std::unexpected(task.error());
    if (include_deleted || !task->deleted_at) records.push_back(std::move(*task));
  }
  std::stable_sort(records.begin(), records.end(), [](const Task& a, const Task& b) { return a.id < b.id; });
  return records;
}

Result<std::vector<Task>> tasks_from_document_json(const nlohmann::json& document, bool include_deleted) {
  return tasks_from_document_value(value_of_json(document), include_deleted);
}

Result<std::vector<Task>> load_tasks(const Project& project, bool include_deleted) {
  auto value = project.doc->get_deep_value();
  if (!value) return fail("{}", value.error().message());
  return tasks_from_document_value(*value, include_deleted);
}

Result<std::string> required_text(const nlohmann::json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return fail("missing or non-string key '{}'", key);
  return it->get<std::string>();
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
