// doctor's summary as a user reads it, with the findings of the project's
// files and of tasks kiv cannot read beside those of the task graph.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tests/src/cmd/workspace.h"

namespace kiv::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::MatchesRegex;

// The reports show a task by the last seven characters of its id, so this one appears as
// kiv-0000001 and the next as kiv-0000002.
constexpr const char* kFirst = "01J00000000000000000000001";
constexpr const char* kSecond = "01J00000000000000000000002";

fs::path changes_dir(const Workspace& kiv) { return kiv.root() / "projects/demo/changes"; }

// A directory iterator gives its entries in no fixed order. Sorting by path makes front() the
// delta with the lowest name, which the waiting-changes case relies on to take away the one the
// update builds on.
std::vector<fs::path> sorted_deltas(const Workspace& kiv) {
  std::vector<fs::path> out;
  for (const auto& entry : fs::directory_iterator(changes_dir(kiv))) out.push_back(entry.path());
  std::sort(out.begin(), out.end());
  return out;
}

ImportTask record(const char* id, std::string priority = "low") {
  return task_record(id, "t", std::move(priority), "open", "low", "2024-01-01T00:00:00Z");
}

// Standard error without the warnings that opening the project printed.
std::string report_lines(const std::string& err) {
  std::string out;
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);) {
    // getline drops the newline, so it is put back; the blank line between findings and summary
    // survives as a bare newline and has to be matched by the expectations.
    if (!line.starts_with("warning: ")) out += line + "\n";
  }
  return out;
}

// One damaged project per case: the text report (after opening's warnings),
// and the summary of the JSON one, whose "total" is the sum of the kinds'
// counts.
TEST(DoctorSummary, CountsEveryKindAndOffersFixOnlyWhenItRepairs) {
  // The two {} stand for the counts of dangling parents and of blocker cycles, so arguments 1, 0
  // give "dangling_parents":1 and "blocker_cycles":0. The text is a run-time string, which fmt
  // accepts only through fmt::runtime.
  const std::string graph = R"("dangling_parents":{},"dangling_blockers":0,"blocker_cycles":{},"parent_cycles":0,)";
  struct Case {
    std::string name;
    std::function<void(Workspace&)> damage;
    std::string findings;  // the text report's finding lines, a regex
    std::string summary;   // the text report's summary line
    std::string json;      // the JSON report's "summary"
  };
  const Case cases[] = {
      {"malformed task",
       [](Workspace& kiv) { kiv.write({record(kFirst, "urgent")}); },
       "issue: malformed task: kiv-0000001 \u2014 invalid priority 'urgent'\n",
       "1 issue found.\n",
       fmt::format(fmt::runtime(graph), 0, 0) + R"("malformed_tasks":1,"total":1,"fixed":0)"},
      {"malformed task and dangling parent",
       [](Workspace& kiv) {
         // The parent id is well formed but no task with it is written, which makes the parent
         // dangling. One malformed task plus one dangling parent gives the total of 2, and the
         // dangling parent alone is what brings the --fix hint: the malformed task by itself gets
         // none.
         ImportTask orphan = record(kSecond);
         orphan.parent = "01J0000000000000000000000Z";
         kiv.write({record(kFirst, "urgent"), orphan});
       },
       "issue: malformed task: kiv-0000001 \u2014 invalid priority 'urgent'\n"
       "issue: dangling parent: kiv-0000002 \u2014 parent references missing task kiv-000000Z\n",
       "2 issues found. Run with --fix to repair.\n",
       fmt::format(fmt::runtime(graph), 1, 0) + R"("malformed_tasks":1,"total":2,"fixed":0)"},
      {"unreadable delta",
       [](Workspace& kiv) {
         // The good task shows that one bad file beside it adds a single finding and no others.
         // The reason after the dash is matched by .* because it comes from the reader and is not
         // pinned here.
         kiv.write({record(kFirst)});
         std::ofstream(changes_dir(kiv) / "01J9ZZZZZZZZZZZZZZZZZZZZZZ.quib", std::ios::binary) << "garbage";
       },
       "issue: unreadable delta: 01J9ZZZZZZZZZZZZZZZZZZZZZZ.quib \u2014 .*\n",
       "1 issue found.\n",
       fmt::format(fmt::runtime(graph), 0, 0) + R"("unreadable_deltas":1,"total":1,"fixed":0)"},
      {"waiting changes",
       [](Workspace& kiv) {
         // The update's delta depends on the one that created the task. Moving the earlier delta
         // out of the changes folder, but not deleting it, leaves the update in place with its
         // dependency missing.
         kiv.write({record(kFirst)});
         ASSERT_EQ(kiv.run({"update", "0000001", "-t", "renamed"}).status, 0);
         fs::rename(sorted_deltas(kiv).front(), kiv.root() / "aside.quib");
       },
       "issue: waiting changes: peer [0-9]+ \\(this device\\) \u2014 1 change\\(s\\) wait for missing "
       "dependencies\n",
       "1 issue found.\n",
       fmt::format(fmt::runtime(graph), 0, 0) + R"("waiting_changes":1,"total":1,"fixed":0)"},
      {"inert blocker cycle",
       [](Workspace& kiv) {
         // The two tasks block each other, and closing the first makes the cycle inert. It still
         // counts as one blocker cycle in the JSON and in the total, but the summary offers no
         // --fix.
         ImportTask first = record(kFirst), second = record(kSecond);
         first.blockers = {kSecond};
         second.blockers = {kFirst};
         first.status = "closed";
         kiv.write({first, second});
       },
       "issue: blocker cycle \\(inert\\): .*\n",
       "1 issue found.\n",
       fmt::format(fmt::runtime(graph), 0, 1) + R"("total":1,"fixed":0)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Workspace kiv;
    c.damage(kiv);
    Outcome text = kiv.run({"doctor"});
    // Findings do not make doctor fail: the status stays 0, and the text report goes to standard
    // error with nothing on standard output.
    EXPECT_EQ(text.status, 0);
    EXPECT_EQ(text.out, "");
    EXPECT_THAT(report_lines(text.err), MatchesRegex(c.findings + "\n" + c.summary));
    Outcome json = kiv.run({"doctor", "--json"});
    EXPECT_EQ(json.status, 0);
    EXPECT_EQ(report_lines(json.err), "");
    // The leading comma and the closing braces with the newline pin the summary as the last member
    // of the JSON object, not just as text somewhere in it.
    EXPECT_NE(json.out.find(",\"summary\":{" + c.json + "}}\n"), std::string::npos) << json.out;
  }
}

// With --fix the summary says what was mended; the kinds --fix cannot mend
// stay, counted.
TEST(DoctorSummary, FixCountsWhatItMended) {
  Workspace kiv;
  ImportTask orphan = record(kSecond);
  orphan.parent = "01J0000000000000000000000Z";
  kiv.write({record(kFirst, "urgent"), orphan});
  Outcome fix = kiv.run({"doctor", "--fix"});
  EXPECT_EQ(fix.status, 0) << fix.err;
  // Standard error is compared unfiltered here, so this also requires that opening the project
  // prints no warning.
  EXPECT_EQ(fix.err,
            "issue: malformed task: kiv-0000001 \u2014 invalid priority 'urgent'\n"
            "fixed: dangling parent: kiv-0000002 \u2014 parent references missing task kiv-000000Z\n"
            "\n2 issues found, 1 fixed\n");
  // The second run shows the repair was stored: the dangling parent is gone, and only the
  // malformed task is still found, with 0 fixed.
  Outcome again = kiv.run({"doctor", "--fix"});
  EXPECT_EQ(again.err, "issue: malformed task: kiv-0000001 \u2014 invalid priority 'urgent'\n\n1 issue found, 0 fixed\n");
}

}  // namespace
}  // namespace kiv::testing
