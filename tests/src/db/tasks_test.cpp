/*
 * Checks how tasks are read out of a project's document and how a reference to a task finds its
 * id. Malformed and lenient cases are built as JSON and passed straight to
 * tasks_from_document_json; cases that depend on the stored form are written with create_task and
 * persist_edit, then read with load_tasks from a project opened afresh. Errors are compared as
 * exact text, because the wording and which of several errors is reported are part of what is
 * tested. The lookup tests share a fixture of four tasks whose ids are chosen for their order and
 * their common endings. A last test covers the JSON made for export.
 */
#include "src/db/tasks.h"

#include <gtest/gtest.h>

#include "engine/doc/quib.h"
#include "src/db/edits.h"
#include "src/db/export_json.h"
#include "tests/src/db/db_fixture.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A full id is 26 characters, here 5 of prefix, 16 zeros and TASK1. The length matters: the cases
// below show ids of 9, 11, 4 and 3 characters being refused for it.
constexpr const char* kId = "01HZX0000000000000000TASK1";

// A complete stored task; tests change one member at a time.
json stored_task() {
  // The empty parent and deleted_at mean none: an empty parent is not checked as an id, and an
  // empty deleted_at reads back as no deletion time. Tests that break one member count on the rest
  // being valid, so a new required field has to be added here too.
  return {{"title", "t"},
          {"description", ""},
          {"type", "task"},
          {"priority", "high"},
          {"status", "open"},
          {"effort", "low"},
          {"parent", ""},
          {"created_at", "2024-05-01T09:30:00Z"},
          {"updated_at", "2024-05-01T09:30:00Z"},
          {"deleted_at", ""},
          {"labels", json::object()},
          {"blockers", json::object()},
          {"logs", json::object()}};
}

// The braces around key and task make an object, not an array, because nlohmann::json reads a list
// of pairs that each start with a string as an object. The key is passed in so that a test can
// also store a task under a malformed id.
json document_with(const std::string& key, json task) { return {{"meta", json::object()}, {"tasks", {{key, task}}}}; }

// Each document has one fault, so the error can have one source. The text compared is that of
// chain, which puts a cause on a line of its own: for the key kiv-TASK1 that is the invalid id,
// then its length of 9 against 26.
TEST(LoadTasks, EveryMalformedEntryFailsTheWholeCall) {
  // Overwrites a member that exists or adds one, so the same helper serves for wrong types and for
  // wrong words.
  auto with = [](const char* key, json value) {
    json task = stored_task();
    task[key] = std::move(value);
    return document_with(kId, task);
  };
  // Removes the member altogether, which for a required text must give the same error as a value
  // of the wrong type.
  auto without = [](const char* key) {
    json task = stored_task();
    task.erase(key);
    return document_with(kId, task);
  };
  struct Case {
    json document;
    std::string error;
  };
  // A tasks member that is present but is no map is an error, unlike an absent one, which the next
  // test reads as no tasks. Words are matched with their case, so Open is refused where open is
  // valid. Ids are checked in the task's key, its parent, its blockers and its logs, and a bad log
  // id is reported as an invalid task id as well.
  const Case cases[] = {
      {json{{"tasks", 5}}, "missing root tasks map"},
      {document_with(kId, "text"), "task '01HZX0000000000000000TASK1' is not an object"},
      {document_with("kiv-TASK1", stored_task()), "invalid task id 'kiv-TASK1'\ninvalid length 9, expected 26"},
      {without("title"), "missing or non-string key 'title'"},
      {with("description", 3), "missing or non-string key 'description'"},
      {without("type"), "missing or non-string key 'type'"},
      {with("status", "Open"), "invalid status 'Open'"},
      {without("status"), "missing or non-string key 'status'"},
      {with("priority", "urgent"), "invalid priority 'urgent'"},
      {with("effort", "huge"), "invalid effort 'huge'"},
      {with("parent", "kiv-TASK1XY"), "invalid task id 'kiv-TASK1XY'\ninvalid length 11, expected 26"},
      {without("created_at"), "missing or non-string key 'created_at'"},
      {with("updated_at", true), "missing or non-string key 'updated_at'"},
      {with("blockers", {{"nope", true}}), "invalid task id 'nope'\ninvalid length 4, expected 26"},
      {with("logs", {{"01HZX0000000000000000000G1", 1}}),
       "log '01HZX0000000000000000000G1' on task '01HZX0000000000000000TASK1' is not an object"},
      {with("logs", {{"bad", json::object()}}), "invalid task id 'bad'\ninvalid length 3, expected 26"},
      {with("logs", {{"01HZX0000000000000000000G1", {{"timestamp", "x"}}}}), "missing or non-string key 'message'"},
  };
  for (const Case& c : cases) {
    // Deleted tasks are included so that no case could pass over its task before checking it.
    auto tasks = tasks_from_document_json(c.document, true);
    ASSERT_FALSE(tasks) << c.document.dump();
    EXPECT_EQ(chain(tasks.error()), c.error) << c.document.dump();
  }
}

// No op ever wrote the tasks map of a project that has no task yet, so the
// map is in no document's value: that reads as no tasks.
TEST(LoadTasks, ADocumentWithoutTheTasksRootHasNoTasks) {
  auto tasks = tasks_from_document_json(json{{"meta", json::object()}}, true);
  ASSERT_TRUE(tasks) << chain(tasks.error());
  EXPECT_TRUE(tasks->empty());
}

// Only a key equal byte for byte to a field's name is that field: keys of
// the name's length that differ from it in one byte, at its start, middle
// or end, or only in letter case, are passed over, and the field counts as
// missing.
TEST(LoadTasks, AKeyThatDiffersFromAFieldNameInOneByteIsPassedOver) {
  struct Case {
    const char* field;
    const char* look_alike;
  };
  const Case cases[] = {
      {"type", "typE"},          {"type", "tXpe"},          {"title", "Title"},
      {"title", "tiXle"},        {"status", "statuS"},      {"status", "sXatus"},
      {"priority", "priorit_"},  {"priority", "prXority"},  {"created_at", "createX_at"},
      {"created_at", "created_aT"}, {"description", "descriXtion"}, {"description", "Description"},
  };
  for (const Case& c : cases) {
    // The valid value moves to the look-alike key, so the read can succeed only if the wrong key
    // is taken for the field. With type stored under tXpe, for example, the error must still name
    // type.
    json task = stored_task();
    json value = task[c.field];
    task.erase(c.field);
    task[c.look_alike] = value;
    auto tasks = tasks_from_document_json(document_with(kId, task), true);
    ASSERT_FALSE(tasks) << c.look_alike;
    EXPECT_EQ(chain(tasks.error()), fmt::format("missing or non-string key '{}'", c.field)) << c.look_alike;
  }
}

TEST(LoadTasks, TheFirstMalformedTaskOfALargeProjectFailsIt) {
  // Large enough that the tasks are checked on several threads.
  constexpr int kTasks = 5000;
  // Pads the number with zeros to 21 characters, which with the 5 of the prefix makes 26. The
  // fixed width makes the order of the ids the order of the numbers: 10 comes after 9, which it
  // would not without the padding.
  auto id = [](int i) { return fmt::format("01HZX{:0>21}", i); };
  // Fills in all the valid tasks first and then replaces the broken ones, so the count stays at
  // kTasks whatever is broken. The list is taken by value so that its tasks can be moved out.
  auto document = [&](std::vector<std::pair<int, json>> broken) {
    json tasks = json::object();
    for (int i = 0; i < kTasks; ++i) tasks[id(i)] = stored_task();
    for (auto& [i, task] : broken) tasks[id(i)] = std::move(task);
    return json{{"meta", json::object()}, {"tasks", std::move(tasks)}};
  };
  json bad_status = stored_task();
  bad_status["status"] = "Open";
  json no_title = stored_task();
  no_title.erase("title");

  auto all = tasks_from_document_json(document({}), true);
  ASSERT_TRUE(all) << chain(all.error());
  ASSERT_EQ(all->size(), static_cast<std::size_t>(kTasks));
  // The last element having the highest id shows that the results of the threads are put together
  // in id order.
  EXPECT_EQ(all->back().id, id(kTasks - 1));
  struct Case {
    std::vector<std::pair<int, json>> broken;
    std::string error;
  };
  // With two broken tasks the error must be that of the lower id, whichever thread meets its own
  // first. Tasks 3000 and 4500 give the missing title of 3000; tasks 10 and 3000 give the bad
  // status of 10. The two faults have different messages so that the result tells which task was
  // reported.
  const Case cases[] = {
      {{{4500, bad_status}}, "invalid status 'Open'"},
      {{{3000, no_title}, {4500, bad_status}}, "missing or non-string key 'title'"},
      {{{10, bad_status}, {3000, no_title}}, "invalid status 'Open'"},
  };
  for (const Case& c : cases) {
    auto tasks = tasks_from_document_json(document(c.broken), true);
    ASSERT_FALSE(tasks);
    EXPECT_EQ(chain(tasks.error()), c.error);
  }
}

// Covers what is accepted rather than refused: optional members of the wrong type count as absent,
// unknown members are ignored, and ids in lower case are turned into upper case wherever they
// occur.
TEST(LoadTasks, ReadsFieldsLeniently) {
  json task = stored_task();
  task["parent"] = 7;              // not text: no parent
  task["labels"] = "not a map";    // no labels, no error
  task["extra"] = "ignored";
  json deleted = stored_task();
  deleted["deleted_at"] = "2024-06-01T00:00:00Z";
  json logged = stored_task();
  logged["parent"] = "01hzx0000000000000000task1";
  // Labels come back in byte order, in which capitals precede small letters: B, a, b.
  logged["labels"] = {{"b", true}, {"a", true}, {"B", true}};
  logged["blockers"] = {{"01hzx0000000000000000task2", true}};
  logged["logs"] = {{"01HZX0000000000000000000G2", {{"timestamp", "t2"}, {"message", "second"}}},
                    {"01HZX0000000000000000000G1", {{"timestamp", "t1"}, {"message", "first"}}}};
  // As raw keys the lower-case task1 sorts after both upper-case ids, since H is a lower byte than
  // h. It is still expected first below, so the order must be that of the ids after they are put
  // in upper case.
  json document = {{"tasks",
                    {{"01HZX0000000000000000TASK3", task},
                     {"01HZX0000000000000000TASK2", deleted},
                     {"01hzx0000000000000000task1", logged}}}};

  auto all = tasks_from_document_json(document, true);
  ASSERT_TRUE(all) << chain(all.error());
  ASSERT_EQ(all->size(), 3u);
  const Task& first = (*all)[0];
  EXPECT_EQ(first.id, "01HZX0000000000000000TASK1");
  EXPECT_EQ(first.parent, "01HZX0000000000000000TASK1");
  EXPECT_EQ(first.labels, (std::vector<std::string>{"B", "a", "b"}));
  EXPECT_EQ(first.blockers, std::vector<std::string>{"01HZX0000000000000000TASK2"});
  ASSERT_EQ(first.logs.size(), 2u);
  EXPECT_EQ(first.logs[0].message, "first");
  EXPECT_EQ((*all)[1].deleted_at, "2024-06-01T00:00:00Z");
  EXPECT_EQ((*all)[2].parent, std::nullopt);
  EXPECT_TRUE((*all)[2].labels.empty());
  EXPECT_EQ((*all)[2].deleted_at, std::nullopt);

  // Leaving out deleted tasks drops TASK2, so TASK3 moves from index 2 to index 1.
  auto live = tasks_from_document_json(document, false);
  ASSERT_TRUE(live);
  ASSERT_EQ(live->size(), 2u);
  EXPECT_EQ((*live)[1].id, "01HZX0000000000000000TASK3");
}

TEST_F(DbTest, ALargeStoredProjectIsReadWholeAndFailsAtItsFirstMalformedTask) {
  // Large enough that its maps are read on several threads.
  constexpr int kTasks = 3000;
  auto id = [](int i) { return fmt::format("01HZX{:0>21}", i); };
  auto project = create_project(root(), "p");
  ASSERT_TRUE(project);
  // The whole project is written as one edit. The tasks get no parent, deleted_at or logs, which
  // also shows that a stored task may lack these and still be read in full.
  ASSERT_TRUE(persist_edit(*project, [&](quib::MapHandler& tasks) -> Result<> {
    for (int i = 0; i < kTasks; ++i) {
      auto task = tasks.insert_container(id(i), quib::MapHandler::new_detached());
      if (!task) return fail("edit failed");
      for (const char* key : {"title", "description", "type", "created_at", "updated_at"}) {
        if (!task->insert(key, fmt::format("{} {}", key, i))) return fail("edit failed");
      }
      if (!task->insert("status", "open") || !task->insert("priority", "low") || !task->insert("effort", "high")) {
        return fail("edit failed");
      }
      // The labels of this one task are stored as a value inside the task's map, where the others
      // have a container of their own. Both forms must read alike.
      if (i == 1234) {
        // A plain map value rather than a child map.
        quib::QuibValueMap plain;
        plain.emplace("plain", quib::QuibValue::from_bool(true));
        if (!task->insert("labels", quib::QuibValue::from_map(std::move(plain)))) return fail("edit failed");
      } else {
        auto labels = task->insert_container("labels", quib::MapHandler::new_detached());
        if (!labels || !labels->insert(fmt::format("l{}", i % 7), true)) return fail("edit failed");
      }
      // Task 0 has no earlier task to name as its blocker, so it is left without a blockers map,
      // which must read as an empty list.
      if (i == 0) continue;
      auto blockers = task->insert_container("blockers", quib::MapHandler::new_detached());
      if (!blockers || !blockers->insert(id(i - 1), true)) return fail("edit failed");
    }
    return {};
  }));
  auto reopened = open_project(root(), "p");
  ASSERT_TRUE(reopened);
  auto all = load_tasks(*reopened, true);
  ASSERT_TRUE(all) << chain(all.error());
  ASSERT_EQ(all->size(), static_cast<std::size_t>(kTasks));
  // Picks the task without blockers, an ordinary one, the one with the plain map and the last one.
  // Task 10, for instance, has label l3, as 10 % 7 is 3, and is blocked by task 9. The index
  // equals the number because the tasks come in id order.
  for (int i : {0, 10, 1234, 2999}) {
    const Task& task = (*all)[static_cast<std::size_t>(i)];
    EXPECT_EQ(task.id, id(i));
    EXPECT_EQ(task.title, fmt::format("title {}", i));
    EXPECT_EQ(task.priority, Priority::Low);
    EXPECT_EQ(task.effort, Effort::High);
    EXPECT_EQ(task.labels, std::vector<std::string>{i == 1234 ? "plain" : fmt::format("l{}", i % 7)});
    EXPECT_EQ(task.blockers, i == 0 ? std::vector<std::string>{} : std::vector<std::string>{id(i - 1)});
  }

  ASSERT_TRUE(persist_edit(*project, [&](quib::MapHandler& tasks) -> Result<> {
    // Two tasks are broken in different fields, and the status error of 2500 must win over the
    // priority error of 2900. The words are written straight into the map because create_task
    // takes the priority as an enum, which cannot hold a word such as urgent.
    for (auto [i, key, word] : {std::tuple{2500, "status", "Open"}, {2900, "priority", "urgent"}}) {
      auto task = tasks.get(id(i));
      if (!task || !task->as_map()) return fail("no task");
      quib::MapHandler map = *task->as_map();
      if (!map.insert(key, word)) return fail("edit failed");
    }
    return {};
  }));
  auto broken = open_project(root(), "p");
  ASSERT_TRUE(broken);
  // Leaving out the lists does not leave out the check of status and priority, so the error is
  // still found.
  auto failed = load_tasks(*broken, true, TaskParts::fields_only());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "invalid status 'Open'");
}

// A task field holding a child container reads as the document's whole
// value shows it: a child Text is its text, a child of any other kind is no
// text. The reader of the stored maps and the reader of the whole value
// agree on every case.
TEST_F(DbTest, ChildContainersInTaskFieldsReadAsTheDocumentShowsThem) {
  enum class Kind { kText, kMap, kList };
  struct Case {
    std::vector<std::string> path;  // below the task's map; empty: the task itself
    Kind kind;
    std::string text;      // of a child Text
    std::string expected;  // the error, or what the task reads as
  };
  constexpr const char* kLog = "01HZX0000000000000000000G1";
  // Folds a task into one line so that a case can state its whole outcome as a string. A dash
  // stands for no parent or no deletion time, and substr(20) keeps the last 6 of a log id's 26
  // characters, here 0000G1. Type and effort are not in the line, so a change in them would not
  // show.
  auto read_as = [](const Task& task) {
    std::string out = fmt::format("{}|{}|{}|{}|{}|{}|{}|", task.title, task.description, priority_word(task.priority),
                                  status_word(task.status), task.parent.value_or("-"), task.deleted_at.value_or("-"),
                                  fmt::join(task.labels, ","));
    for (const LogEntry& log : task.logs) out += fmt::format("{}={}@{}", log.id.substr(20), log.message, log.timestamp);
    return out;
  };
  // What the task reads as when the replaced field counts as absent, as for a parent that is a map
  // or a deleted_at that is a list.
  const std::string as_created = "t|d|high|open|-|-|a|0000G1=m@ts";
  // A required field that is no text is an error, while an optional one is dropped: labels held as
  // a Text leave the label list empty. A child Text goes through the same checks as a plain
  // string, so the status Open is refused and a parent in lower case is put in upper case.
  const Case cases[] = {
      {{"title"}, Kind::kText, "from text", "from text|d|high|open|-|-|a|0000G1=m@ts"},
      {{"title"}, Kind::kMap, "", "missing or non-string key 'title'"},
      {{"description"}, Kind::kList, "", "missing or non-string key 'description'"},
      {{"priority"}, Kind::kText, "low", "t|d|low|open|-|-|a|0000G1=m@ts"},
      {{"status"}, Kind::kText, "Open", "invalid status 'Open'"},
      {{"effort"}, Kind::kMap, "", "missing or non-string key 'effort'"},
      {{"parent"}, Kind::kText, "01hzx0000000000000000par3n", "t|d|high|open|01HZX0000000000000000PAR3N|-|a|0000G1=m@ts"},
      {{"parent"}, Kind::kMap, "", as_created},
      {{"deleted_at"}, Kind::kText, "2024-06-01T00:00:00Z", "t|d|high|open|-|2024-06-01T00:00:00Z|a|0000G1=m@ts"},
      {{"deleted_at"}, Kind::kList, "", as_created},
      {{"labels"}, Kind::kText, "a", "t|d|high|open|-|-||0000G1=m@ts"},
      {{"logs", kLog, "message"}, Kind::kText, "from text", "t|d|high|open|-|-|a|0000G1=from text@ts"},
      {{"logs", kLog, "timestamp"}, Kind::kMap, "", "missing or non-string key 'timestamp'"},
      {{"logs", kLog}, Kind::kText, "x", "log '01HZX0000000000000000000G1' on task '01HZX0000000000000000TASK1' is not an object"},
      {{}, Kind::kText, "x", "task '01HZX0000000000000000TASK1' is not an object"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string trace = fmt::format("{} {}", fmt::join(c.path, "/"), static_cast<int>(c.kind));
    // Each case gets a project of its own, since a task broken by one case would make the next
    // one's read fail.
    auto project = create_project(root(), fmt::format("p{}", n++));
    ASSERT_TRUE(project);
    ASSERT_TRUE(create_task(*project, kId, "t", "d", "task", Priority::High, Effort::Low, std::nullopt,
                            "2024-05-01T09:30:00Z", std::string("a")));
    ASSERT_TRUE(append_log(*project, kId, kLog, "ts", "m"));
    ASSERT_TRUE(persist_edit(*project, [&](quib::MapHandler& tasks) -> Result<> {
      // Walks down so that map ends as the container holding the last key. For logs, kLog, message
      // it goes from the tasks map to the task, its logs and the log entry, and leaves key at
      // message. An empty path skips the loop, so the task itself is replaced in the tasks map.
      quib::MapHandler map = tasks;
      std::string key = kId;
      for (const std::string& step : c.path) {
        auto child = map.get(key);
        if (!child || !child->as_map()) return fail("no map under {}", key);
        map = *child->as_map();
        key = step;
      }
      // Each branch is wrapped in quib::Handler because the conditional operator needs a common
      // type for the three kinds.
      quib::Handler child = c.kind == Kind::kText  ? quib::Handler(quib::TextHandler::new_detached())
                            : c.kind == Kind::kMap ? quib::Handler(quib::MapHandler::new_detached())
                                                   : quib::Handler(quib::ListHandler::new_detached());
      auto inserted = map.insert_container(key, child);
      if (!inserted) return fail("{}", inserted.error().message());
      // The text is written through the handler that insert_container returned, which is the one
      // in the document, not through the detached one made above.
      if (const auto* text = inserted->get_if<quib::TextHandler>()) {
        quib::TextHandler handler = *text;
        if (!handler.insert(0, c.text)) return fail("text insert failed");
      }
      return {};
    })) << trace;
    auto reopened = open_project(root(), project->name);
    ASSERT_TRUE(reopened) << trace;
    auto stored = load_tasks(*reopened, true);
    auto whole_value = reopened->doc->get_deep_value();
    ASSERT_TRUE(whole_value) << trace;
    auto from_value = tasks_from_document_value(*whole_value, true);
    // Turns a result into either its error chain or the task's line, so both readers can be held
    // to the same expected string. A count other than one is shown as such instead of reading a
    // task that may not be there.
    auto shown = [&](const Result<std::vector<Task>>& tasks) {
      if (!tasks) return chain(tasks.error());
      return tasks->size() == 1 ? read_as(tasks->front()) : fmt::format("{} tasks", tasks->size());
    };
    EXPECT_EQ(shown(stored), c.expected) << trace;
    EXPECT_EQ(shown(from_value), c.expected) << trace;
  }
}

TEST(DisplayIds, ShortAndLenientForms) {
  EXPECT_EQ(ShortId("01HZX0000000000000000TASK1").text(), "kiv-00TASK1");
  EXPECT_EQ(fmt::format("{}", ShortId("01HZX00000000000000ABCDEFG")), "kiv-ABCDEFG");
  EXPECT_EQ(short_id_json("01HZX00000000000000ABCDEFG"), json("kiv-ABCDEFG"));
  // The short form keeps the last 7 characters. Shorter or equal input is kept whole instead of
  // being refused, as with abc and 1234567, while 12345678 loses its first character.
  EXPECT_EQ(collect_short_ids_lenient({"abc", "1234567", "12345678", "01HZX00000000000000ABCDEFG"}),
            (std::vector<std::string>{"kiv-abc", "kiv-1234567", "kiv-2345678", "kiv-ABCDEFG"}));
  std::string now = now_timestamp();
  // The form is that of 2024-05-01T09:30:00Z: 10 characters of date, so the T is at index 10, and
  // 20 in all with the Z.
  EXPECT_EQ(now.size(), 20u);
  EXPECT_EQ(now.back(), 'Z');
  EXPECT_EQ(now[10], 'T');
}

// Holds a project with two open tasks, one closed and one deleted. In id order they are kClosed,
// kDeleted, kFirst, kSecond, and the tests index loaded lists by that order, so a changed or added
// id can shift those indexes.
class TaskLookupTest : public DbTest {
 protected:
  void SetUp() override {
    auto project = create_project(root(), "p");
    ASSERT_TRUE(project);
    project_ = std::move(*project);
    for (const char* id : {kFirst, kSecond, kClosed, kDeleted}) {
      // The id doubles as the title, so a test can tell from the title alone that it was given the
      // right task.
      ASSERT_TRUE(create_task(project_, id, id, "", "task", Priority::Medium, Effort::Medium, std::nullopt,
                              "2024-05-01T09:30:00Z", std::nullopt));
    }
    ASSERT_TRUE(close_task(project_, kClosed, "2024-05-02T00:00:00Z"));
    ASSERT_TRUE(delete_task(project_, {kDeleted}, "2024-05-02T00:00:00Z"));
  }

  // Shares its last five characters, ZQ7P2, with kSecond, which makes that ending ambiguous. One
  // more character tells them apart: 4ZQ7P2 fits this id and not the other, which has an 8 there.
  static constexpr const char* kFirst = "01HZX00000000000000K4ZQ7P2";
  static constexpr const char* kSecond = "01HZX00000000000000M8ZQ7P2";
  static constexpr const char* kClosed = "01HZX000000000000000C0SED0";
  // Deletion marks the task and keeps it stored, so it can still be found when deleted tasks are
  // asked for.
  static constexpr const char* kDeleted = "01HZX000000000000000DE1ETD";
  Project project_;
};

TEST_F(TaskLookupTest, ResolveTaskRef) {
  struct Case {
    std::string reference;
    bool include_deleted;
    std::string expected;  // the id or the error
  };
  // A reference matches the end of an id in any letter case, with or without the kiv- prefix.
  // Errors quote it without the prefix but in the case it was given, so kiv-zq7p2 is reported as
  // zq7p2. An empty reference, which is the end of every id, must be not found rather than
  // ambiguous. A deleted task stays hidden even from its full id unless deleted ones are included.
  const Case cases[] = {
      {kFirst, false, kFirst},
      {"01hzx00000000000000k4zq7p2", false, kFirst},
      {"kiv-K4ZQ7P2", false, kFirst},
      {"k4zq7p2", false, kFirst},
      {"4ZQ7P2", false, kFirst},
      {"kiv-m8zq7p2", false, kSecond},
      {"ZQ7P2", false, "task reference 'ZQ7P2' is ambiguous"},
      {"kiv-zq7p2", false, "task reference 'zq7p2' is ambiguous"},
      {"X1", false, "task 'X1' not found"},
      {"DE1ETD", false, "task 'DE1ETD' not found"},
      {kDeleted, false, std::string("task '") + kDeleted + "' not found"},
      {"DE1ETD", true, kDeleted},
      {"C0SED0", false, kClosed},
      {"", false, "task '' not found"},
      {"kiv-", false, "task '' not found"},
      {"", true, "task '' not found"},
  };
  // As edited, and reopened so that the tasks map is read from its stored
  // bytes; the lookup of the task a reference names must agree with the
  // reference's resolution.
  auto reopened = open_project(root(), "p");
  ASSERT_TRUE(reopened);
  for (const Project* project : {&project_, &*reopened}) {
    for (const Case& c : cases) {
      auto id = resolve_task_ref(*project, c.reference, c.include_deleted);
      EXPECT_EQ(id ? *id : id.error().message(), c.expected) << c.reference;
      auto task = find_task_by_ref(*project, c.reference, c.include_deleted);
      ASSERT_EQ(task.has_value(), id.has_value()) << c.reference;
      if (!task) {
        EXPECT_EQ(task.error().message(), c.expected) << c.reference;
        continue;
      }
      ASSERT_TRUE(*task) << c.reference;
      EXPECT_EQ((*task)->id, c.expected) << c.reference;
      // Compares the whole task, so the lookup by reference cannot return the right id with other
      // fields differing from those find_task reads.
      EXPECT_EQ(**task, **find_task(*project, *id, c.include_deleted)) << c.reference;
    }
  }
}

TEST_F(TaskLookupTest, FindAndPartition) {
  auto found = find_task(project_, kFirst, false);
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->title, kFirst);
  // An id that matches nothing is a success holding no task, not an error, which is why the result
  // is dereferenced before it is tested.
  EXPECT_FALSE(*find_task(project_, "01hzx00000000000000k4zq7p2", false));  // exact bytes only
  EXPECT_FALSE(*find_task(project_, kDeleted, false));
  EXPECT_TRUE(*find_task(project_, kDeleted, true));

  ASSERT_TRUE(update_task(project_, kSecond, TaskStatus::InProgress, {}, {}, {}, {}, "2024-05-03T00:00:00Z"));
  const std::string missing = "01HZX00000000000000M1SS1NG";
  // A blocker that is closed, deleted or not in the project counts as resolved, while one in
  // progress still blocks. Both lists keep the order of the input: kSecond stays ahead of kFirst
  // although its id is higher.
  auto partition = partition_blockers(project_, {kClosed, kSecond, missing, kFirst, kDeleted});
  ASSERT_TRUE(partition);
  EXPECT_EQ(partition->open, (std::vector<std::string>{kSecond, kFirst}));
  EXPECT_EQ(partition->resolved, (std::vector<std::string>{kClosed, missing, kDeleted}));
}

TEST_F(TaskLookupTest, LookupsReadOnlyTheTasksTheyNeed) {
  // A malformed task elsewhere fails the whole listing, not the lookups.
  const std::string broken = "01HZX00000000000000BR0KEN0";
  ASSERT_TRUE(persist_edit(project_, [&](quib::MapHandler& tasks) -> Result<> {
    // This id sorts before kFirst and before the urgent task added next, so the full listing below
    // must report this task's missing description and not the unknown priority.
    auto task = tasks.insert_container(broken, quib::MapHandler::new_detached());
    if (!task || !task->insert("title", "no other fields")) return fail("edit failed");
    return {};
  }));
  // A task whose priority word is unknown is still named by references,
  // but reading it fails.
  const std::string urgent = "01HZX00000000000000VRGENT0";
  ASSERT_TRUE(create_task(project_, urgent, "u", "", "task", Priority::High, Effort::Low, std::nullopt,
                          "2024-05-01T09:30:00Z", std::nullopt));
  ASSERT_TRUE(persist_edit(project_, [&](quib::MapHandler& tasks) -> Result<> {
    auto task = tasks.get(urgent);
    if (!task || !task->as_map()) return fail("no task map");
    quib::MapHandler map = *task->as_map();
    if (!map.insert("priority", "urgent")) return fail("edit failed");
    return {};
  }));
  // Reopened, so every task is read from the stored document.
  auto reopened = open_project(root(), "p");
  ASSERT_TRUE(reopened);
  auto all = load_tasks(*reopened, true);
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().message(), "missing or non-string key 'description'");

  auto first = find_task(*reopened, kFirst, false);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->title, kFirst);
  // Resolving a reference needs the ids and the deletion marks, so the broken task does not get in
  // the way, and the ambiguity is still noticed.
  EXPECT_EQ(*resolve_task_ref(*reopened, "kiv-m8zq7p2", false), kSecond);
  EXPECT_EQ(resolve_task_ref(*reopened, "ZQ7P2", false).error().message(), "task reference 'ZQ7P2' is ambiguous");
  EXPECT_EQ(*resolve_task_ref(*reopened, "DE1ETD", true), kDeleted);
  auto partition = partition_blockers(*reopened, {kClosed, kFirst});
  ASSERT_TRUE(partition);
  EXPECT_EQ(partition->open, (std::vector<std::string>{kFirst}));
  // The broken task itself still reports what is wrong with it.
  auto named = find_task(*reopened, broken, false);
  ASSERT_FALSE(named);
  EXPECT_EQ(named.error().message(), "missing or non-string key 'description'");
  EXPECT_EQ(*resolve_task_ref(*reopened, "kiv-vrgent0", false), urgent);
  // A short reference and a full id in lower case must both end in the error that find_task gives
  // for the exact id.
  for (const char* reference : {"kiv-vrgent0", "01hzx00000000000000vrgent0"}) {
    auto by_ref = find_task_by_ref(*reopened, reference, false);
    ASSERT_FALSE(by_ref) << reference;
    EXPECT_EQ(by_ref.error().message(), find_task(*reopened, urgent, false).error().message()) << reference;
  }
}

TEST_F(TaskLookupTest, ListsLeftOutAreNotRead) {
  ASSERT_TRUE(add_label(project_, kFirst, "backend", "2024-05-03T00:00:00Z"));
  ASSERT_TRUE(add_blocker(project_, kFirst, kSecond, "2024-05-03T00:00:00Z"));
  // A log without its message fails any read of the logs.
  ASSERT_TRUE(persist_edit(project_, [&](quib::MapHandler& tasks) -> Result<> {
    auto task = tasks.get(kFirst);
    if (!task || !task->as_map()) return fail("no task");
    auto logs = task->as_map()->get("logs");
    if (!logs || !logs->as_map()) return fail("no logs");
    quib::MapHandler log_map = *logs->as_map();
    auto log = log_map.insert_container("01HZX00000000000000000G001", quib::MapHandler::new_detached());
    if (!log || !log->insert("timestamp", "2024-05-03T00:00:00Z")) return fail("edit failed");
    return {};
  }));
  auto reopened = open_project(root(), "p");
  ASSERT_TRUE(reopened);
  // Confirms that the broken log does fail a full read; without this the cases below would prove
  // nothing about the logs being skipped.
  ASSERT_EQ(load_tasks(*reopened, false).error().message(), "missing or non-string key 'message'");

  struct Case {
    TaskParts parts;
    std::vector<std::string> labels, blockers;
  };
  // The three flags are labels, blockers and logs, in that order. Logs are off in each case, as
  // reading them would hit the entry without a message. Lists left out come back empty, while the
  // title is still filled in.
  const Case cases[] = {
      {TaskParts::fields_only(), {}, {}},
      {TaskParts{true, false, false}, {"backend"}, {}},
      {TaskParts{false, true, false}, {}, {kSecond}},
      {TaskParts{true, true, false}, {"backend"}, {kSecond}},
  };
  for (const Case& c : cases) {
    auto tasks = load_tasks(*reopened, false, c.parts);
    ASSERT_TRUE(tasks) << tasks.error().message();
    ASSERT_EQ(tasks->size(), 3u);
    // With the deleted task left out the order is kClosed, kFirst, kSecond, so kFirst is at index
    // 1.
    const Task& first = (*tasks)[1];
    EXPECT_EQ(first.id, kFirst);
    EXPECT_EQ(first.title, kFirst);
    EXPECT_EQ(first.labels, c.labels);
    EXPECT_EQ(first.blockers, c.blockers);
    EXPECT_TRUE(first.logs.empty());
  }
}

TEST_F(TaskLookupTest, TextsLeftOutAreCheckedButNotKept) {
  // Status and the deletion mark are not among the texts and must still be read, as the checks on
  // the first two tasks show.
  const TaskParts no_texts{.labels = false, .blockers = false, .logs = false, .texts = false, .description = false};
  auto reopened = open_project(root(), "p");
  ASSERT_TRUE(reopened);
  auto tasks = load_tasks(*reopened, true, no_texts);
  ASSERT_TRUE(tasks) << tasks.error().message();
  ASSERT_EQ(tasks->size(), 4u);
  const Task& closed = (*tasks)[0];
  EXPECT_EQ(closed.id, kClosed);
  EXPECT_EQ(closed.status, TaskStatus::Closed);
  EXPECT_TRUE((*tasks)[1].is_deleted());
  for (const Task& task : *tasks) {
    EXPECT_EQ(task.title, "");
    EXPECT_EQ(task.description, "");
    EXPECT_EQ(task.task_type, "");
    EXPECT_EQ(task.created_at, "");
    EXPECT_EQ(task.updated_at, "");
  }
  // A listing keeps the title and the creation time it is ordered by.
  const TaskParts listing{.labels = false, .logs = false, .description = false, .type_and_updated_at = false};
  auto whole = load_tasks(*reopened, true);
  auto listed = load_tasks(*reopened, true, listing);
  ASSERT_TRUE(whole && listed);
  ASSERT_EQ(listed->size(), whole->size());
  for (std::size_t i = 0; i < listed->size(); ++i) {
    const Task& task = (*listed)[i];
    EXPECT_EQ(task.id, (*whole)[i].id);
    EXPECT_EQ(task.title, (*whole)[i].title);
    EXPECT_EQ(task.created_at, (*whole)[i].created_at);
    EXPECT_EQ(task.status, (*whole)[i].status);
    EXPECT_NE((*whole)[i].task_type, "");
    EXPECT_EQ(task.task_type, "");
    EXPECT_EQ(task.updated_at, "");
  }

  // A text that is not one fails every read, whether it is kept or not.
  const TaskParts parts[] = {TaskParts::all(), TaskParts{.description = false}, listing, no_texts};
  // Breaks one text at a time and reads it with four selections of parts. Those that would drop
  // the text must report the same error as the full read, so a caller asking for less does not
  // miss a malformed task.
  for (const char* key : {"title", "description", "type", "created_at", "updated_at"}) {
    auto set = [&](quib::QuibValue value) {
      return persist_edit(project_, [&](quib::MapHandler& tasks) -> Result<> {
        auto task = tasks.get(kFirst);
        if (!task || !task->as_map()) return fail("no task");
        quib::MapHandler map = *task->as_map();
        if (!map.insert(key, std::move(value))) return fail("edit failed");
        return {};
      });
    };
    ASSERT_TRUE(set(quib::QuibValue::from_i64(3)));
    auto broken = open_project(root(), "p");
    ASSERT_TRUE(broken);
    for (const TaskParts& p : parts) {
      auto failed = load_tasks(*broken, false, p);
      ASSERT_FALSE(failed) << key;
      EXPECT_EQ(failed.error().message(), fmt::format("missing or non-string key '{}'", key));
    }
    // Puts a text back before the next key's turn. Otherwise the title would still be a number
    // when the description is tested, and the error could name the wrong key.
    ASSERT_TRUE(set(quib::QuibValue::from_string("text")));
  }
}

TEST(ExportJson, ObjectMembersAndNulls) {
  Task task;
  task.id = kId;
  task.title = "quote \" backslash \\ tab \t";
  task.task_type = "bug";
  task.created_at = task.updated_at = "2024-05-01T09:30:00Z";
  // Status, priority and effort are left at the defaults of Task: open, medium and medium. An
  // absent parent or deletion time is written as null and an empty list as an empty array, so no
  // member is left out. The members are in alphabetical order because nlohmann::json keeps its
  // objects sorted by key.
  json plain = task_to_export_json(task);
  EXPECT_EQ(plain.dump(),
            "{\"blockers\":[],\"created_at\":\"2024-05-01T09:30:00Z\",\"deleted_at\":null,\"description\":\"\","
            "\"effort\":\"medium\",\"id\":\"01HZX0000000000000000TASK1\",\"labels\":[],\"logs\":[],\"parent\":null,"
            "\"priority\":\"medium\",\"status\":\"open\",\"title\":\"quote \\\" backslash \\\\ tab \\t\","
            "\"type\":\"bug\",\"updated_at\":\"2024-05-01T09:30:00Z\"}");

  task.parent = "01HZX0000000000000000TASK2";
  task.deleted_at = "2024-06-01T00:00:00Z";
  task.labels = {"a", "b"};
  task.blockers = {"01HZX0000000000000000TASK3"};
  // The entry is given as id, timestamp, message, but exported with message ahead of timestamp,
  // again by key order.
  task.logs = {{"01HZX0000000000000000000G1", "t1", "m1"}};
  json full = task_to_export_json(task);
  EXPECT_EQ(full["parent"], "01HZX0000000000000000TASK2");
  EXPECT_EQ(full["deleted_at"], "2024-06-01T00:00:00Z");
  EXPECT_EQ(full["logs"].dump(), "[{\"id\":\"01HZX0000000000000000000G1\",\"message\":\"m1\",\"timestamp\":\"t1\"}]");
  EXPECT_EQ(full["blockers"], json::array({"01HZX0000000000000000TASK3"}));
}

}  // namespace
}  // namespace kiv
