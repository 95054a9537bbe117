// create, update and log as a user runs them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/src/cmd/edit/edit_fixture.h"

namespace kiv::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

// The labels text splits at commas into " x ", " y", "", "x " and a tab. Trimming, dropping the
// empty pieces and dropping the repeated x leave x and y. The stored task is read back through the
// storage, so the printed line and the saved fields are checked separately.
TEST_F(EditCommands, CreateStoresEveryFieldAndPrintsTheStoredTitle) {
  Outcome outcome = kiv({"create", "Write docs", "-d", "All of them", "-t", "bug", "-p", "high",
                         "-e", "low", "-l", " x , y,,x ,\t"});
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  ASSERT_EQ(tasks().size(), 1u);
  Task t = tasks()[0];
  EXPECT_EQ(outcome.out, "created " + short_id(t.id) + ": Write docs\n");
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(t.title, "Write docs");
  EXPECT_EQ(t.description, "All of them");
  EXPECT_EQ(t.task_type, "bug");
  EXPECT_EQ(t.priority, Priority::High);
  EXPECT_EQ(t.effort, Effort::Low);
  EXPECT_EQ(t.status, TaskStatus::Open);
  EXPECT_EQ(t.parent, std::nullopt);
  EXPECT_EQ(t.created_at, t.updated_at);
  EXPECT_THAT(t.created_at, MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z"));
  EXPECT_THAT(t.labels, ElementsAre("x", "y"));
  // One command writes one delta, however many fields it sets.
  EXPECT_EQ(deltas(), 1u);

  // Defaults, a labels text with no label, a parent by short id, JSON.
  Outcome child = kiv({"--json", "create", "Child", "--parent", short_id(t.id), "-l", " , ,"});
  ASSERT_EQ(child.status, 0) << child.err;
  auto json = nlohmann::json::parse(child.out);
  EXPECT_EQ(json["title"], "Child");
  EXPECT_EQ(json["type"], "task");
  EXPECT_EQ(json["priority"], "medium");
  EXPECT_EQ(json["effort"], "medium");
  EXPECT_EQ(json["parent"], short_id(t.id));
  EXPECT_EQ(json["labels"], nlohmann::json::array());
  EXPECT_EQ(json["logs"], nlohmann::json::array());
  EXPECT_EQ(child.out.back(), '\n');
  // The JSON is printed without spaces between its tokens. The check can look for any space at all
  // only because no value of this task contains one.
  EXPECT_EQ(child.out.find(' '), std::string::npos);
  EXPECT_EQ(deltas(), 2u);
}

TEST_F(EditCommands, RefusedWritesLeaveNoDelta) {
  std::string parent = create({"Parent"});
  ASSERT_EQ(kiv({"rm", parent}).status, 0);
  std::string live = create({"Live"});
  // Counted after the setup's own writes (two creates and the rm), so the comparison at the end
  // sees only what the refused commands leave behind.
  const size_t before = deltas();

  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Dropping the first 19 characters of the 26 leaves the seven of the short id, without its kiv-
  // prefix; the errors name a task in that form. The task was removed above, so it must be
  // reported as not found both as a parent and as the target of log.
  const std::string missing = parent.substr(19);
  // Standard input is /dev/null and no editor is forced, so a bare create or update fails instead
  // of opening one. A create with only a description gets the shorter message, and status words
  // are case-sensitive: "Open" is refused.
  const Case cases[] = {
      {{"create", "-d", "only a description"}, "error: title required\n"},
      {{"create"},
       "error: title required; provide it as a positional argument or run interactively to open "
       "an editor\n"},
      {{"create", "x", "--parent", missing}, "error: task '" + missing + "' not found\n"},
      {{"update", live, "--status", "done"}, "error: invalid status 'done'\n"},
      {{"update", live, "-s", "Open"}, "error: invalid status 'Open'\n"},
      {{"update", live},
       "error: nothing to update; provide at least one flag or run interactively to open an "
       "editor\n"},
      {{"update", "kiv-ZZZZZZZ", "-t", "x"}, "error: task 'ZZZZZZZ' not found\n"},
      {{"log", missing, "note"}, "error: task '" + missing + "' not found\n"},
  };
  for (const auto& c : cases) {
    Outcome outcome = kiv(c.args);
    EXPECT_EQ(outcome.status, 1) << c.args[0];
    EXPECT_EQ(outcome.out, "") << c.args[0];
    EXPECT_EQ(outcome.err, c.err);
  }
  EXPECT_EQ(deltas(), before);
}

TEST_F(EditCommands, UpdateWritesOnlyTheGivenFields) {
  std::string id = create({"Original", "-d", "Body", "-p", "low"});
  // Kept to show that closing the task leaves its creation time alone.
  Task before = task(id);

  Outcome closed = kiv({"update", short_id(id), "--status", "closed"});
  ASSERT_EQ(closed.status, 0) << closed.err;
  EXPECT_EQ(closed.out, "updated " + short_id(id) + "\n");
  Task after = task(id);
  EXPECT_EQ(after.status, TaskStatus::Closed);
  EXPECT_EQ(after.title, "Original");
  EXPECT_EQ(after.description, "Body");
  EXPECT_EQ(after.priority, Priority::Low);
  EXPECT_EQ(after.created_at, before.created_at);
  // One delta from create and one from update; the JSON update below brings the third.
  EXPECT_EQ(deltas(), 2u);

  // An empty title counts as given; values equal to the stored ones still write.
  Outcome json =
      kiv({"--json", "update", id, "-t", "", "-p", "low", "-e", "high", "-s", "in_progress"});
  ASSERT_EQ(json.status, 0) << json.err;
  auto object = nlohmann::json::parse(json.out);
  EXPECT_EQ(object["title"], "");
  EXPECT_EQ(object["status"], "in_progress");
  EXPECT_EQ(object["effort"], "high");
  EXPECT_EQ(object["description"], "Body");
  EXPECT_EQ(task(id).title, "");
  EXPECT_EQ(deltas(), 3u);
}

TEST_F(EditCommands, LogAppendsEntriesWithTheirOwnIds) {
  std::string id = create({"Task"});
  Outcome text = kiv({"log", short_id(id), "first note"});
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.out, "logged to " + short_id(id) + "\n");

  // An empty message is still an entry of its own, not a refused command.
  Outcome json = kiv({"--json", "log", id, ""});
  ASSERT_EQ(json.status, 0) << json.err;
  Task t = task(id);
  ASSERT_EQ(t.logs.size(), 2u);
  EXPECT_EQ(t.logs[0].message, "first note");
  EXPECT_EQ(t.logs[1].message, "");
  EXPECT_NE(t.logs[0].id, t.logs[1].id);
  // Logging counts as a change to the task: its update time becomes the timestamp of the newest
  // entry.
  EXPECT_EQ(t.updated_at, t.logs[1].timestamp);
  // Compared as text and not parsed, which also pins the order of the keys and the compact form.
  EXPECT_EQ(json.out, "{\"id\":\"" + short_id(t.logs[1].id) + "\",\"timestamp\":\"" +
                          t.logs[1].timestamp + "\",\"message\":\"\"}\n");
  EXPECT_EQ(deltas(), 3u);
}

TEST_F(EditCommands, TextOutputOnATerminalIsGreenUnlessNoColor) {
  Outcome coloured = process_.run_on_terminal({"create", "Shiny"}, true, false);
  ASSERT_EQ(coloured.status, 0) << coloured.err;
  // The terminal driver turns each newline into \r\n, so the \r is part of the expected text. Only
  // the word "created" is coloured.
  EXPECT_THAT(coloured.out, MatchesRegex("\x1b\\[32mcreated\x1b\\[0m kiv-.{7}: Shiny\r\n"));

  // An empty value is enough to turn colour off: what counts is that the variable is set. It goes
  // through set_env because env_ reaches only the kiv() helper.
  process_.set_env("NO_COLOR", "");
  Outcome plain = process_.run_on_terminal({"create", "Plain"}, true, false);
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_THAT(plain.out, MatchesRegex("created kiv-.{7}: Plain\r\n"));
  EXPECT_THAT(plain.err, IsEmpty());
}

}  // namespace
}  // namespace kiv::testing
