/*
 * Checks the edits of a project's tasks: what each one changes in the document, that it reaches
 * disk as one delta file, and that a refused edit leaves no trace. The fixture keeps one project
 * open with three tasks, and edits go through that handle. Tests then look at the tasks as loaded,
 * at the raw stored map, or at the project opened again from its files. The last tests carry tasks
 * to another project as JSON and replay delta files into a copy of the document.
 */
#include "src/db/edits.h"

#include <gtest/gtest.h>

#include "engine/doc/quib.h"
#include "src/db/export_json.h"
#include "src/db/tasks.h"
#include "src/db/ulid.h"
#include "tests/src/db/db_fixture.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;

constexpr const char* kT0 = "2024-05-01T09:30:00Z";
constexpr const char* kT1 = "2024-05-02T10:00:00Z";
// The ids differ only in their last characters, and the fixture creates the first three. kMissing
// has the form of an id but never belongs to a task.
const std::string kA = "01HZX00000000000000000000A";
const std::string kB = "01HZX00000000000000000000B";
const std::string kC = "01HZX00000000000000000000C";
const std::string kMissing = "01HZX0000000000000000000ZZ";

// SetUp creates the three tasks at kT0, so an edit made at kT1 shows in updated_at. It also leaves
// three delta files, which is why tests compare counts before and after instead of expecting one.
class EditsTest : public DbTest {
 protected:
  void SetUp() override {
    auto project = create_project(root(), "p");
    ASSERT_TRUE(project) << chain(project.error());
    project_ = std::move(*project);
    for (const std::string& id : {kA, kB, kC}) {
      // Position 25 is the last character of the id, which gives the titles "title A", "title B"
      // and "title C".
      ASSERT_TRUE(create_task(project_, id, "title " + id.substr(25), "", "task", Priority::Medium, Effort::Medium,
                              std::nullopt, kT0, std::nullopt));
    }
  }

  std::size_t delta_count() { return entries(project_.dir() / "changes").size(); }

  // The first dereference opens the Result, the second the optional inside it, so the task must
  // exist. The true argument lets deleted tasks be found as well.
  Task task(const std::string& id) { return **find_task(project_, id, true); }

  // The task's map as the document holds it, before load_tasks canonicalises.
  nlohmann::json raw(const std::string& id) {
    return quib::quib_value_to_json(*project_.doc->get_deep_value())["tasks"][id];
  }

  // The project as the next command sees it.
  Project reopen() {
    // Lets go of the open project before opening it again from disk. project_ is left reset, so a
    // test that goes on to use task(), raw() or delta_count() has to assign the result back to it.
    project_ = {};
    auto project = open_project_for_write(root(), "p");
    EXPECT_TRUE(project) << chain(project.error());
    return std::move(*project);
  }

  Project project_;
};

TEST_F(EditsTest, EveryEditWritesOneDeltaAndAFailingEditNone) {
  using Edit = std::function<Result<fs::path>(Project&)>;
  struct Case {
    const char* name;
    Edit edit;
    std::string error;  // empty when the edit succeeds
  };
  // The cases run in order on the same project and see each other's effects; kC, for example, is
  // deleted from the "delete" case on. An edit with nothing to change still succeeds and writes
  // its delta: removing an absent label, removing a blocker that was never set, or closing a task
  // that does not exist. Most other edits of a missing task fail. In the failing delete and repair
  // a valid kA comes first, so a change already made for it would show.
  const Case cases[] = {
      {"create", [](Project& p) { return create_task(p, "01HZX00000000000000000000D", "d", "", "task", Priority::Low,
                                                     Effort::High, kA, kT1, "x, y"); }, ""},
      {"update", [](Project& p) { return update_task(p, kA, {}, Priority::High, {}, "new", {}, kT1); }, ""},
      {"close", [](Project& p) { return close_task(p, kA, kT1); }, ""},
      {"reopen", [](Project& p) { return reopen_task(p, kA, kT1); }, ""},
      {"close missing", [](Project& p) { return close_task(p, kMissing, kT1); }, ""},
      {"log", [](Project& p) { return append_log(p, kA, "01HZX0000000000000000000G1", kT1, "m"); }, ""},
      {"label", [](Project& p) { return add_label(p, kA, "x", kT1); }, ""},
      {"unlabel", [](Project& p) { return remove_label(p, kA, "absent", kT1); }, ""},
      {"block", [](Project& p) { return add_blocker(p, kA, kB, kT1); }, ""},
      {"unblock", [](Project& p) { return remove_blocker(p, kA, kC, kT1); }, ""},
      {"delete", [](Project& p) { return delete_task(p, {kC}, kT1); }, ""},
      {"repair", [](Project& p) { return repair_task(p, {ClearParent{kA}, RemoveBlocker{kB, kC}}); }, ""},
      {"update missing", [](Project& p) { return update_task(p, kMissing, {}, {}, {}, {}, {}, kT1); },
       "task not found"},
      {"label missing", [](Project& p) { return add_label(p, kMissing, "x", kT1); }, "task not found"},
      {"log missing", [](Project& p) { return append_log(p, kMissing, kMissing, kT1, "m"); }, "task not found"},
      {"block missing", [](Project& p) { return add_blocker(p, kMissing, kA, kT1); }, "task not found"},
      {"delete with a missing id", [](Project& p) { return delete_task(p, {kA, kMissing}, kT1); },
       "task not found"},
      {"repair with a missing task", [](Project& p) { return repair_task(p, {ClearParent{kA}, ClearParent{kMissing}}); },
       "task " + kMissing + " not found during repair"},
      // Text that is not UTF-8 would make a delta no reader can import.
      {"create with a title not UTF-8", [](Project& p) {
         // The byte ff occurs nowhere in UTF-8.
         return create_task(p, "01HZX00000000000000000000E", "bad\xff", "", "task", Priority::Low, Effort::Low,
                            std::nullopt, kT1, std::nullopt);
       }, "title is not valid UTF-8"},
      {"create with a label not UTF-8", [](Project& p) {
         // The first label is good and the second is a two-byte sequence cut short; the whole
         // creation is refused, not only that label.
         return create_task(p, "01HZX00000000000000000000E", "e", "", "task", Priority::Low, Effort::Low,
                            std::nullopt, kT1, "ok, \xc3");
       }, "label is not valid UTF-8"},
      {"update with a description not UTF-8", [](Project& p) {
         // These three bytes would encode the surrogate U+D800, which UTF-8 does not allow
         // although the byte pattern looks regular.
         return update_task(p, kA, {}, {}, {}, {}, "\xed\xa0\x80", kT1);
       }, "description is not valid UTF-8"},
      {"log not UTF-8", [](Project& p) { return append_log(p, kA, "01HZX0000000000000000000G2", kT1, "\x80"); },
       "message is not valid UTF-8"},
      {"label not UTF-8", [](Project& p) { return add_label(p, kA, "\xfe", kT1); }, "label is not valid UTF-8"},
      {"import with a title not UTF-8", [](Project& p) {
         // An overlong form of "/": two bytes for a character that must be written as one.
         ImportTask record{.id = kA, .title = "\xc0\xaf", .created_at = kT0, .updated_at = kT0};
         return import_tasks(p, record);
       }, "title is not valid UTF-8"},
      {"import with a bad blocker", [](Project& p) {
         ImportTask record{.id = kA, .title = "x", .created_at = kT0, .updated_at = kT0, .blockers = {"nope"}};
         return import_tasks(p, record);
       }, "invalid blocker id 'nope'"},
  };
  for (const Case& c : cases) {
    std::size_t before = delta_count();
    // The document is compared as well as the file count, because a change could stay in memory
    // without a file and then leave with the next edit's delta.
    nlohmann::json state_before = quib::quib_value_to_json(*project_.doc->get_deep_value());
    auto result = c.edit(project_);
    if (c.error.empty()) {
      ASSERT_TRUE(result) << c.name << ": " << chain(result.error());
      EXPECT_EQ(delta_count(), before + 1) << c.name;
      EXPECT_TRUE(fs::exists(*result)) << c.name;
      // The file name is a 26-character id followed by ".quib".
      EXPECT_EQ(result->filename().string().size(), 26u + 5u) << c.name;
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error().message(), c.error) << c.name;
      EXPECT_EQ(delta_count(), before) << c.name;
      // A failed edit records nothing, so a later edit cannot carry it out.
      EXPECT_EQ(quib::quib_value_to_json(*project_.doc->get_deep_value()), state_before) << c.name;
    }
  }
}

TEST_F(EditsTest, EditsSurviveReopening) {
  ASSERT_TRUE(create_task(project_, "01HZX00000000000000000000D", "child", "desc", "bug", Priority::High, Effort::Low,
                          kA, kT1, " b ,a,, \u3000b\t,"));
  ASSERT_TRUE(update_task(project_, kA, TaskStatus::InProgress, Priority::Low, Effort::High, "renamed", "text", kT1));
  // The log with the higher id is written first. Loading orders logs by id, so "first" must still
  // come out in front below.
  ASSERT_TRUE(append_log(project_, kA, "01HZX0000000000000000000G2", kT1, "second"));
  ASSERT_TRUE(append_log(project_, kA, "01HZX0000000000000000000G1", kT1, "first"));
  ASSERT_TRUE(add_label(project_, kA, "x", kT1));
  ASSERT_TRUE(add_blocker(project_, kA, kB, kT1));
  // From here on the values come from the base and delta files, not from the document that was
  // edited.
  Project project = reopen();

  Task child = **find_task(project, "01HZX00000000000000000000D", false);
  EXPECT_EQ(child.title, "child");
  EXPECT_EQ(child.description, "desc");
  EXPECT_EQ(child.task_type, "bug");
  EXPECT_EQ(child.priority, Priority::High);
  EXPECT_EQ(child.effort, Effort::Low);
  EXPECT_EQ(child.status, TaskStatus::Open);
  EXPECT_EQ(child.parent, kA);
  EXPECT_EQ(child.labels, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(child.created_at, kT1);

  Task a = **find_task(project, kA, false);
  EXPECT_EQ(a.title, "renamed");
  EXPECT_EQ(a.description, "text");
  EXPECT_EQ(a.status, TaskStatus::InProgress);
  EXPECT_EQ(a.priority, Priority::Low);
  EXPECT_EQ(a.effort, Effort::High);
  EXPECT_EQ(a.updated_at, kT1);
  EXPECT_EQ(a.created_at, kT0);
  EXPECT_EQ(a.labels, std::vector<std::string>{"x"});
  EXPECT_EQ(a.blockers, std::vector<std::string>{kB});
  ASSERT_EQ(a.logs.size(), 2u);
  EXPECT_EQ(a.logs[0].message, "first");
  EXPECT_EQ(a.logs[1].timestamp, kT1);
}

TEST_F(EditsTest, DeleteCleansBlockersOfTheOthersOnly) {
  // Both kC and kB are blocked by kA, but only kC stays. Its blocker must go, while kB, deleted in
  // the same call, keeps its own.
  ASSERT_TRUE(add_blocker(project_, kC, kA, kT0));
  ASSERT_TRUE(add_blocker(project_, kB, kA, kT0));
  ASSERT_TRUE(delete_task(project_, {kA, kB}, kT1));
  Project project = reopen();
  Task a = **find_task(project, kA, true);
  EXPECT_EQ(a.deleted_at, kT1);
  EXPECT_EQ(a.status, TaskStatus::Closed);
  EXPECT_EQ(a.updated_at, kT1);
  Task b = **find_task(project, kB, true);
  EXPECT_EQ(b.blockers, std::vector<std::string>{kA});  // deleted together: left alone
  Task c = **find_task(project, kC, true);
  EXPECT_TRUE(c.blockers.empty());
  // Losing a blocker this way does not count as an update of the task, so the time stays kT0.
  EXPECT_EQ(c.updated_at, kT0);
  // Without the flag a deleted task is not an error: the Result holds an empty optional.
  EXPECT_FALSE(*find_task(project, kA, false));
}

// A deletion records deleted_at, updated_at and status and nothing else: a
// word kiv does not know (a newer peer's) stays as it was stored, and the
// other words too.
TEST_F(EditsTest, DeleteLeavesEveryWordButTheStatusAsStored) {
  struct Case {
    std::string priority, effort, status;
  };
  const Case cases[] = {
      {"urgent", "medium", "open"},
      {"low", "huge", "in_progress"},
      {"someday", "tiny", "blocked"},
      {"high", "low", "closed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.priority + " " + c.effort + " " + c.status);
    // Writes straight into the stored map, because create_task and update_task take enums and
    // cannot express words such as "urgent" or "huge".
    ASSERT_TRUE(persist_edit(project_, [&](quib::MapHandler& tasks) -> Result<> {
      quib::MapHandler a = *tasks.get(kA)->as_map();
      for (auto [key, word] : {std::pair{"priority", c.priority}, {"effort", c.effort}, {"status", c.status}}) {
        if (!a.insert(key, word)) return fail("insert failed");
      }
      // After the first round the task carries kT1 here from the last deletion. Another value
      // makes sure that a deletion which forgot the field would show.
      if (!a.insert("deleted_at", "")) return fail("insert failed");
      return {};
    }));
    const nlohmann::json before = raw(kA);
    ASSERT_TRUE(delete_task(project_, {kA}, kT1));
    // Compares what was read back from disk, and assigns the project back because raw() reads
    // project_.
    project_ = reopen();
    // Starts from the stored map and changes just the three keys a deletion may touch, so
    // comparing the whole map catches any other change.
    nlohmann::json expected = before;
    expected["deleted_at"] = kT1;
    expected["updated_at"] = kT1;
    expected["status"] = "closed";
    EXPECT_EQ(raw(kA), expected);
  }
}

TEST_F(EditsTest, RepairClearsParentAndBlocker) {
  ASSERT_TRUE(update_task(project_, kA, {}, {}, {}, {}, {}, kT0));
  // Import accepts a parent and a blocker that no task has, which gives the repair something to
  // remove. The valid blocker kB must survive it.
  ASSERT_TRUE(import_tasks(project_, ImportTask{.id = kA, .title = "a", .parent = kMissing, .created_at = kT0,
                                                .updated_at = kT0, .blockers = {kMissing, kB}}));
  ASSERT_TRUE(repair_task(project_, {ClearParent{kA}, RemoveBlocker{kA, kMissing}}));
  Task a = task(kA);
  EXPECT_EQ(a.parent, std::nullopt);
  EXPECT_EQ(a.blockers, std::vector<std::string>{kB});
  // repair_task is given no time and stamps one itself, so the test can only check that kT0 is
  // gone.
  EXPECT_NE(a.updated_at, kT0);
}

TEST_F(EditsTest, ImportWritesOverAndKeepsWhatTheRecordDoesNotName) {
  ASSERT_TRUE(add_label(project_, kA, "x", kT0));
  ASSERT_TRUE(append_log(project_, kA, "01HZX0000000000000000000G1", kT0, "kept"));
  // The parent, blocker and log ids are in lower case to show which of them are brought to
  // canonical form, and the times are arbitrary words to show that they are stored as given.
  ImportTask record{.id = kA,
                    .title = "imported",
                    .description = "d",
                    .task_type = "bug",
                    .priority = "low",
                    .status = "closed",
                    .effort = "high",
                    .parent = "01hzx00000000000000000000b",
                    .created_at = "c",
                    .updated_at = "u",
                    .deleted_at = "gone",
                    .labels = {"y"},
                    .blockers = {"01hzx00000000000000000000c"},
                    .logs = {{"01hzx0000000000000000000g2", "t", "new"}}};
  ASSERT_TRUE(import_tasks(project_, record));
  nlohmann::json stored = raw(kA);
  EXPECT_EQ(stored["parent"], "01hzx00000000000000000000b");  // as the record gives it
  EXPECT_TRUE(stored["blockers"].contains(kC));                // canonical
  EXPECT_TRUE(stored["logs"].contains("01HZX0000000000000000000G2"));
  Task a = task(kA);
  // Labels and logs are merged with those already on the task, whereas plain fields such as the
  // title and status are replaced.
  EXPECT_EQ(a.labels, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(a.logs.size(), 2u);
  EXPECT_EQ(a.updated_at, "u");
  EXPECT_EQ(a.deleted_at, "gone");
  EXPECT_EQ(a.status, TaskStatus::Closed);

  // Unlike a missing label, a missing deleted_at is not left alone: importing the record again
  // clears the stored value and the task is live once more.
  record.deleted_at.reset();
  ASSERT_TRUE(import_tasks(project_, record));
  EXPECT_EQ(task(kA).deleted_at, std::nullopt);

  // The task itself is valid; one malformed log id is enough to refuse the record.
  auto bad_log = import_tasks(project_, ImportTask{.id = kA, .title = "t", .created_at = kT0, .updated_at = kT0,
                                                   .logs = {{"x", "t", "m"}}});
  ASSERT_FALSE(bad_log);
  EXPECT_EQ(bad_log.error().message(), "invalid log id 'x'");
}

TEST_F(EditsTest, ExportThenImportGivesTheSameTasks) {
  // The texts contain a quote, a line break, a control character and a tab, which JSON has to
  // escape, and one task is deleted, so that the round trip covers these too.
  ASSERT_TRUE(add_label(project_, kA, "quote\"d", kT0));
  ASSERT_TRUE(add_blocker(project_, kA, kB, kT0));
  ASSERT_TRUE(append_log(project_, kA, "01HZX0000000000000000000G1", kT0, "line\nbreak \x01"));
  ASSERT_TRUE(update_task(project_, kB, {}, {}, {}, {}, std::string("tab\there"), kT1));
  ASSERT_TRUE(delete_task(project_, {kC}, kT1));
  std::vector<Task> original = *load_tasks(project_, true);

  auto target = create_project(root(), "q");
  ASSERT_TRUE(target);
  for (const Task& t : original) {
    // Dumping and parsing again sends the task through real JSON text; using the object directly
    // would not test the escaping.
    nlohmann::json line = nlohmann::json::parse(task_to_export_json(t).dump());
    ImportTask record{.id = line["id"],
                      .title = line["title"],
                      .description = line["description"],
                      .task_type = line["type"],
                      .priority = line["priority"],
                      .status = line["status"],
                      .effort = line["effort"],
                      .created_at = line["created_at"],
                      .updated_at = line["updated_at"],
                      .labels = line["labels"],
                      .blockers = line["blockers"]};
    // The export writes null for an absent parent or deletion time, and the record expects no
    // value at all, so null must not be assigned.
    if (!line["parent"].is_null()) record.parent = line["parent"];
    if (!line["deleted_at"].is_null()) record.deleted_at = line["deleted_at"];
    for (const auto& log : line["logs"]) record.logs.push_back({log["id"], log["timestamp"], log["message"]});
    ASSERT_TRUE(import_tasks(*target, record));
  }
  // Compares whole tasks, deleted one included, so a field lost on the way in either direction
  // shows here.
  EXPECT_EQ(*load_tasks(*target, true), original);
}

TEST_F(EditsTest, DeltaWithoutItsPredecessorWaits) {
  // Taken before the two edits, so a copy made from it knows neither of them. The second edit
  // comes from the same document after the first and depends on it.
  auto base = project_.doc->export_blob(quib::ExportMode::snapshot());
  ASSERT_TRUE(base);
  auto first = close_task(project_, kA, kT1);
  auto second = add_label(project_, kA, "later", kT1);
  ASSERT_TRUE(first && second);

  auto copy = quib::QuibDoc::from_snapshot(*base);
  ASSERT_TRUE(copy);
  auto read = [](const fs::path& p) {
    std::string s = DbTest::slurp(p);
    return std::vector<std::uint8_t>(s.begin(), s.end());
  };
  // Importing the later delta alone succeeds but reports its change as pending: the label is not
  // visible and the version vector lags behind the original's.
  auto waiting = copy->import(read(*second));
  ASSERT_TRUE(waiting);
  EXPECT_TRUE(waiting->pending.has_value());
  EXPECT_NE(copy->oplog_vv(), project_.doc->oplog_vv());
  EXPECT_FALSE(quib::quib_value_to_json(*copy->get_deep_value())["tasks"][kA]["labels"].contains("later"));
  // The second delta is not imported again. Its change was kept by the copy and takes effect as
  // soon as the first arrives, which makes both documents equal.
  ASSERT_TRUE(copy->import(read(*first)));
  EXPECT_EQ(copy->oplog_vv(), project_.doc->oplog_vv());
  EXPECT_EQ(quib::quib_value_to_json(*copy->get_deep_value()), quib::quib_value_to_json(*project_.doc->get_deep_value()));

  // A delta file with no change imports into a copy without changing it.
  auto empty = close_task(project_, kMissing, kT1);
  // Closing a task that does not exist counts as success and still gives a file, so readers meet
  // such empty deltas in practice.
  ASSERT_TRUE(empty);
  auto before = copy->oplog_vv();
  ASSERT_TRUE(copy->import(read(*empty)));
  EXPECT_EQ(copy->oplog_vv(), before);
}

}  // namespace
}  // namespace kiv
