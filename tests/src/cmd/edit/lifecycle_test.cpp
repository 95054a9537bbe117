// done, reopen and rm as a user runs them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/src/cmd/edit/edit_fixture.h"

namespace kiv::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// References are handled one at a time, in order: a is closed and written, BOGUS ends the run, and
// c is never reached.
TEST_F(EditCommands, DoneStopsAtTheFirstBadReferenceKeepingEarlierTasksClosed) {
  std::string a = create({"A"}), c = create({"C"});
  const size_t before = deltas();

  Outcome outcome = kiv({"done", short_id(a), "BOGUS", short_id(c)});
  EXPECT_EQ(outcome.status, 1);
  // The closing of a is not reported on standard output, so the error is all the user sees
  // although one write stands.
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "error: task 'BOGUS' not found\n");
  EXPECT_EQ(task(a).status, TaskStatus::Closed);
  EXPECT_EQ(task(c).status, TaskStatus::Open);
  EXPECT_EQ(deltas(), before + 1);
}

TEST_F(EditCommands, DoneAndReopenWriteOncePerTaskWhateverTheStatus) {
  std::string a = create({"A"}), b = create({"B"});
  const size_t before = deltas();

  // close is accepted as another name for done, and the result lines follow the order of the
  // arguments.
  Outcome closed = kiv({"close", short_id(a), b});
  ASSERT_EQ(closed.status, 0) << closed.err;
  EXPECT_EQ(closed.out, "closed " + short_id(a) + "\nclosed " + short_id(b) + "\n");

  // Closing a closed task again, and naming it twice, still writes each time.
  Outcome json = kiv({"--json", "done", a, a});
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.out, "[{\"id\":\"" + short_id(a) + "\",\"status\":\"closed\"},{\"id\":\"" +
                          short_id(a) + "\",\"status\":\"closed\"}]\n");
  // Two writes from close and two from "done a a" make 4; the two reopens below bring it to 6.
  EXPECT_EQ(deltas(), before + 4);

  Outcome reopened = kiv({"reopen", b});
  ASSERT_EQ(reopened.status, 0) << reopened.err;
  EXPECT_EQ(reopened.out, "reopened " + short_id(b) + "\n");
  Outcome reopened_json = kiv({"--json", "reopen", a});
  EXPECT_EQ(reopened_json.out, "[{\"id\":\"" + short_id(a) + "\",\"status\":\"open\"}]\n");
  EXPECT_EQ(task(a).status, TaskStatus::Open);
  EXPECT_EQ(task(b).status, TaskStatus::Open);
  EXPECT_EQ(deltas(), before + 6);
}

// Only subtasks that are not deleted hold a parent back. "Gone" is removed beforehand, so the
// refusal below rests on the closed child alone.
TEST_F(EditCommands, RmRefusesToOrphanLiveSubtasks) {
  std::string parent = create({"Parent"});
  std::string child = create({"Child", "--parent", parent});
  std::string gone = create({"Gone", "--parent", parent});
  ASSERT_EQ(kiv({"rm", gone}).status, 0);
  ASSERT_EQ(kiv({"done", child}).status, 0);
  const size_t before = deltas();

  // A closed child counts; naming the child in the same command does not help.
  for (const auto& args :
       {std::vector<std::string>{"rm", parent}, std::vector<std::string>{"rm", child, parent}}) {
    Outcome outcome = kiv(args);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, "error: task '" + short_id(parent) +
                               "' has children; use --recursive to delete subtree\n");
  }
  // The second command names the child before the parent, so an unchanged count also shows that rm
  // checks everything before it deletes anything, unlike done, which keeps its earlier work.
  EXPECT_EQ(deltas(), before);
  EXPECT_FALSE(task(parent).is_deleted());

  // Once the only live child is gone, the parent goes without -r.
  ASSERT_EQ(kiv({"rm", child}).status, 0);
  EXPECT_EQ(kiv({"rm", parent}).status, 0);
  EXPECT_TRUE(task(parent).is_deleted());
}

TEST_F(EditCommands, RmRecursiveDeletesTheSubtreeInOneWrite) {
  std::string root = create({"Root"});
  std::string child = create({"Child", "--parent", root});
  std::string grandchild = create({"Grandchild", "--parent", child});
  std::string other = create({"Other"});
  const size_t before = deltas();

  Outcome outcome = kiv({"rm", "-r", short_id(root)});
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  std::vector<std::string> ids{root, child, grandchild};
  // The output is in ascending id order, not parent before child, so the expected ids are sorted
  // the same way.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(outcome.out, "deleted " + short_id(ids[0]) + "\ndeleted " + short_id(ids[1]) +
                             "\ndeleted " + short_id(ids[2]) + "\n");
  EXPECT_EQ(deltas(), before + 1);
  for (const auto& id : ids) {
    // Deletion also closes a task that was open, and one timestamp serves for both updated_at and
    // deleted_at.
    Task t = task(id);
    EXPECT_TRUE(t.is_deleted());
    EXPECT_EQ(t.status, TaskStatus::Closed);
    EXPECT_EQ(t.updated_at, *t.deleted_at);
  }
  EXPECT_FALSE(task(other).is_deleted());

  // Deleted tasks cannot be named any more.
  for (const char* command : {"rm", "done", "reopen"}) {
    Outcome again = kiv({command, root});
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.err, "error: task '" + root + "' not found\n");
  }
  // The three refused commands above add no write, so the count still shows the recursive rm
  // alone.
  EXPECT_EQ(deltas(), before + 1);
}

// Deleting a blocker also edits the tasks it was blocking, so that they do not go on waiting for a
// deleted task. The text form tells the user on standard error, the JSON form in unblocked_ids.
TEST_F(EditCommands, RmRemovesTheDeletedTasksFromBlockersAndWarns) {
  std::string blocker = create({"Blocker"});
  std::string blocked = create({"Blocked"});
  std::string also = create({"Also blocked"});
  ASSERT_EQ(kiv({"dep", "add", blocked, blocker}).status, 0);
  ASSERT_EQ(kiv({"dep", "add", also, blocker}).status, 0);

  Outcome text = kiv({"rm", blocker});
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.out, "deleted " + short_id(blocker) + "\n");
  EXPECT_EQ(text.err,
            "warning: removed blockers from " + short_id(blocked) + ", " + short_id(also) + "\n");
  EXPECT_THAT(task(blocked).blockers, IsEmpty());
  EXPECT_THAT(task(also).blockers, IsEmpty());

  std::string second = create({"Second"});
  ASSERT_EQ(kiv({"dep", "add", blocked, second}).status, 0);
  // substr(20) keeps the last 6 of the id's 26 characters. Both references name the same task, so
  // requested_ids lists two entries as typed while deleted_ids has just one.
  Outcome json = kiv({"--json", "rm", "-f", short_id(second), second.substr(20)});
  ASSERT_EQ(json.status, 0) << json.err;
  // With -f and --json together no warning is printed; the freed task appears in the JSON instead.
  EXPECT_EQ(json.err, "");
  EXPECT_EQ(json.out, "{\"requested_ids\":[\"" + short_id(second) + "\",\"" + second.substr(20) +
                          "\"],\"deleted_ids\":[\"" + short_id(second) +
                          "\"],\"unblocked_ids\":[\"" + short_id(blocked) + "\"]}\n");
}

}  // namespace
}  // namespace kiv::testing
