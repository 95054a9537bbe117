/*
 * Checks which open tasks rank_candidates() recommends, how it scores them, and how it orders and
 * cuts the list. The ranking tests go through rank(), which ranks a list and its reverse and
 * requires equal results, so they also show that input order has no influence. A score combines a
 * task's priority and effort weights with the weights of the tasks waiting on it, directly or
 * through others, and the two modes balance these differently. The last test covers the parsing of
 * mode names instead.
 */
#include "src/task/next_model.h"

#include <algorithm>
#include <cmath>

#include <gtest/gtest.h>

#include "tests/src/task/task_fixture.h"

namespace kiv {
namespace {

using testing::make_task;
using testing::TaskSpec;
using testing::tid;

// Ranks `tasks` in id order, as the store gives them, and checks that the
// reverse order ranks them alike.
std::vector<ScoredCandidate> rank(std::vector<Task> tasks, ScoreMode mode = ScoreMode::Impact,
                                  std::size_t limit = 100) {
  // Deleted tasks are dropped before ranking, so a link to one looks to rank_candidates() like a
  // link to a task that does not exist.
  std::erase_if(tasks, [](const Task& t) { return t.is_deleted(); });
  std::sort(tasks.begin(), tasks.end(), [](const Task& a, const Task& b) { return a.id < b.id; });
  auto ranked = rank_candidates(tasks, mode, limit);
  std::reverse(tasks.begin(), tasks.end());
  auto reversed = rank_candidates(tasks, mode, limit);
  EXPECT_EQ(reversed.size(), ranked.size());
  // ASSERT cannot be used in a function that returns a value, so a size mismatch does not stop
  // here and the loop has to end with the shorter list.
  for (std::size_t i = 0; i < std::min(ranked.size(), reversed.size()); ++i) {
    EXPECT_EQ(reversed[i].id, ranked[i].id) << i;
    EXPECT_EQ(reversed[i].title, ranked[i].title) << i;
    // Exact equality: adding up downstream weights in another order must not change even the last
    // bit of the score.
    EXPECT_EQ(reversed[i].score, ranked[i].score) << i;
    EXPECT_EQ(reversed[i].total_unblocked, ranked[i].total_unblocked) << i;
    EXPECT_EQ(reversed[i].direct_unblocked, ranked[i].direct_unblocked) << i;
  }
  return ranked;
}

std::vector<std::string> ids_of(const std::vector<ScoredCandidate>& ranked) {
  std::vector<std::string> out;
  for (const auto& s : ranked) out.push_back(s.id);
  return out;
}

// Keeps the last seven characters of the full id, so tid(3) gives "kiv-0000003". Tests compare
// with this form because candidates carry short ids.
std::string sid(int n) { return "kiv-" + tid(n).substr(19); }

TEST(NextModel, ScoresOfLoneCandidates) {
  struct Case {
    Priority priority;
    Effort effort;
    double impact;
    double effort_mode;
  };
  // Priorities weigh 3, 2 and 1 from high to low, efforts 1, 2 and 3 from low to high. With
  // nothing downstream, impact mode divides the priority weight by the fourth root of the effort
  // weight, and effort mode divides it by the square: medium priority with medium effort gives 2 /
  // 2^0.25 in the first and 2 / 4 = 0.5 in the second.
  const Case cases[] = {
      {Priority::High, Effort::Low, 3.0, 3.0},
      {Priority::Medium, Effort::Medium, 2.0 / std::pow(2.0, 0.25), 0.5},
      {Priority::Low, Effort::High, 1.0 / std::pow(3.0, 0.25), 1.0 / 9.0},
  };
  for (const Case& c : cases) {
    std::vector<Task> tasks{make_task({.id = tid(1), .priority = c.priority, .effort = c.effort})};
    auto impact = rank(tasks, ScoreMode::Impact);
    auto effort = rank(tasks, ScoreMode::Effort);
    ASSERT_EQ(impact.size(), 1u);
    ASSERT_EQ(effort.size(), 1u);
    // Allows a difference of a few units in the last place, since the fourth root is inexact and
    // need not be computed by the same steps as in the table.
    EXPECT_DOUBLE_EQ(impact[0].score, c.impact);
    EXPECT_DOUBLE_EQ(effort[0].score, c.effort_mode);
    EXPECT_EQ(impact[0].total_unblocked, 0u);
    EXPECT_EQ(impact[0].downstream_score, 0.0);
  }
  // Ties the formulas in the table to readable figures: 2 / 1.189 is 1.682 and 1 / 1.316 is 0.760.
  EXPECT_NEAR(2.0 / std::pow(2.0, 0.25), 1.68, 0.005);
  EXPECT_NEAR(1.0 / std::pow(3.0, 0.25), 0.76, 0.005);
}

TEST(NextModel, MediumLowBlockingHighScoresEightAndThreeAndAHalf) {
  // Task 2 (high) is blocked by task 1 (medium, low effort).
  std::vector<Task> tasks{
      make_task({.id = tid(1), .priority = Priority::Medium, .effort = Effort::Low}),
      make_task({.id = tid(2), .priority = Priority::High, .blockers = {tid(1)}}),
  };
  // Task 2 is held back, but its weight of 3 counts for task 1. The scores are 2 + 2 × 3 = 8 in
  // impact mode and 2 + 0.5 × 3 = 3.5 in effort mode. Low effort weighs 1, so dividing by it
  // changes neither sum.
  for (auto [mode, score] : {std::pair{ScoreMode::Impact, 8.0}, std::pair{ScoreMode::Effort, 3.5}}) {
    auto ranked = rank(tasks, mode);
    ASSERT_EQ(ranked.size(), 1u);
    const ScoredCandidate& s = ranked[0];
    EXPECT_EQ(s.id, sid(1));
    EXPECT_EQ(s.title, "task " + tid(1));
    EXPECT_EQ(s.priority, "medium");
    EXPECT_EQ(s.effort, "low");
    EXPECT_EQ(s.score, score);
    EXPECT_EQ(s.downstream_score, 3.0);
    EXPECT_EQ(s.priority_weight, 2.0);
    EXPECT_EQ(s.effort_weight, 1.0);
    EXPECT_EQ(s.total_unblocked, 1u);
    EXPECT_EQ(s.direct_unblocked, 1u);
  }
}

TEST(NextModel, WhichOpenTasksAreCandidates) {
  struct Case {
    const char* name;
    std::vector<Task> tasks;
    std::vector<std::string> expected;  // ranked short ids
  };
  std::vector<Case> cases;
  // Task 3 is in progress and yet does not hold task 1 back, whereas TaskIndex counts such a
  // blocker as open. Since rank() removes task 4, it is as absent for the ranking as task 9.
  cases.push_back({"blockers that are closed, in progress, deleted or missing do not hold back",
                   {make_task({.id = tid(1), .blockers = {tid(2), tid(3), tid(4), tid(9)}}),
                    make_task({.id = tid(2), .status = TaskStatus::Closed}),
                    make_task({.id = tid(3), .status = TaskStatus::InProgress}),
                    make_task({.id = tid(4), .deleted = true})},
                   {sid(1)}});
  cases.push_back({"a task that blocks itself is no candidate",
                   {make_task({.id = tid(1), .blockers = {tid(1)}})},
                   {}});
  // The parent has no blockers of its own; the open child alone keeps it off the list, and the
  // child is offered in its place.
  cases.push_back({"an open child holds its parent back",
                   {make_task({.id = tid(1)}), make_task({.id = tid(2), .parent = tid(1)})},
                   {sid(2)}});
  cases.push_back({"children in progress, closed or deleted do not",
                   {make_task({.id = tid(1)}),
                    make_task({.id = tid(2), .status = TaskStatus::InProgress, .parent = tid(1)}),
                    make_task({.id = tid(3), .status = TaskStatus::Closed, .parent = tid(1)}),
                    make_task({.id = tid(4), .parent = tid(1), .deleted = true})},
                   {sid(1)}});
  cases.push_back({"tasks in progress and closed are never recommended",
                   {make_task({.id = tid(1), .status = TaskStatus::InProgress}),
                    make_task({.id = tid(2), .status = TaskStatus::Closed})},
                   {}});
  // Neither task can start before the other, so an empty ranking is the expected result rather
  // than an error.
  cases.push_back({"two tasks blocking each other are neither candidates",
                   {make_task({.id = tid(1), .blockers = {tid(2)}}),
                    make_task({.id = tid(2), .blockers = {tid(1)}})},
                   {}});
  for (Case& c : cases) {
    // The task list is moved out of the case, which is why the loop takes a non-const reference;
    // the name stays intact for the failure message.
    EXPECT_EQ(ids_of(rank(std::move(c.tasks))), c.expected) << c.name;
  }
}

TEST(NextModel, DownstreamCountsEachTaskOnce) {
  // 1 blocks 2 and 3; both block 4 (low). 5 blocks the cycle 6 <-> 7.
  std::vector<Task> tasks{
      make_task({.id = tid(1), .effort = Effort::Low}),
      make_task({.id = tid(2), .blockers = {tid(1)}}),
      make_task({.id = tid(3), .blockers = {tid(1), tid(1)}}),
      make_task({.id = tid(4), .priority = Priority::Low, .blockers = {tid(2), tid(3)}}),
      make_task({.id = tid(5), .priority = Priority::Low, .effort = Effort::High}),
      make_task({.id = tid(6), .priority = Priority::High, .blockers = {tid(5), tid(7)}}),
      make_task({.id = tid(7), .blockers = {tid(6)}}),
  };
  auto ranked = rank(tasks);
  ASSERT_EQ(ids_of(ranked), (std::vector<std::string>{sid(1), sid(5)}));
  // Tasks 2 and 3 are the direct ones, and 3 counts once although it names task 1 twice. Task 4 is
  // reached by two paths but adds its weight a single time, giving 2 + 2 + 1 = 5.
  EXPECT_EQ(ranked[0].direct_unblocked, 2u);
  EXPECT_EQ(ranked[0].total_unblocked, 3u);
  EXPECT_EQ(ranked[0].downstream_score, 2.0 + 2.0 + 1.0);
  // Task 6 waits on 5 directly and 7 follows through 6. The walk must stop when 7 leads back to 6,
  // or the cycle would be counted again.
  EXPECT_EQ(ranked[1].direct_unblocked, 1u);
  EXPECT_EQ(ranked[1].total_unblocked, 2u);
  EXPECT_EQ(ranked[1].downstream_score, 3.0 + 2.0);
}

TEST(NextModel, OrderAndLimit) {
  // Equal scores: ascending short id, whatever the full-id order.
  std::vector<Task> tasks{
      make_task({.id = "01J0000000000000000000000B"}),
      make_task({.id = "01J1000000000000000000000A"}),
      make_task({.id = tid(3), .priority = Priority::High}),
  };
  EXPECT_EQ(ids_of(rank(tasks)),
            (std::vector<std::string>{sid(3), "kiv-000000A", "kiv-000000B"}));
  // The cut falls between two equal scores, so the reversed run inside rank() also shows that the
  // limit keeps the same task whichever comes first in the input.
  EXPECT_EQ(ids_of(rank(tasks, ScoreMode::Impact, 2)),
            (std::vector<std::string>{sid(3), "kiv-000000A"}));
  // A limit of zero means no results, not unlimited ones, and a limit beyond the number of
  // candidates returns them all.
  EXPECT_TRUE(rank(tasks, ScoreMode::Impact, 0).empty());
  EXPECT_EQ(rank(tasks, ScoreMode::Impact, 1000).size(), 3u);
  EXPECT_TRUE(rank({}).empty());
}

TEST(NextModel, TasksSharingTheirLastSevenCharactersStayApart) {
  // Same short id; the first blocks the second, which a short-id graph would
  // fold into one self-blocked node.
  std::string a = "01J0000000000000000ABCDEFG";
  std::string b = "01J1111111111111111ABCDEFG";
  std::vector<Task> tasks{make_task({.id = a, .priority = Priority::Low}),
                          make_task({.id = b, .priority = Priority::High, .blockers = {a}}),
                          make_task({.id = tid(5)})};
  auto ranked = rank(tasks);
  // The second task is blocked by the first, which leaves two candidates. The first has low
  // priority but still beats the medium task 5, because the weight of 3 it frees counts towards
  // its score.
  ASSERT_EQ(ranked.size(), 2u);
  EXPECT_EQ(ranked[0].id, "kiv-ABCDEFG");
  // The short id fits both tasks, so the title has to tell which one was returned.
  EXPECT_EQ(ranked[0].title, "task " + a);
  EXPECT_EQ(ranked[0].total_unblocked, 1u);
  EXPECT_EQ(ranked[0].downstream_score, 3.0);
  EXPECT_EQ(ranked[1].id, sid(5));
}

TEST(NextModel, LongBlockerChainNeedsNoDeepStack) {
  constexpr int kLength = 100000;
  std::vector<Task> tasks;
  tasks.reserve(kLength);
  for (int i = 0; i < kLength; ++i) {
    TaskSpec spec{.id = tid(i), .priority = Priority::Low};
    // Task 0 gets no blocker and is therefore the sole candidate. The other 99,999 tasks all count
    // towards its total, though just task 1 is direct.
    if (i > 0) spec.blockers = {tid(i - 1)};
    tasks.push_back(make_task(std::move(spec)));
  }
  auto ranked = rank(std::move(tasks));
  ASSERT_EQ(ranked.size(), 1u);
  EXPECT_EQ(ranked[0].id, sid(0));
  EXPECT_EQ(ranked[0].total_unblocked, static_cast<std::uint64_t>(kLength - 1));
  EXPECT_EQ(ranked[0].direct_unblocked, 1u);
}

TEST(NextModel, ModeWordsAreExact) {
  EXPECT_EQ(parse_score_mode("impact"), ScoreMode::Impact);
  EXPECT_EQ(parse_score_mode("effort"), ScoreMode::Effort);
  // Names are matched without trimming or case folding, and an empty word does not fall back to a
  // default mode.
  for (const char* bad : {"Impact", " impact", "impact ", "EFFORT", ""}) {
    EXPECT_FALSE(parse_score_mode(bad)) << bad;
  }
}

}  // namespace
}  // namespace kiv
