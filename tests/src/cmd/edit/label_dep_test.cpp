// label and dep as a user runs them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/src/cmd/edit/edit_fixture.h"

namespace kiv::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The delta count is expected to rise by one for each successful add or remove, even when the call
// leaves the labels as they were.
TEST_F(EditCommands, LabelsAreTakenExactlyAsTyped) {
  std::string id = create({"Task"});
  const size_t before = deltas();

  Outcome spaced = kiv({"label", "add", short_id(id), " spaced "});
  ASSERT_EQ(spaced.status, 0) << spaced.err;
  // Two spaces follow "label": one belongs to the message, the other is the label's own first
  // character.
  EXPECT_EQ(spaced.out, "added label  spaced \n");
  ASSERT_EQ(kiv({"label", "add", id, "a,b"}).status, 0);
  Outcome json = kiv({"--json", "label", "add", id, "a,b"});
  EXPECT_EQ(json.out, "{\"id\":\"" + short_id(id) + "\",\"label\":\"a,b\"}\n");
  EXPECT_THAT(task(id).labels, ElementsAre(" spaced ", "a,b"));
  // Three adds make three writes, yet the list holds two entries, since the second "a,b" is not
  // stored twice.
  EXPECT_EQ(deltas(), before + 3);

  // "zz" was never on the task, yet its removal exits 0 and reports as usual. With the removal
  // after it, the count goes from 3 to 5.
  Outcome absent = kiv({"label", "rm", id, "zz"});
  ASSERT_EQ(absent.status, 0) << absent.err;
  EXPECT_EQ(absent.out, "removed label zz\n");
  ASSERT_EQ(kiv({"label", "rm", id, " spaced "}).status, 0);
  EXPECT_THAT(task(id).labels, ElementsAre("a,b"));
  EXPECT_EQ(deltas(), before + 5);

  EXPECT_EQ(kiv({"label", "list", id}).out, "a,b\n");
  EXPECT_EQ(kiv({"--json", "label", "list", id}).out, "[\"a,b\"]\n");
  std::string bare = create({"Bare"});
  EXPECT_EQ(kiv({"label", "list", bare}).out, "");
  EXPECT_EQ(kiv({"--json", "label", "list", bare}).out, "[]\n");

  Outcome missing = kiv({"label", "add", "nothing", "x"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "error: task 'nothing' not found\n");
}

// create splits its -l value at commas, unlike label add, so "b,a" and "a,c,B" give five labels.
// The repeated "a" is printed once, and the closed task's labels count while the deleted task's
// "zz" does not.
TEST_F(EditCommands, LabelListAllIsSortedDistinctAndSkipsDeletedTasks) {
  EXPECT_EQ(kiv({"label", "list-all"}).out, "");
  EXPECT_EQ(kiv({"--json", "label", "list-all"}).out, "[]\n");
  create({"One", "-l", "b,a"});
  std::string closed = create({"Two", "-l", "a,c,B"});
  ASSERT_EQ(kiv({"done", closed}).status, 0);
  std::string deleted = create({"Three", "-l", "zz"});
  ASSERT_EQ(kiv({"rm", deleted}).status, 0);

  // The order is by byte value, not alphabetical without case: "B" (0x42) comes before "a" (0x61).
  EXPECT_EQ(kiv({"label", "list-all"}).out, "B\na\nb\nc\n");
  EXPECT_EQ(kiv({"--json", "label", "list-all"}).out, "[\"B\",\"a\",\"b\",\"c\"]\n");
}

TEST_F(EditCommands, DepAddRefusesSelfEdgesAndCycles) {
  std::string a = create({"A"}), b = create({"B"}), c = create({"C"});
  Outcome first = kiv({"dep", "add", short_id(a), short_id(b)});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, short_id(a) + " blocked by " + short_id(b) + "\n");
  ASSERT_EQ(kiv({"dep", "add", b, c}).status, 0);
  EXPECT_THAT(task(a).blockers, ElementsAre(b));
  // The chain a -> b -> c stays a cycle hazard with b closed.
  ASSERT_EQ(kiv({"done", b}).status, 0);
  const size_t before = deltas();

  // The pair (a, a) is a self edge, (b, a) would close a -> b -> a, and (c, a) would close a -> b
  // -> c -> a. All three get the same message.
  for (const auto& [child, blocker] : {std::pair{a, a}, std::pair{b, a}, std::pair{c, a}}) {
    Outcome outcome = kiv({"dep", "add", child, blocker});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, "error: adding dependency would create a cycle\n");
  }
  EXPECT_EQ(deltas(), before);

  // An edge already there is written again; a closed blocker is fine.
  Outcome again = kiv({"--json", "dep", "add", a, b});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, "{\"blocker\":\"" + short_id(b) + "\",\"child\":\"" + short_id(a) + "\"}\n");
  EXPECT_EQ(deltas(), before + 1);
}

TEST_F(EditCommands, DepAddWalksThroughDeletedTasks) {
  std::string a = create({"A"}), b = create({"B"}), c = create({"C"});
  ASSERT_EQ(kiv({"dep", "add", b, c}).status, 0);
  ASSERT_EQ(kiv({"rm", b}).status, 0);
  // rm drops the edges into b; a peer's older edit can still bring one in.
  {
    // dep add refuses a deleted blocker, so the edge a -> b is written through the library
    // instead. The block ends the project handle's life before kiv runs again.
    auto root = data_root();
    ASSERT_TRUE(root);
    auto project = open_project_for_write(*root, "demo");
    ASSERT_TRUE(project) << project.error().message();
    ASSERT_TRUE(add_blocker(*project, a, b, now_timestamp()));
  }
  // The path a -> b -> c already exists, so c -> a would close a loop. A walk that skipped the
  // deleted b would miss it.
  Outcome outcome = kiv({"dep", "add", c, a});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.err, "error: adding dependency would create a cycle\n");

  // A deleted task cannot be named as the blocker of a new edge, but an
  // edge to it can be removed.
  Outcome named = kiv({"dep", "add", c, b});
  EXPECT_EQ(named.err, "error: task '" + b + "' not found\n");
  Outcome removed = kiv({"dep", "rm", short_id(a), b});
  ASSERT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(removed.out, short_id(a) + " no longer blocked by " + short_id(b) + "\n");
  EXPECT_THAT(task(a).blockers, IsEmpty());
  // c never blocked a, but removing an absent edge still exits 0 and names both ends.
  Outcome absent = kiv({"--json", "dep", "rm", a, c});
  ASSERT_EQ(absent.status, 0) << absent.err;
  EXPECT_EQ(absent.out,
            "{\"blocker\":\"" + short_id(c) + "\",\"child\":\"" + short_id(a) + "\"}\n");
}

TEST_F(EditCommands, DepTreeListsDirectSubtasksDeletedOnesToo) {
  std::string root = create({"Root"});
  std::string first = create({"First", "--parent", root});
  std::string second = create({"Second", "--parent", root});
  create({"Grandchild", "--parent", first});
  ASSERT_EQ(kiv({"rm", second}).status, 0);

  // The indented text is expected even with --json. The grandchild is left out because it hangs
  // from First, not from the root.
  Outcome tree = kiv({"--json", "dep", "tree", short_id(root)});
  ASSERT_EQ(tree.status, 0) << tree.err;
  EXPECT_EQ(tree.out, short_id(root) + "\n  " + short_id(first) + "\n  " + short_id(second) + "\n");
  EXPECT_EQ(kiv({"dep", "tree", second}).out, short_id(second) + "\n");
}

TEST_F(EditCommands, DepLineColoursChildGreenAndBlockerYellow) {
  std::string a = create({"A"}), b = create({"B"});
  Outcome outcome = process_.run_on_terminal({"dep", "add", a, b}, true, false);
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  // Codes 32 and 33 are green and yellow, and 0 resets the colour. The line ends in \r\n because
  // the terminal translates the newline that kiv writes.
  EXPECT_EQ(outcome.out,
            "\x1b[32m" + short_id(a) + "\x1b[0m blocked by \x1b[33m" + short_id(b) + "\x1b[0m\r\n");
}

}  // namespace
}  // namespace kiv::testing
