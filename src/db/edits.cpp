/*
 * Turns each task edit into changes on the project's in-memory document and then into one delta
 * file. The public functions check their free text, then hand a lambda to persist_edit, directly
 * or through edit_one, set_status or edit_key_set. The lambda gets the root map of tasks, finds or
 * creates a task's child map and sets keys on it. Errors travel back as Result values, and a
 * failing lambda stops persist_edit before the commit and the export. Changes the lambda made
 * before failing are not undone here, so edits that touch several tasks finish their lookups
 * before the first write.
 */
#include "src/db/edits.h"

#include <set>

#include "engine/doc/quib.h"
#include "src/db/tasks.h"
#include "src/db/ulid.h"
#include "src/text/utf8.h"

namespace kiv {
namespace {

using quib::MapHandler;

// Two overloads, so that export errors and all other engine errors can be turned into kiv's Error
// by the same call. Only the message is kept; callers add what they were doing with context().
Error engine_error(const quib::QuibError& error) { return Error(error.message()); }
Error engine_error(const quib::QuibEncodeError& error) { return Error(error.message()); }

// Drops the value of a successful engine call and keeps just the outcome, for calls whose result
// is not used further.
template <class T>
Result<> check(const quib::QuibResult<T>& result) {
  if (!result) return std::unexpected(engine_error(result.error()));
  return {};
}

// Text that is not UTF-8 would be written into a delta that no reader
// accepts, so each edit checks its text before it records anything.
Result<> require_utf8(std::string_view what, std::string_view text) {
  if (!is_valid_utf8(text)) return fail("{} is not valid UTF-8", what);
  return {};
}

// Does not look at the encoding of `value`: require_utf8 is a separate step, run by the edits that
// take free text.
Result<> set_text(MapHandler& map, std::string_view key, std::string_view value) {
  return check(map.insert(key, value));
}

// The child map of one task in `tasks`: none when the key is absent.
Result<std::optional<MapHandler>> task_map_by_id(const MapHandler& tasks, std::string_view id) {
  // Three outcomes are kept apart: absent gives an empty optional, a map gives its handler, any
  // other value under the id is an error. Callers decide what absence means: set_status ignores
  // it, import_tasks creates the task, existing_task fails.
  auto entry = tasks.get(id);
  if (!entry) return std::optional<MapHandler>();
  // as_map points into the local `entry`, so the handler is copied out before `entry` goes away.
  if (const MapHandler* map = entry->as_map()) return std::optional<MapHandler>(*map);
  return fail("task '{}' has invalid container type", id);
}

// The task's map, or "task not found".
Result<MapHandler> existing_task(const MapHandler& tasks, std::string_view id) {
  auto task = task_map_by_id(tasks, id);
  KIV_RETURN_IF_ERROR(task);
  // `task` is an optional inside a Result: the line above handled the failed lookup, this one
  // handles the lookup that worked but found nothing.
  if (!*task) return fail("task not found");
  return std::move(**task);
}

// The child map under `key`, created when absent.
Result<MapHandler> child_map(MapHandler& map, std::string_view key) {
  // A task that lacks the key gets an empty map here, and that creation becomes part of the
  // running edit.
  auto child = map.get_or_create_container(key, MapHandler::new_detached());
  if (!child) {
    return std::unexpected(engine_error(child.error()).context(fmt::format("failed to get or create map key '{}'", key)));
  }
  return std::move(*child);
}

Result<> stamp(MapHandler& task, std::string_view timestamp) { return set_text(task, "updated_at", timestamp); }

// Example: "ui, ,db," gives "ui" and "db". The piece between the first two commas is empty once
// trimmed, and so is the one after the last comma; both are dropped. An empty text gives no
// labels.
std::vector<std::string> split_labels(std::string_view text) {
  std::vector<std::string> labels;
  std::size_t start = 0;
  while (true) {
    std::size_t comma = text.find(',', start);
    std::string_view piece = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    piece = trim_white_space(piece);
    if (!piece.empty()) labels.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    // After a trailing comma `start` equals text.size(). substr accepts that position and gives an
    // empty piece, and find returns npos, so the loop ends in the next round.
    start = comma + 1;
  }
  return labels;
}

// Runs `edit` on the task of `id`, which must exist.
Result<std::filesystem::path> edit_one(Project& project, std::string_view id,
                                       const std::function<Result<>(MapHandler&)>& edit) {
  // The lookup runs inside the lambda, so a project not open for writing is reported before a
  // missing task. Capturing by reference works because persist_edit runs the lambda before it
  // returns.
  return persist_edit(project, [&](MapHandler& tasks) -> Result<> {
    auto task = existing_task(tasks, id);
    KIV_RETURN_IF_ERROR(task);
    return edit(*task);
  });
}

// Goes to persist_edit directly and not through edit_one, which would turn a missing task into an
// error.
Result<std::filesystem::path> set_status(Project& project, std::string_view id, std::string_view status,
                                         std::string_view timestamp) {
  return persist_edit(project, [&](MapHandler& tasks) -> Result<> {
    auto task = task_map_by_id(tasks, id);
    KIV_RETURN_IF_ERROR(task);
    // A missing task is no error here: the delta file then holds no change.
    if (!*task) return {};
    KIV_TRY(set_text(**task, "status", status));
    return stamp(**task, timestamp);
  });
}

}  // namespace

Result<std::filesystem::path> persist_edit(Project& project, const std::function<Result<>(MapHandler& tasks)>& edit) {
  if (!project.writable()) return fail("project '{}' is not open for writing", project.name);
  // Must be read before `edit` runs: the export below holds what came after this version, so a
  // version taken later would leave the edit out of the delta.
  quib::VersionVector before = project.doc->oplog_vv();
  MapHandler tasks = project.doc->get_map("tasks");
  KIV_TRY(edit(tasks));
  // The edit's changes sit in an open transaction until here; it is closed before the export that
  // has to carry them.
  project.doc->commit();
  auto delta = project.doc->export_blob(quib::ExportMode::updates(std::move(before)));
  // An error from here on comes after the commit, so the document in memory already holds the
  // edit.
  if (!delta) return std::unexpected(engine_error(delta.error()).context("failed to export quib update delta"));
  return write_delta_file(project, *delta);
}

Result<std::filesystem::path> create_task(Project& project, std::string_view id, std::string_view title,
                                          std::string_view description, std::string_view task_type,
                                          Priority priority, Effort effort, const std::optional<std::string>& parent,
                                          std::string_view timestamp, const std::optional<std::string>& labels) {
  // The texts are checked before persist_edit is entered, so a refused text leaves the document
  // untouched.
  KIV_TRY(require_utf8("title", title));
  KIV_TRY(require_utf8("description", description));
  KIV_TRY(require_utf8("type", task_type));
  if (labels) KIV_TRY(require_utf8("label", *labels));
  return persist_edit(project, [&](MapHandler& tasks) -> Result<> {
    // The id is not looked up first, unlike in import_tasks: the caller has to supply one that no
    // task has yet.
    auto created = tasks.insert_container(id, MapHandler::new_detached());
    if (!created) return std::unexpected(engine_error(created.error()).context("failed to create task map"));
    MapHandler& task = *created;
    KIV_TRY(set_text(task, "title", title));
    KIV_TRY(set_text(task, "description", description));
    KIV_TRY(set_text(task, "type", task_type));
    KIV_TRY(set_text(task, "priority", priority_word(priority)));
    KIV_TRY(set_text(task, "status", status_word(TaskStatus::Open)));
    KIV_TRY(set_text(task, "effort", effort_word(effort)));
    // No parent is stored as empty text, not as a missing key; repair_task clears a parent the
    // same way, and deleted_at below follows the same rule.
    KIV_TRY(set_text(task, "parent", parent ? std::string_view(*parent) : std::string_view()));
    KIV_TRY(set_text(task, "created_at", timestamp));
    KIV_TRY(set_text(task, "updated_at", timestamp));
    KIV_TRY(set_text(task, "deleted_at", ""));
    // Made even when they stay empty: with the ten text keys above they complete the thirteen keys
    // of a new task.
    for (std::string_view key : {"labels", "blockers", "logs"}) {
      KIV_TRY(check(task.insert_container(key, MapHandler::new_detached())));
    }
    if (labels) {
      auto label_map = child_map(task, "labels");
      KIV_RETURN_IF_ERROR(label_map);
      // Labels are the keys of a map and `true` is just a filler value, so "ui,ui" sets one key
      // twice and yields one label.
      for (const std::string& label : split_labels(*labels)) KIV_TRY(check(label_map->insert(label, true)));
    }
    return {};
  });
}

Result<std::filesystem::path> update_task(Project& project, std::string_view id, std::optional<TaskStatus> status,
                                          std::optional<Priority> priority, std::optional<Effort> effort,
                                          const std::optional<std::string>& title,
                                          const std::optional<std::string>& description, std::string_view timestamp) {
  if (title) KIV_TRY(require_utf8("title", *title));
  if (description) KIV_TRY(require_utf8("description", *description));
  return edit_one(project, id, [&](MapHandler& task) -> Result<> {
    // An empty optional leaves its key as it is, while a title or description that is present but
    // empty overwrites the old text with an empty one.
    if (status) KIV_TRY(set_text(task, "status", status_word(*status)));
    if (priority) KIV_TRY(set_text(task, "priority", priority_word(*priority)));
    if (effort) KIV_TRY(set_text(task, "effort", effort_word(*effort)));
    if (title) KIV_TRY(set_text(task, "title", *title));
    if (description) KIV_TRY(set_text(task, "description", *description));
    return stamp(task, timestamp);
  });
}

Result<std::filesystem::path> close_task(Project& project, std::string_view id, std::string_view timestamp) {
  return set_status(project, id, status_word(TaskStatus::Closed), timestamp);
}

// Touches status and updated_at only: a deleted_at set by delete_task stays.
Result<std::filesystem::path> reopen_task(Project& project, std::string_view id, std::string_view timestamp) {
  return set_status(project, id, status_word(TaskStatus::Open), timestamp);
}

Result<std::filesystem::path> append_log(Project& project, std::string_view id, std::string_view log_id,
                                         std::string_view timestamp, std::string_view message) {
  KIV_TRY(require_utf8("message", message));
  return edit_one(project, id, [&](MapHandler& task) -> Result<> {
    auto logs = child_map(task, "logs");
    KIV_RETURN_IF_ERROR(logs);
    // The log id is the entry's key in `logs` and is not repeated inside the entry.
    auto entry = logs->insert_container(log_id, MapHandler::new_detached());
    if (!entry) return std::unexpected(engine_error(entry.error()));
    KIV_TRY(set_text(*entry, "timestamp", timestamp));
    KIV_TRY(set_text(*entry, "message", message));
    return stamp(task, timestamp);
  });
}

namespace {

// Sets (`add`) or removes `key` in the child map `child` of one task.
Result<std::filesystem::path> edit_key_set(Project& project, std::string_view id, std::string_view child,
                                           std::string_view key, bool add, std::string_view timestamp) {
  // Labels and blockers are both sets kept as map keys, so presence of the key is what counts and
  // one function serves the two.
  return edit_one(project, id, [&](MapHandler& task) -> Result<> {
    auto map = child_map(task, child);
    KIV_RETURN_IF_ERROR(map);
    if (add) {
      KIV_TRY(check(map->insert(key, true)));
    } else {
      KIV_TRY(check(map->delete_key(key)));
    }
    // Reached also when the key was already present or already absent, so updated_at moves even if
    // the set stays the same.
    return stamp(task, timestamp);
  });
}

}  // namespace

Result<std::filesystem::path> add_label(Project& project, std::string_view id, std::string_view label,
                                        std::string_view timestamp) {
  KIV_TRY(require_utf8("label", label));
  return edit_key_set(project, id, "labels", label, true, timestamp);
}
Result<std::filesystem::path> remove_label(Project& project, std::string_view id, std::string_view label,
                                           std::string_view timestamp) {
  KIV_TRY(require_utf8("label", label));
  return edit_key_set(project, id, "labels", label, false, timestamp);
}
// Nothing here looks up whether a task with `blocker_id` exists. The id skips require_utf8, as ids
// come to the edits in canonical form.
Result<std::filesystem::path> add_blocker(Project& project, std::string_view id, std::string_view blocker_id,
                                          std::string_view timestamp) {
  return edit_key_set(project, id, "blockers", blocker_id, true, timestamp);
}
Result<std::filesystem::path> remove_blocker(Project& project, std::string_view id, std::string_view blocker_id,
                                             std::string_view timestamp) {
  return edit_key_set(project, id, "blockers", blocker_id, false, timestamp);
}

Result<std::filesystem::path> delete_task(Project& project, const std::vector<std::string>& ids,
                                          std::string_view timestamp) {
  // Used to tell deleted tasks from the others below; `ids` itself keeps the order and any
  // duplicates, which merely write the same values twice.
  const std::set<std::string, std::less<>> id_set(ids.begin(), ids.end());
  return persist_edit(project, [&](MapHandler& tasks) -> Result<> {
    // Every id is looked up before anything is recorded, so a missing one
    // leaves no half-made deletion in the open transaction.
    std::vector<MapHandler> targets;
    for (const std::string& id : ids) {
      auto task = existing_task(tasks, id);
      KIV_RETURN_IF_ERROR(task);
      targets.push_back(std::move(*task));
    }
    // Only ids and blockers are needed: a task with an unknown word is no
    // reason to refuse a deletion (it may be that very task).
    auto loaded = load_tasks_tolerating_words(project, true, TaskParts{false, true, false});
    KIV_RETURN_IF_ERROR(loaded);
    const std::vector<Task>* all = &loaded->tasks;
    for (MapHandler& task : targets) {
      KIV_TRY(set_text(task, "deleted_at", timestamp));
      KIV_TRY(set_text(task, "updated_at", timestamp));
      KIV_TRY(set_text(task, "status", status_word(TaskStatus::Closed)));
    }
    // A priority or effort word kiv does not know is left as it is: it may
    // be a newer peer's word, and writing one of ours over it would replace
    // it for every peer after the next sync.
    for (const Task& other : *all) {
      // Tasks being deleted keep their own blockers; only the others are cleared of references to
      // them.
      if (id_set.contains(other.id)) continue;
      // `other` is loaded data, so the task's map is fetched again to have something that can be
      // edited.
      auto task = task_map_by_id(tasks, other.id);
      KIV_RETURN_IF_ERROR(task);
      if (!*task) continue;
      auto blockers = child_map(**task, "blockers");
      KIV_RETURN_IF_ERROR(blockers);
      // Each id is removed without asking whether it is there, since removing an absent key is no
      // error. Deleting A and B turns the blockers {A, D} of another task into {D}. That task's
      // updated_at is not stamped.
      for (const std::string& id : ids) KIV_TRY(check(blockers->delete_key(id)));
    }
    return {};
  });
}

Result<std::filesystem::path> repair_task(Project& project, const std::vector<DoctorRepair>& repairs) {
  // Taken once, so that all repairs of one run carry the same time.
  const std::string timestamp = now_timestamp();
  return persist_edit(project, [&](MapHandler& tasks) -> Result<> {
    // Filled completely before the first write, so a missing task stops the run with nothing
    // changed. One handler is pushed per repair, even when a task comes up twice, because the loop
    // below pairs targets[i] with repairs[i].
    std::vector<MapHandler> targets;
    for (const DoctorRepair& repair : repairs) {
      // Both repair types have a task_id; the spelled-out return type makes this a reference into
      // `repairs` and not a copy.
      const std::string& id = std::visit([](const auto& r) -> const std::string& { return r.task_id; }, repair);
      auto task = task_map_by_id(tasks, id);
      KIV_RETURN_IF_ERROR(task);
      if (!*task) return fail("task {} not found during repair", id);
      targets.push_back(std::move(**task));
    }
    for (std::size_t i = 0; i < repairs.size(); ++i) {
      MapHandler& task = targets[i];
      if (const auto* remove = std::get_if<RemoveBlocker>(&repairs[i])) {
        auto blockers = child_map(task, "blockers");
        KIV_RETURN_IF_ERROR(blockers);
        KIV_TRY(check(blockers->delete_key(remove->blocker_id)));
      } else {
        // This branch stands for ClearParent, the only other alternative of DoctorRepair. A third
        // alternative would land here too and clear the parent unless it gets a branch of its own.
        KIV_TRY(set_text(task, "parent", ""));
      }
      KIV_TRY(stamp(task, timestamp));
    }
    return {};
  });
}

Result<std::filesystem::path> import_tasks(Project& project, const ImportTask& record) {
  // Pairs each text with the name used in the error message. The first pair spells out its type so
  // that the braced list can be deduced; the views point into `record`, which outlives the loop.
  for (auto [what, text] : {std::pair<std::string_view, std::string_view>{"title", record.title},
                            {"description", record.description},
                            {"type", record.task_type},
                            {"priority", record.priority},
                            {"status", record.status},
                            {"effort", record.effort},
                            {"created_at", record.created_at},
                            {"updated_at", record.updated_at},
                            {"deleted_at", record.deleted_at ? std::string_view(*record.deleted_at) : ""}}) {
    KIV_TRY(require_utf8(what, text));
  }
  for (const std::string& label : record.labels) KIV_TRY(require_utf8("label", label));
  for (const ImportLog& log : record.logs) {
    KIV_TRY(require_utf8("log id", log.id));
    KIV_TRY(require_utf8("timestamp", log.timestamp));
    KIV_TRY(require_utf8("message", log.message));
  }
  return persist_edit(project, [&](MapHandler& tasks) -> Result<> {
    auto existing = task_map_by_id(tasks, record.id);
    KIV_RETURN_IF_ERROR(existing);
    // Ids are checked before anything is recorded.
    std::vector<std::string> blockers;
    for (const std::string& blocker : record.blockers) {
      auto id = Ulid::parse(blocker);
      if (!id) return fail("invalid blocker id '{}'", blocker);
      // The parsed id is written back out and that form becomes the key, not the text given, so an
      // id has one spelling in the map.
      blockers.push_back(id->to_string());
    }
    // Kept parallel to record.logs: log_ids[i] is the key for record.logs[i] when the entries are
    // written below.
    std::vector<std::string> log_ids;
    for (const ImportLog& log : record.logs) {
      auto id = Ulid::parse(log.id);
      if (!id) return fail("invalid log id '{}'", log.id);
      log_ids.push_back(id->to_string());
    }

    // Holds either the task found or the one created next, so the writes below are the same for
    // both cases.
    std::optional<MapHandler> slot = std::move(*existing);
    if (!slot) {
      auto created = tasks.insert_container(record.id, MapHandler::new_detached());
      if (!created) return std::unexpected(engine_error(created.error()).context("failed to create task map"));
      slot.emplace(std::move(*created));
    }
    MapHandler& task = *slot;
    // All ten text keys are written, so on an existing task an absent parent or deleted_at in the
    // record replaces the old value with empty text.
    KIV_TRY(set_text(task, "title", record.title));
    KIV_TRY(set_text(task, "description", record.description));
    KIV_TRY(set_text(task, "type", record.task_type));
    KIV_TRY(set_text(task, "priority", record.priority));
    KIV_TRY(set_text(task, "status", record.status));
    KIV_TRY(set_text(task, "effort", record.effort));
    KIV_TRY(set_text(task, "parent", record.parent ? std::string_view(*record.parent) : std::string_view()));
    KIV_TRY(set_text(task, "created_at", record.created_at));
    KIV_TRY(set_text(task, "updated_at", record.updated_at));
    KIV_TRY(set_text(task, "deleted_at", record.deleted_at ? std::string_view(*record.deleted_at) : std::string_view()));

    // child_map and not insert_container as in create_task: the task may already have these maps,
    // and their entries have to survive the import.
    auto labels = child_map(task, "labels");
    KIV_RETURN_IF_ERROR(labels);
    for (const std::string& label : record.labels) KIV_TRY(check(labels->insert(label, true)));
    auto blocker_map = child_map(task, "blockers");
    KIV_RETURN_IF_ERROR(blocker_map);
    for (const std::string& blocker : blockers) KIV_TRY(check(blocker_map->insert(blocker, true)));
    auto logs = child_map(task, "logs");
    KIV_RETURN_IF_ERROR(logs);
    for (std::size_t i = 0; i < record.logs.size(); ++i) {
      auto entry = logs->insert_container(log_ids[i], MapHandler::new_detached());
      if (!entry) return std::unexpected(engine_error(entry.error()));
      KIV_TRY(set_text(*entry, "timestamp", record.logs[i].timestamp));
      KIV_TRY(set_text(*entry, "message", record.logs[i].message));
    }
    return {};
  });
}

}  // namespace kiv
