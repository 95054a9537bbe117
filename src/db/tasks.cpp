#include "src/db/tasks.h"

#include <algorithm>
#include <chrono>
#include <ctime>

#include "engine/common/value.h"
#include "engine/quib.h"
#include "src/json.h"
#include "src/sort.h"
#include "src/ulid.h"

namespace kiv {
namespace {

using quib::QuibValue;
using quib::QuibValueMap;
using quib::ValueView;
using EntryVisit = std::function<void(std::string_view, const ValueView&)>;

const QuibValueMap* map_of(const QuibValue& value) {
  const auto* map = value.as_map();
  return map ? &map->get() : nullptr;
}

// A map the reader goes into later: a child container of the document, or
// a map value held in place (the document's whole value, or a fixture).
struct MapRef {
  std::optional<quib::ContainerID> container;
  QuibValue value;
};

std::optional<MapRef> map_ref_of(const ValueView& view) {
  if (view.kind == QuibValue::Kind::kContainer) return MapRef{view.container, {}};
  if (view.kind == QuibValue::Kind::kMap) return MapRef{std::nullopt, view.nested};
  return std::nullopt;
}

// The tasks are read from the document's stored bytes in place, or from a
// whole value when `doc` is null. Calls visit for each entry of `ref`;
// false when it is not a map.
Result<bool> for_each_entry(const quib::QuibDoc* doc, const MapRef& ref, const EntryVisit& visit) {
  if (ref.container) {
    if (doc == nullptr || ref.container->container_type() != quib::ContainerType::Map) return false;
    auto visited = doc->visit_map(*ref.container, visit);
    if (!visited) return fail("{}", visited.error().message());
    // A map container that was never written reads as the empty map.
    return true;
  }
  const QuibValueMap* map = map_of(ref.value);
  if (!map) return false;
  for (const auto& [key, value] : *map) visit(key, ValueView::of(value));
  return true;
}

// A value counts as text where its JSON form would be a string: a string,
// or a container reference in its "zarn:" form.
std::optional<std::string> text_of(const ValueView& value) {
  if (value.kind == QuibValue::Kind::kString) return std::string(value.text);
  if (value.kind == QuibValue::Kind::kContainer) return "zarn:" + quib::display_string(*value.container);
  return std::nullopt;
}

// The keys of a task's map that the reader looks at.
enum Field { kTitle, kDescription, kType, kStatus, kPriority, kEffort, kParent, kCreatedAt, kUpdatedAt, kDeletedAt, kFieldCount };
constexpr std::string_view kFieldNames[kFieldCount] = {"title",    "description", "type",       "status",     "priority",
                                                      "effort",   "parent",      "created_at", "updated_at", "deleted_at"};

// A task map's entries as the reader keeps them: the text form of each
// known field (none when absent or not text) and the three child maps.
struct StoredFields {
  std::optional<std::string> text[kFieldCount];
  std::optional<MapRef> labels, blockers, logs;

  void take(std::string_view key, const ValueView& value) {
    for (int f = 0; f < kFieldCount; ++f) {
      if (key == kFieldNames[f]) {
        text[f] = text_of(value);
        return;
      }
    }
    if (key == "labels") labels = map_ref_of(value);
    else if (key == "blockers") blockers = map_ref_of(value);
    else if (key == "logs") logs = map_ref_of(value);
  }

  Result<std::string> required(Field f) {
    if (!text[f]) return fail("missing or non-string key '{}'", kFieldNames[f]);
    return std::move(*text[f]);
  }
  // Text under the field; none when absent, not text or empty.
  std::optional<std::string> optional(Field f) {
    if (!text[f] || text[f]->empty()) return std::nullopt;
    return std::move(text[f]);
  }
};

using MapEntries = std::vector<std::pair<std::string, std::optional<MapRef>>>;

// Sorts entries by key and keeps one per key: the last one visited, which
// is the one that holds.
void sort_keeping_last(MapEntries& entries) {
  auto out_of_order = std::adjacent_find(entries.begin(), entries.end(),
                                         [](const auto& a, const auto& b) { return a.first >= b.first; });
  if (out_of_order == entries.end()) return;
  stable_sort_by(entries, [](const auto& a, const auto& b) { return a.first < b.first; });
  auto last = std::unique(entries.rbegin(), entries.rend(), [](const auto& a, const auto& b) { return a.first == b.first; });
  entries.erase(entries.begin(), last.base());
}

// The keys of a child map in ascending byte order, each once, with the
// value that holds for it.
Result<MapEntries> child_entries(const quib::QuibDoc* doc, const MapRef& ref) {
  MapEntries entries;
  auto visited = for_each_entry(doc, ref, [&](std::string_view key, const ValueView& value) {
    entries.emplace_back(std::string(key), map_ref_of(value));
  });
  if (!visited) return std::unexpected(visited.error());
  sort_keeping_last(entries);
  return entries;
}

Result<LogEntry> read_log(const quib::QuibDoc* doc, std::string_view task_key, std::string_view log_key,
                          const std::optional<MapRef>& ref) {
  std::optional<std::string> timestamp, message;
  bool is_map = false;
  if (ref) {
    auto visited = for_each_entry(doc, *ref, [&](std::string_view key, const ValueView& value) {
      if (key == "timestamp") timestamp = text_of(value);
      else if (key == "message") message = text_of(value);
    });
    if (!visited) return std::unexpected(visited.error());
    is_map = *visited;
  }
  if (!is_map) return fail("log '{}' on task '{}' is not an object", log_key, task_key);
  auto id = parse_task_id(log_key);
  if (!id) return std::unexpected(id.error());
  if (!timestamp) return fail("missing or non-string key '{}'", "timestamp");
  if (!message) return fail("missing or non-string key '{}'", "message");
  return LogEntry{std::move(*id), std::move(*timestamp), std::move(*message)};
}

Result<Task> read_task_at(const quib::QuibDoc* doc, const std::string& key, const std::optional<MapRef>& ref,
                          TaskParts parts = TaskParts::all()) {
  StoredFields fields;
  bool is_map = false;
  if (ref) {
    auto visited = for_each_entry(doc, *ref, [&](std::string_view k, const ValueView& v) { fields.take(k, v); });
    if (!visited) return std::unexpected(visited.error());
    is_map = *visited;
  }
  if (!is_map) return fail("task '{}' is not an object", key);
  Task task;
  auto id = parse_task_id(key);
  if (!id) return std::unexpected(id.error());
  task.id = std::move(*id);

  auto title = fields.required(kTitle);
  if (!title) return std::unexpected(title.error());
  auto description = fields.required(kDescription);
  if (!description) return std::unexpected(description.error());
  auto type = fields.required(kType);
  if (!type) return std::unexpected(type.error());
  task.title = std::move(*title);
  task.description = std::move(*description);
  task.task_type = std::move(*type);

  auto status_word = fields.required(kStatus);
  if (!status_word) return std::unexpected(status_word.error());
  auto status = parse_status(*status_word);
  if (!status) return std::unexpected(status.error());
  task.status = *status;
  auto priority_word = fields.required(kPriority);
  if (!priority_word) return std::unexpected(priority_word.error());
  auto priority = parse_priority(*priority_word);
  if (!priority) return std::unexpected(priority.error());
  task.priority = *priority;
  auto effort_word = fields.required(kEffort);
  if (!effort_word) return std::unexpected(effort_word.error());
  auto effort = parse_effort(*effort_word);
  if (!effort) return std::unexpected(effort.error());
  task.effort = *effort;

  if (auto parent = fields.optional(kParent)) {
    auto parent_id = parse_task_id(*parent);
    if (!parent_id) return std::unexpected(parent_id.error());
    task.parent = std::move(*parent_id);
  }
  auto created_at = fields.required(kCreatedAt);
  if (!created_at) return std::unexpected(created_at.error());
  auto updated_at = fields.required(kUpdatedAt);
  if (!updated_at) return std::unexpected(updated_at.error());
  task.created_at = std::move(*created_at);
  task.updated_at = std::move(*updated_at);
  task.deleted_at = fields.optional(kDeletedAt);

  if (fields.labels && parts.labels) {
    auto labels = child_entries(doc, *fields.labels);
    if (!labels) return std::unexpected(labels.error());
    for (auto& entry : *labels) task.labels.push_back(std::move(entry.first));
  }
  if (fields.blockers && parts.blockers) {
    auto blockers = child_entries(doc, *fields.blockers);
    if (!blockers) return std::unexpected(blockers.error());
    for (const auto& entry : *blockers) {
      auto blocker = parse_task_id(entry.first);
      if (!blocker) return std::unexpected(blocker.error());
      task.blockers.push_back(std::move(*blocker));
    }
  }
  if (fields.logs && parts.logs) {
    auto logs = child_entries(doc, *fields.logs);
    if (!logs) return std::unexpected(logs.error());
    for (const auto& entry : *logs) {
      auto log = read_log(doc, key, entry.first, entry.second);
      if (!log) return std::unexpected(log.error());
      task.logs.push_back(std::move(*log));
    }
    std::stable_sort(task.logs.begin(), task.logs.end(),
                     [](const LogEntry& a, const LogEntry& b) { return a.id < b.id; });
  }
  return task;
}

// Every task of the entries of a `tasks` map (sorted, one per key), in
// ascending id order; the first malformed entry (keys in byte order) fails.
Result<std::vector<Task>> read_tasks(const quib::QuibDoc* doc, const MapEntries& entries, bool include_deleted,
                                     TaskParts parts) {
  std::vector<Task> records;
  records.reserve(entries.size());
  for (const auto& [key, ref] : entries) {
    auto task = read_task_at(doc, key, ref, parts);
    if (!task) return std::unexpected(task.error());
    if (include_deleted || !task->deleted_at) records.push_back(std::move(*task));
  }
  stable_sort_by(records, [](const Task& a, const Task& b) { return a.id < b.id; });
  return records;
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
  if (!root || tasks == root->end() || !map_of(tasks->second)) return fail("missing root tasks map");
  auto entries = child_entries(nullptr, MapRef{std::nullopt, tasks->second});
  if (!entries) return std::unexpected(entries.error());
  return read_tasks(nullptr, *entries, include_deleted, TaskParts::all());
}

Result<std::vector<Task>> tasks_from_document_json(const nlohmann::json& document, bool include_deleted) {
  return tasks_from_document_value(value_of_json(document), include_deleted);
}

namespace {

// The entries of the root map `tasks` whose keys `wanted` accepts (every
// key when it is empty), in key order, each key once; none when the
// document never stored that map.
Result<std::optional<MapEntries>> stored_task_entries(const Project& project,
                                                       const std::function<bool(std::string_view)>& wanted = {}) {
  quib::ContainerID root = quib::ContainerID::new_root("tasks", quib::ContainerType::Map);
  MapEntries entries;
  auto stored = project.doc->visit_map(root, [&](std::string_view key, const ValueView& value) {
    if (!wanted || wanted(key)) entries.emplace_back(std::string(key), map_ref_of(value));
  });
  if (!stored) return fail("{}", stored.error().message());
  if (!*stored) return std::optional<MapEntries>();
  sort_keeping_last(entries);
  return std::optional<MapEntries>(std::move(entries));
}

}  // namespace

// The tasks are read from the stored bytes in place; a document whose
// tasks map was never stored takes the whole-value path, which tells an
// empty map from a missing one.
Result<std::vector<Task>> load_tasks(const Project& project, bool include_deleted, TaskParts parts) {
  auto entries = stored_task_entries(project);
  if (!entries) return std::unexpected(entries.error());
  if (*entries) return read_tasks(project.doc.get(), **entries, include_deleted, parts);
  auto value = project.doc->get_deep_value();
  if (!value) return fail("{}", value.error().message());
  return tasks_from_document_value(*value, include_deleted);
}

Result<std::string> required_text(const nlohmann::json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return fail("missing or non-string key '{}'", key);
  return it->get<std::string>();
}

namespace {

// Whether `key` is `id` (upper case, as ids are written) in either letter case.
bool names_id(std::string_view key, std::string_view id) {
  if (key.size() != id.size()) return false;
  for (std::size_t i = 0; i < key.size(); ++i) {
    char c = key[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != id[i]) return false;
  }
  return true;
}

}  // namespace

// A lookup reads the one task it needs (and the task map's keys), so its
// cost does not grow with the size of the other tasks, and a malformed
// task elsewhere in the document does not fail it. An empty task map takes
// the whole-document path, which reports a missing one.
Result<std::optional<Task>> find_task(const Project& project, std::string_view id, bool include_deleted) {
  auto entries = stored_task_entries(project, [&](std::string_view key) { return names_id(key, id); });
  if (!entries) return std::unexpected(entries.error());
  if (!*entries) {
    auto tasks = load_tasks(project, include_deleted);
    if (!tasks) return std::unexpected(tasks.error());
    for (Task& task : *tasks) {
      if (task.id == id) return std::optional<Task>(std::move(task));
    }
    return std::optional<Task>();
  }
  // Keys that differ from the id in letter case only name the same task;
  // they are tried in byte order, which puts the canonical key first.
  for (const auto& [key, ref] : **entries) {
    auto task = read_task_at(project.doc.get(), key, ref);
    if (!task) return std::unexpected(task.error());
    if (include_deleted || !task->deleted_at) return std::optional<Task>(std::move(*task));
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
  std::string suffix(rest);
  for (char& c : suffix) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  // The suffix is matched against the ids the keys name; only the tasks
  // that match are read, to drop deleted ones.
  auto entries = stored_task_entries(project, [&](std::string_view key) {
    if (key.size() < suffix.size()) return false;
    return names_id(key.substr(key.size() - suffix.size()), suffix) && Ulid::parse(key).has_value();
  });
  if (!entries) return std::unexpected(entries.error());
  std::vector<std::string> ids;
  if (!*entries) {
    auto tasks = load_tasks(project, include_deleted);
    if (!tasks) return std::unexpected(tasks.error());
    ids = match_id_suffix(*tasks, suffix);
  } else {
    for (const auto& entry : **entries) {
      auto id = Ulid::parse(entry.first);
      if (!id) continue;
      std::string canonical = id->to_string();
      if (std::string_view(canonical).ends_with(suffix)) ids.push_back(std::move(canonical));
    }
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::vector<std::string> matches;
  for (const std::string& id : ids) {
    auto task = find_task(project, id, include_deleted);
    if (!task) return std::unexpected(task.error());
    if (*task) matches.push_back(id);
  }
  if (matches.empty()) return fail("task '{}' not found", rest);
  if (matches.size() > 1) return fail("task reference '{}' is ambiguous", rest);
  return matches.front();
}

Result<std::string> parse_task_id(std::string_view text) {
  // Ids as kiv writes them are canonical already.
  if (is_canonical_ulid_text(text)) return std::string(text);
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
