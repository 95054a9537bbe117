/*
 * Exercises diagnose() on hand-built task graphs and checks its findings, the repairs it proposes,
 * and the text and JSON forms of the report. Apart from the last test, tasks come from make_task
 * and go through diagnosed(), which sorts them by id. Findings and repairs are compared by
 * position, so their order is pinned as well. Marking a report as repaired is a separate, later
 * step that sets flags and the fixed count. The last test fills in a report by hand to pin its
 * wording.
 */
#include "src/task/doctor_check.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "tests/src/task/task_fixture.h"

namespace kiv {
namespace {

using testing::make_task;
using testing::TaskSpec;
using testing::tid;

// The short id as reports print it: tid(n) has 26 characters, so skipping 19 leaves the last
// seven, and sid(90) is "kiv-0000090".
std::string sid(int n) { return "kiv-" + tid(n).substr(19); }

// Sorting here lets a test list its tasks in whatever order reads best. The list is destroyed on
// return, so the result must not point into it.
Diagnosis diagnosed(std::vector<Task> tasks) {
  std::sort(tasks.begin(), tasks.end(), [](const Task& a, const Task& b) { return a.id < b.id; });
  auto d = diagnose(tasks);
  EXPECT_TRUE(d) << d.error().message();
  // When diagnosis failed, the EXPECT above has recorded the error and d holds no value to move
  // from, so the test goes on with an empty Diagnosis.
  return d ? std::move(*d) : Diagnosis{};
}

struct Expected {
  FindingKind kind;
  std::string task;
  std::string detail;
  bool active;
};

// Also requires that nothing is marked fixed yet, so it has to be called before mark_repaired().
void expect_findings(const DoctorReport& report, const std::vector<Expected>& expected) {
  // Fatal because the loop indexes report.findings up to expected.size(). ASSERT leaves just this
  // helper; the calling test carries on.
  ASSERT_EQ(report.findings.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const DoctorFinding& f = report.findings[i];
    EXPECT_EQ(f.kind, expected[i].kind) << i;
    EXPECT_EQ(f.task, expected[i].task) << i;
    EXPECT_EQ(f.detail, expected[i].detail) << i;
    EXPECT_EQ(f.active, expected[i].active) << i;
    EXPECT_FALSE(f.fixed) << i;
  }
}

TEST(Doctor, SoundGraphHasNoFindings) {
  // Task 2 names task 3, a closed tombstone, as a blocker without causing a finding. Parents are
  // treated differently: the next test expects a tombstoned parent to be reported.
  auto d = diagnosed({
      make_task({.id = tid(1)}),
      make_task({.id = tid(2), .blockers = {tid(1), tid(3)}, .parent = tid(1)}),
      make_task({.id = tid(3), .status = TaskStatus::Closed, .deleted = true}),
      // A deleted task's own dangling links are no concern.
      make_task({.id = tid(4), .blockers = {tid(99)}, .parent = tid(98), .deleted = true}),
  });
  EXPECT_TRUE(d.report.findings.empty());
  EXPECT_TRUE(d.repairs.empty());
  // The whole text is compared, so the order of the keys and the zero counts being written out are
  // both pinned.
  EXPECT_EQ(d.report.serialize(),
            R"({"findings":[],"summary":{"dangling_parents":0,"dangling_blockers":0,"blocker_cycles":0,)"
            R"("parent_cycles":0,"total":0,"fixed":0}})");
  EXPECT_EQ(doctor_text_report(d.report, true, kPlainStyle), "info: no issues found\n");
  EXPECT_EQ(doctor_text_report(d.report, false, kColouredStyle), "\x1b[32minfo:\x1b[0m no issues found\n");
}

TEST(Doctor, FindsEachKindInOrderWithItsRepair) {
  auto d = diagnosed({
      make_task({.id = tid(1), .parent = tid(90)}),                       // missing parent
      make_task({.id = tid(2), .blockers = {tid(91), tid(1)}}),           // missing blocker
      make_task({.id = tid(3), .blockers = {tid(4)}}),                    // live two-cycle 3 <-> 4
      make_task({.id = tid(4), .blockers = {tid(3)}}),
      make_task({.id = tid(5), .blockers = {tid(6)}}),                    // inert: 6 is closed
      make_task({.id = tid(6), .status = TaskStatus::Closed, .blockers = {tid(5)}}),
      make_task({.id = tid(7), .parent = tid(9)}),                        // leads into the cycle
      make_task({.id = tid(8), .parent = tid(9)}),                        // parent cycle 8 <-> 9
      make_task({.id = tid(9), .parent = tid(8)}),
      make_task({.id = tid(10), .parent = tid(11)}),                      // tombstoned parent
      make_task({.id = tid(11), .deleted = true}),
  });
  // Findings are grouped by kind, which puts task 10 before task 2. A cycle's detail is a closed
  // path, and the finding names the last task before the return: in 3 → 4 → 3 that is 4, whose
  // link back to 3 is the one to cut.
  expect_findings(d.report,
                  {
                      {FindingKind::DanglingParent, sid(1), "parent references missing task " + sid(90), true},
                      {FindingKind::DanglingParent, sid(10), "parent references tombstoned task " + sid(11), true},
                      {FindingKind::DanglingBlocker, sid(2), "blocker references missing task " + sid(91), true},
                      {FindingKind::BlockerCycle, sid(4), sid(3) + " → " + sid(4) + " → " + sid(3), true},
                      {FindingKind::BlockerCycle, sid(6), sid(5) + " → " + sid(6) + " → " + sid(5), false},
                      {FindingKind::ParentCycle, sid(8), sid(9) + " → " + sid(8) + " → " + sid(9), true},
                  });
  // Six findings give five repairs, in the order of the findings: the inert cycle of 5 and 6 gets
  // none.
  std::vector<DoctorRepair> repairs{ClearParent{tid(1)}, ClearParent{tid(10)}, RemoveBlocker{tid(2), tid(91)},
                                    RemoveBlocker{tid(4), tid(3)}, ClearParent{tid(8)}};
  EXPECT_EQ(d.repairs, repairs);
  const DoctorSummary& s = d.report.summary;
  EXPECT_EQ(std::vector<std::uint64_t>({s.dangling_parents, s.dangling_blockers, s.blocker_cycles, s.parent_cycles,
                                        s.total, s.fixed}),
            std::vector<std::uint64_t>({2, 1, 2, 1, 6, 0}));

  // Marks the active findings and updates the summary, so five of the six count as fixed and the
  // inert cycle at index 4 stays unfixed.
  d.report.mark_repaired();
  EXPECT_EQ(d.report.summary.fixed, 5u);
  EXPECT_FALSE(d.report.findings[4].fixed);
}

TEST(Doctor, SelfLinksAndOverlappingCycles) {
  // A self link is a cycle of one task, printed as 1 → 1. The blocker link and the parent link
  // each give their own finding and repair.
  auto self = diagnosed({make_task({.id = tid(1), .blockers = {tid(1)}, .parent = tid(1)})});
  expect_findings(self.report, {{FindingKind::BlockerCycle, sid(1), sid(1) + " → " + sid(1), true},
                                {FindingKind::ParentCycle, sid(1), sid(1) + " → " + sid(1), true}});
  EXPECT_EQ(self.repairs, (std::vector<DoctorRepair>{RemoveBlocker{tid(1), tid(1)}, ClearParent{tid(1)}}));

  // 1 <-> 2 <-> 3: the first pass breaks 2 -> 1, the second 3 -> 2.
  auto overlapping = diagnosed({make_task({.id = tid(1), .blockers = {tid(2)}}),
                                make_task({.id = tid(2), .blockers = {tid(1), tid(3)}}),
                                make_task({.id = tid(3), .blockers = {tid(2)}})});
  // Cutting 2 -> 1 leaves 1 -> 2 -> 3 -> 2, where 2 and 3 still block each other, so a second
  // finding is needed before the graph is free of cycles.
  expect_findings(overlapping.report,
                  {{FindingKind::BlockerCycle, sid(2), sid(1) + " → " + sid(2) + " → " + sid(1), true},
                   {FindingKind::BlockerCycle, sid(3), sid(2) + " → " + sid(3) + " → " + sid(2), true}});
  EXPECT_EQ(overlapping.repairs,
            (std::vector<DoctorRepair>{RemoveBlocker{tid(2), tid(1)}, RemoveBlocker{tid(3), tid(2)}}));
}

TEST(Doctor, LongChainsNeedNoDeepStack) {
  // A 100,000-task blocker chain closed into one cycle, and a parent chain
  // of the same length likewise.
  constexpr int kLength = 100000;
  std::vector<Task> tasks;
  tasks.reserve(kLength);
  for (int i = 0; i < kLength; ++i) {
    // The modulo closes the chain: task 99,999 gets task 0 as both blocker and parent. A recursive
    // walk would nest about 100,000 calls here.
    int next = (i + 1) % kLength;
    tasks.push_back(make_task({.id = tid(i), .blockers = {tid(next)}, .parent = tid(next)}));
  }
  auto d = diagnosed(std::move(tasks));
  ASSERT_EQ(d.report.findings.size(), 2u);
  EXPECT_EQ(d.report.findings[0].kind, FindingKind::BlockerCycle);
  EXPECT_EQ(d.report.findings[0].task, sid(kLength - 1));
  EXPECT_EQ(d.report.findings[1].kind, FindingKind::ParentCycle);
  // The two cycles are cut at different places: the blocker cycle at task 99,999, which points
  // back to 0, and the parent cycle at task 0, whose parent is task 1.
  EXPECT_EQ(d.repairs, (std::vector<DoctorRepair>{RemoveBlocker{tid(kLength - 1), tid(0)}, ClearParent{tid(0)}}));
}

TEST(Doctor, Reports) {
  DoctorReport report;
  // The closing flags are active and fixed, so the second entry is an inert cycle. Assigning
  // findings does not fill the summary, hence the call to DoctorSummary::of().
  report.findings = {
      {FindingKind::DanglingBlocker, "kiv-0000002", "blocker references missing task kiv-x", true, false},
      {FindingKind::BlockerCycle, "kiv-0000006", "kiv-0000005 → kiv-0000006 → kiv-0000005", false, false},
  };
  report.summary = DoctorSummary::of(report.findings);
  EXPECT_EQ(doctor_text_report(report, false, kPlainStyle),
            "issue: dangling blocker: kiv-0000002 — blocker references missing task kiv-x\n"
            "issue: blocker cycle (inert): kiv-0000006 — kiv-0000005 → kiv-0000006 → kiv-0000005\n"
            "\n"
            "2 issues found. Run with --fix to repair.\n");
  report.mark_repaired();
  // The repaired finding changes its label to "fixed" while the inert one remains an issue, so the
  // closing line says 2 found and 1 fixed. Passing true replaces the hint about --fix with that
  // count.
  EXPECT_EQ(doctor_text_report(report, true, kColouredStyle),
            "\x1b[32mfixed:\x1b[0m dangling blocker: kiv-0000002 — blocker references missing task kiv-x\n"
            "\x1b[33missue:\x1b[0m blocker cycle (inert): kiv-0000006 — kiv-0000005 → kiv-0000006 → kiv-0000005\n"
            "\n"
            "2 issues found, 1 fixed\n");
  EXPECT_EQ(report.serialize(),
            R"({"findings":[{"kind":"dangling_blocker","task":"kiv-0000002","detail":"blocker references missing )"
            R"(task kiv-x","active":true,"fixed":true},{"kind":"blocker_cycle","task":"kiv-0000006","detail":)"
            R"("kiv-0000005 → kiv-0000006 → kiv-0000005","active":false,"fixed":false}],"summary":)"
            R"({"dangling_parents":0,"dangling_blockers":1,"blocker_cycles":1,"parent_cycles":0,"total":2,"fixed":1}})");

  // Editing the findings by hand leaves the summary stale, so it is computed again before
  // printing. A single finding must give the singular "1 issue found".
  report.findings.resize(1);
  report.findings[0].fixed = false;
  report.summary = DoctorSummary::of(report.findings);
  EXPECT_EQ(doctor_text_report(report, false, kPlainStyle),
            "issue: dangling blocker: kiv-0000002 — blocker references missing task kiv-x\n"
            "\n"
            "1 issue found. Run with --fix to repair.\n");
}

}  // namespace
}  // namespace kiv
