// The subtree and cycle walks on graphs far deeper than the call stack.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "src/cmd/dep.h"
#include "src/cmd/rm.h"

namespace kiv {
namespace {

constexpr int kDepth = 100'000;

std::string id_of(int i) { return fmt::format("{:026d}", i); }

// Task i has task i-1 as parent and is blocked by task i+1.
std::vector<Task> chain() {
  std::vector<Task> tasks(kDepth);
  for (int i = 0; i < kDepth; ++i) {
    tasks[i].id = id_of(i);
    if (i > 0) tasks[i].parent = id_of(i - 1);
    if (i + 1 < kDepth) tasks[i].blockers = {id_of(i + 1)};
  }
  return tasks;
}

TEST(Walks, SubtreeOfADeepChain) {
  std::vector<Task> tasks = chain();
  std::set<std::string> set;
  collect_subtree_ids(tasks, id_of(0), set);
  EXPECT_EQ(set.size(), static_cast<size_t>(kDepth));

  // A deleted task cuts its branch off; a parent-link cycle ends.
  tasks[50].deleted_at = "2026-01-01T00:00:00Z";
  tasks[0].parent = id_of(40);
  set.clear();
  collect_subtree_ids(tasks, id_of(0), set);
  EXPECT_EQ(set.size(), 50u);
}

TEST(Walks, CycleThroughADeepChain) {
  std::vector<Task> tasks = chain();
  // 0 is blocked, through the whole chain, by the last task.
  EXPECT_TRUE(would_create_cycle(tasks, id_of(kDepth - 1), id_of(0)));
  EXPECT_FALSE(would_create_cycle(tasks, id_of(0), id_of(kDepth - 1)));
  EXPECT_TRUE(would_create_cycle(tasks, id_of(7), id_of(7)));
  // A blocker that names no task is a dead end.
  tasks[10].blockers = {"no such task"};
  EXPECT_FALSE(would_create_cycle(tasks, id_of(kDepth - 1), id_of(0)));
}

}  // namespace
}  // namespace kiv
