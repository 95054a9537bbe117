/*
 * Checks that TaskIndex finds tasks by id and divides blockers into open and resolved ones,
 * whatever order the tasks come in. An index is built over a vector the test owns, and lookups
 * return pointers into it, so the vector must outlive the index and keep its elements in place.
 */
#include "src/task/task_index.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "tests/src/task/task_fixture.h"

namespace kiv {
namespace {

using testing::make_task;
using testing::tid;

// The same tasks in id order, as the store gives them, and in two other
// orders: every lookup agrees.
TEST(TaskIndex, LookupsDoNotDependOnTheOrderOfTheTasks) {
  std::vector<Task> sorted{
      make_task({.id = tid(1)}),
      make_task({.id = tid(2), .status = TaskStatus::Closed}),
      make_task({.id = tid(3), .deleted = true}),
      make_task({.id = tid(4), .status = TaskStatus::InProgress}),
      make_task({.id = tid(5)}),
  };
  std::vector<Task> reversed(sorted.rbegin(), sorted.rend());
  std::vector<Task> rotated = sorted;
  // Gives the order 3, 4, 5, 1, 2, which is neither ascending nor descending.
  std::rotate(rotated.begin(), rotated.begin() + 2, rotated.end());

  struct Case {
    std::vector<std::string> blockers;
    std::vector<std::string> open;
  };
  const Case cases[] = {
      {{}, {}},
      {{tid(1)}, {tid(1)}},
      // Closed, deleted and missing blockers are resolved; in progress is open.
      {{tid(2), tid(3), tid(9), tid(0)}, {}},
      {{tid(4), tid(2), tid(5)}, {tid(4), tid(5)}},
      {{tid(5), tid(1)}, {tid(5), tid(1)}},
  };
  for (const std::vector<Task>* tasks : {&sorted, &reversed, &rotated}) {
    const TaskIndex index(*tasks);
    // Ids 0 and 6 lie just outside those present. Task 3 must be found although it is deleted.
    for (int n = 0; n <= 6; ++n) {
      const Task* found = index.find(tid(n));
      if (n < 1 || n > 5) {
        EXPECT_EQ(found, nullptr) << n;
      } else {
        ASSERT_NE(found, nullptr) << n;
        EXPECT_EQ(found->id, tid(n));
        EXPECT_GE(found, tasks->data());
        EXPECT_LT(found, tasks->data() + tasks->size());
      }
    }
    EXPECT_EQ(index.find(""), nullptr);
    // A prefix one character short of a full id must not match.
    EXPECT_EQ(index.find(tid(1).substr(0, 25)), nullptr);
    for (const Case& c : cases) {
      BlockerPartition partition = index.partition_blockers(c.blockers);
      // Open blockers keep the order of the argument, so {5, 1} is not sorted. Resolved ones are
      // checked by count alone.
      EXPECT_EQ(partition.open, c.open);
      EXPECT_EQ(partition.open.size() + partition.resolved.size(), c.blockers.size());
      EXPECT_EQ(index.any_open(c.blockers), !c.open.empty());
    }
  }
}

TEST(TaskIndex, OfTwoTasksWithOneIdTheFirstWins) {
  for (bool in_order : {true, false}) {
    std::vector<Task> tasks{make_task({.id = tid(1), .status = TaskStatus::Closed}), make_task({.id = tid(1)}),
                            make_task({.id = tid(2)})};
    // Out of order, the open one comes first.
    if (!in_order) std::swap(tasks[0], tasks[2]);
    // After the swap the list is 2, open 1, closed 1, so the match is at position 1 and any_open()
    // is true. Unswapped, the closed task wins.
    const Task* first = &tasks[in_order ? 0 : 1];
    const TaskIndex index(tasks);
    EXPECT_EQ(index.find(tid(1)), first) << in_order;
    EXPECT_EQ(index.any_open(std::vector<std::string>{tid(1)}), !in_order) << in_order;
  }
}

}  // namespace
}  // namespace kiv
