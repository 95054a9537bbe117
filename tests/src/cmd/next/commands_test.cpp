// next, doctor, export and import as a user runs them: the kiv binary in a
// temporary HOME, with fixtures written by `kiv import`.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/src/main/run_kiv.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using testing::KivProcess;
using testing::Outcome;

// The task id ending in the two digits of `n`, and its short form.
std::string tid(int n) { return fmt::format("01J000000000000000000000{:02d}", n); }
// The short form is "kiv-" and the last seven characters of the id, so tid(1), which ends in
// 0000001, becomes kiv-0000001. The two must stay in step, since tests import with one and expect
// the other in the output.
std::string sid(int n) { return fmt::format("kiv-00000{:02d}", n); }

// One import line: the four required fields plus `extra` members.
std::string rec(int n, const std::string& extra = "") {
  // Doubled braces print as single ones, and `extra` lands straight after the last required field,
  // so a non-empty value must begin with a comma. The timestamps "c" and "u" are not real times;
  // import takes them as they are.
  return fmt::format(R"({{"id":"{}","title":"T{}","created_at":"c","updated_at":"u"{}}})", tid(n), n, extra) + "\n";
}

// GoogleTest builds a new fixture for each test, so each has its own KivProcess and starts with an
// empty project "demo". Helpers that take a project name pass it with --project and so do not
// depend on which project is selected.
class Commands : public ::testing::Test {
 protected:
  void SetUp() override { init("demo"); }

  void init(const std::string& project) {
    Outcome made = kiv_.run({"project", "init", project});
    // A failed ASSERT leaves only this helper, but when it fails during SetUp, GoogleTest skips
    // the test body as well.
    ASSERT_EQ(made.status, 0) << made.err;
  }

  void write_file(const std::string& name, const std::string& text) {
    // Binary mode keeps bytes such as \r\n and broken UTF-8 as given. The temporary stream closes
    // at the end of the statement, so the text is on disk before kiv is started.
    std::ofstream(kiv_.home() + "/" + name, std::ios::binary) << text;
  }

  // Writes `text` to a file and imports it into `project`.
  Outcome import_text(const std::string& text, const std::string& project = "demo") {
    // The same file is overwritten on each call, so just the latest text is imported.
    write_file("in.jsonl", text);
    return kiv_.run({"--project", project, "import", "in.jsonl"});
  }

  // A successful import is silent on both streams, so stray output fails the test as well as a bad
  // status.
  void import_ok(const std::string& text, const std::string& project = "demo") {
    Outcome out = import_text(text, project);
    ASSERT_EQ(out.status, 0) << out.err;
    EXPECT_EQ(out.out, "");
    EXPECT_EQ(out.err, "");
  }

  // Counts the .quib files in the project's changes directory, the measure the tests use for how
  // many writes a command made. Other files there are ignored. The project must exist already,
  // since iterating over a missing directory throws.
  std::size_t delta_files(const std::string& project = "demo") {
    fs::path dir = fs::path(kiv_.home()) / ".local/share/kiv/projects" / project / "changes";
    std::size_t n = 0;
    for (const auto& entry : fs::directory_iterator(dir)) n += entry.path().extension() == ".quib";
    return n;
  }

  std::string exported(const std::string& project = "demo") {
    Outcome out = kiv_.run({"--project", project, "export"});
    // EXPECT is used because an ASSERT cannot appear in a function that returns a value; on
    // failure the test goes on with whatever was printed.
    EXPECT_EQ(out.status, 0) << out.err;
    EXPECT_EQ(out.err, "");
    return out.out;
  }

  KivProcess kiv_;
};

// This is a plain TEST with no project created, so a mode error rather than a "no project" one
// proves the order of the checks. The capital in "Impact" also shows that mode names are
// case-sensitive.
TEST(NextCommand, ModeIsCheckedBeforeAProjectIsOpened) {
  KivProcess kiv;
  Outcome out = kiv.run({"next", "-m", "Impact"});
  EXPECT_EQ(out.status, 1);
  EXPECT_EQ(out.out, "");
  EXPECT_EQ(out.err, "error: invalid mode 'Impact': expected impact or effort\n");
}

TEST_F(Commands, NextTableExplanationAndJson) {
  Outcome none = kiv_.run({"next"});
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.out, "No open tasks.\n");

  // A medium-priority, low-effort task blocking a high-priority one.
  import_ok(rec(1, R"(,"effort":"low")") + rec(2, fmt::format(R"(,"priority":"high","blockers":["{}"])", tid(1))));
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  // T2 is blocked, so T1 is the sole row. Its own weight is 2 (medium) and the task it frees
  // weighs 3 (high): impact mode gives (3 + 1) × 2 / 1 = 8.00, while effort mode counts a quarter
  // of the freed weight, (0.75 + 1) × 2 / 1 = 3.50.
  const std::string table = " #  ID           SCORE  TITLE \n 1  " + sid(1) + "  8.00   T1    \n";
  const Case cases[] = {
      {{"next"}, table},
      {{"next", "-v"},
       table + "\nmode: impact\n\n1. " + sid(1) +
           "\n   (3.00 + 1.00) × 2.00 / 1.00^0.25 = 8.00\n   Unblocks: 1 task (1 directly)\n"},
      {{"next", "--mode", "effort", "--verbose"},
       " #  ID           SCORE  TITLE \n 1  " + sid(1) + "  3.50   T1    \n\nmode: effort\n\n1. " + sid(1) +
           "\n   (3.00 × 0.25 + 1.00) × 2.00 / 1.00² = 3.50\n   Unblocks: 1 task (1 directly)\n"},
      {{"--json", "next", "-v"},
       R"([{"direct_unblocked":1,"downstream_score":3.0,"effort":"low","effort_weight":1.0,"id":")" + sid(1) +
           R"(","priority":"medium","priority_weight":2.0,"rank":1,"score":8.0,"title":"T1","total_unblocked":1}])"
           "\n"},
      {{"next", "-n", "0"}, "No open tasks.\n"},
      {{"--json", "next", "--limit", "0"}, "[]\n"},
  };
  // next only reads, so the cases can share one project. A limit of 0 yields the same text as a
  // project with no open tasks, and an empty array in JSON.
  for (const Case& c : cases) {
    Outcome out = kiv_.run(c.args);
    EXPECT_EQ(out.status, 0) << out.err;
    EXPECT_EQ(out.out, c.out) << c.args.back();
    EXPECT_EQ(out.err, "");
  }
}

TEST_F(Commands, DoctorFindsRepairsOnceAndKeepsReportingTheInertCycle) {
  import_ok(rec(1, fmt::format(R"(,"parent":"{}")", "01J99999999999999999999990")) +
            rec(2, R"(,"blockers":["01J99999999999999999999991"])") +
            rec(3, fmt::format(R"(,"blockers":["{}"])", tid(4))) +  // live two-cycle
            rec(4, fmt::format(R"(,"blockers":["{}"])", tid(3))) +
            rec(5, fmt::format(R"(,"blockers":["{}"])", tid(6))) +  // inert: 6 is closed
            rec(6, fmt::format(R"(,"status":"closed","blockers":["{}"])", tid(5))) +
            rec(7, fmt::format(R"(,"parent":"{}")", tid(8))) +  // parent cycle
            rec(8, fmt::format(R"(,"parent":"{}")", tid(7))));
  // The order here is the order doctor must report in, and the position matters: index 3 is the
  // inert cycle, the one finding that --fix leaves alone. Missing tasks are shown by short id too,
  // so an id ending in 9999990 appears as kiv-9999990.
  const std::string findings[] = {
      "dangling parent: " + sid(1) + " — parent references missing task kiv-9999990\n",
      "dangling blocker: " + sid(2) + " — blocker references missing task kiv-9999991\n",
      "blocker cycle (active): " + sid(4) + " — " + sid(3) + " → " + sid(4) + " → " + sid(3) + "\n",
      "blocker cycle (inert): " + sid(6) + " — " + sid(5) + " → " + sid(6) + " → " + sid(5) + "\n",
      "parent cycle: " + sid(7) + " — " + sid(7) + " → " + sid(8) + " → " + sid(7) + "\n",
  };
  std::string report;
  for (const auto& f : findings) report += "issue: " + f;
  std::size_t before = delta_files();

  // Without --fix doctor is read-only: findings go to standard error, the status stays 0 despite
  // them, and no delta appears.
  Outcome look = kiv_.run({"doctor"});
  EXPECT_EQ(look.status, 0);
  EXPECT_EQ(look.out, "");
  EXPECT_EQ(look.err, report + "\n5 issues found. Run with --fix to repair.\n");
  EXPECT_EQ(delta_files(), before);

  Outcome fix = kiv_.run({"doctor", "--fix"});
  EXPECT_EQ(fix.status, 0);
  std::string fixed;
  // Four of the five lines change their prefix to "fixed: "; the inert cycle keeps "issue: ".
  for (int i = 0; i < 5; ++i) fixed += (i == 3 ? "issue: " : "fixed: ") + findings[i];
  EXPECT_EQ(fix.err, fixed + "\n5 issues found, 4 fixed\n");
  // All four repairs are saved as a single delta.
  EXPECT_EQ(delta_files(), before + 1);

  // Later runs find just the inert cycle again and write nothing, so repeating --fix does not pile
  // up deltas.
  for (int run = 0; run < 2; ++run) {
    Outcome again = kiv_.run({"doctor", "--fix"});
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.err, "issue: " + findings[3] + "\n1 issue found, 0 fixed\n");
  }
  EXPECT_EQ(delta_files(), before + 1);

  // The new project becomes the selected one: doctor is run below without --project and no longer
  // sees the cycle in demo.
  init("clean");
  // Both spellings of the flag must work before the command name. With nothing to repair, the JSON
  // still carries an empty findings array and a zero for each total.
  for (const char* flag : {"--json", "-j"}) {
    Outcome json = kiv_.run({flag, "doctor", "--fix"});
    EXPECT_EQ(json.status, 0);
    EXPECT_EQ(json.err, "");
    EXPECT_EQ(json.out,
              R"({"findings":[],"summary":{"dangling_parents":0,"dangling_blockers":0,"blocker_cycles":0,)"
              R"("parent_cycles":0,"total":0,"fixed":0}})"
              "\n");
  }
  EXPECT_EQ(kiv_.run({"doctor"}).err, "info: no issues found\n");
}

TEST_F(Commands, ExportImportExportIsByteIdentical) {
  EXPECT_EQ(exported(), "");
  // Lines as the export writes them: keys in byte order, canonical ids,
  // escapes of the compact form; a deleted task among them.
  const std::string lines =
      R"({"blockers":[],"created_at":"2026-01-01T00:00:00Z","deleted_at":null,"description":"",)"
      R"("effort":"medium","id":"01J00000000000000000000001","labels":[],"logs":[],"parent":null,)"
      R"("priority":"medium","status":"open","title":"plain","type":"task","updated_at":"2026-01-01T00:00:00Z"})"
      "\n"
      R"({"blockers":["01J00000000000000000000001","01J00000000000000000000099"],"created_at":"c",)"
      R"("deleted_at":null,"description":"two\nlines\tand \"quotes\" \\ \u0001 é 😀","effort":"high",)"
      R"("id":"01J00000000000000000000002","labels":["A","a","b"],"logs":[{"id":"01J0000000000000000000A001",)"
      R"("message":"first","timestamp":"t1"},{"id":"01J0000000000000000000A002","message":"second",)"
      R"("timestamp":"t2"}],"parent":"01J00000000000000000000001","priority":"high","status":"in_progress",)"
      R"("title":"rich","type":"bug","updated_at":"u"})"
      "\n"
      R"({"blockers":[],"created_at":"c","deleted_at":"2026-02-02T00:00:00Z","description":"","effort":"low",)"
      R"("id":"01J00000000000000000000003","labels":[],"logs":[],"parent":null,"priority":"low",)"
      R"("status":"closed","title":"gone","type":"task","updated_at":"u"})"
      "\n";
  // The second task's blocker ending in 99 names no imported task. Import accepts such a dangling
  // reference and export must give it back.
  import_ok(lines);
  std::string first = exported();
  // Whole strings are compared, so a change in key order, escaping or spacing fails here even if
  // the JSON means the same.
  EXPECT_EQ(first, lines);

  // Importing the export into a second project shows that nothing is lost on the way in; the
  // comparison above alone could not tell this for a project rebuilt from its own output.
  init("copy");
  import_ok(first, "copy");
  EXPECT_EQ(exported("copy"), first);
}

TEST_F(Commands, ImportForms) {
  std::size_t before = delta_files();
  // CRLF endings, blank and white-space-only lines, the array form with ten
  // values, a lower-case id, an empty parent, a repeated id.
  std::string first = rec(1, R"(,"labels":["a"],"parent":"")");
  // The carriage return goes in before the final newline, turning the record's \n ending into
  // \r\n.
  first.insert(first.size() - 1, "\r");
  import_ok("\r\n" + first + "  \t\n" +
            R"(["01j00000000000000000000002","ten","","task","low","open","high",null,"c","u"])" + "\r\n" +
            "\n" + R"({"id":"01J00000000000000000000001","title":"again","labels":["b"],)"
                   R"("created_at":"c2","updated_at":"u2"})" + "\r\n");
  // Each of the three records makes its own delta, including the repeated id; the blank lines make
  // none.
  EXPECT_EQ(delta_files(), before + 3);
  // The repeated id updates the first task: title and times are replaced, while labels are merged,
  // "a" and "b" giving both. The empty parent comes out as null and the lower-case id in upper
  // case.
  EXPECT_EQ(exported(),
            R"({"blockers":[],"created_at":"c2","deleted_at":null,"description":"","effort":"medium",)"
            R"("id":"01J00000000000000000000001","labels":["a","b"],"logs":[],"parent":null,"priority":"medium",)"
            R"("status":"open","title":"again","type":"task","updated_at":"u2"})"
            "\n"
            R"({"blockers":[],"created_at":"c","deleted_at":null,"description":"","effort":"high",)"
            R"("id":"01J00000000000000000000002","labels":[],"logs":[],"parent":null,"priority":"low",)"
            R"("status":"open","title":"ten","type":"task","updated_at":"u"})"
            "\n");

  // "-" is standard input (empty here), even with a file of that name.
  write_file("-", rec(9));
  Outcome dash = kiv_.run({"import", "-"});
  EXPECT_EQ(dash.status, 0) << dash.err;
  EXPECT_EQ(delta_files(), before + 3);
}

TEST_F(Commands, ImportFailuresWriteNothingOfTheFailingLine) {
  struct Case {
    std::string text;
    std::string err;
  };
  // One value short of the ten-value form that ImportForms accepts: updated_at is missing. The
  // line is 78 characters long, which is the column its error reports.
  const std::string nine = R"(["01J00000000000000000000001","t","","task","medium","open","medium",null,"c"])";
  // Malformed JSON is reported with line and column, a bad field value with the value alone. Ids
  // must be complete, so a short id fails on length, and U is not in the ULID alphabet. Enum names
  // are case-sensitive. In the last case \xC3 opens a two-byte UTF-8 sequence that \x28 cannot
  // continue.
  const Case cases[] = {
      {nine + "\n", "error: invalid length 9, expected struct ImportTask with 14 elements at line 1 column 78\n"},
      {"5\n", "error: invalid type: integer `5`, expected struct ImportTask at line 1 column 1\n"},
      {R"({"id":"01J00000000000000000000001","Title":"x","created_at":"c","updated_at":"u"})" "\n",
       "error: missing field `title` at line 1 column 81\n"},
      {R"(  {"id":"x"  )" "\n", "error: EOF while parsing an object at line 1 column 13\n"},
      {R"({"id":"kiv-0000001","title":"t","created_at":"c","updated_at":"u"})" "\n",
       "error: invalid task id 'kiv-0000001'\ncaused by: invalid length\n"},
      {R"({"id":"01J0000000000000000000000U","title":"t","created_at":"c","updated_at":"u"})" "\n",
       "error: invalid task id '01J0000000000000000000000U'\ncaused by: invalid character\n"},
      {rec(1, R"(,"priority":"High")"), "error: invalid priority 'High'\n"},
      {rec(1, R"(,"status":"done")"), "error: invalid status 'done'\n"},
      {rec(1, R"(,"effort":"huge")"), "error: invalid effort 'huge'\n"},
      {rec(1, R"(,"parent":"kiv-0000002")"), "error: invalid task id 'kiv-0000002'\ncaused by: invalid length\n"},
      {rec(1, R"(,"blockers":["nope"])"), "error: invalid blocker id 'nope'\n"},
      {rec(1, R"(,"logs":[{"id":"L","timestamp":"t","message":"m"}])"), "error: invalid log id 'L'\n"},
      {"{\"id\":\"\xC3\x28\"}\n", "error: stream did not contain valid UTF-8\n"},
  };
  // The baseline is taken once, before the loop, so the check after it covers all the cases
  // together.
  std::size_t before = delta_files();
  for (const Case& c : cases) {
    Outcome out = import_text(c.text);
    EXPECT_EQ(out.status, 1) << c.text;
    EXPECT_EQ(out.err, c.err) << c.text;
  }
  EXPECT_EQ(delta_files(), before);
  EXPECT_EQ(exported(), "");

  // The second of three lines fails: the first stays, the third is not read.
  Outcome partial = import_text(rec(1) + rec(2, R"(,"status":"Open")") + rec(3));
  EXPECT_EQ(partial.status, 1);
  EXPECT_EQ(partial.err, "error: invalid status 'Open'\n");
  EXPECT_EQ(delta_files(), before + 1);
  std::string left = exported();
  EXPECT_NE(left.find(tid(1)), std::string::npos);
  EXPECT_EQ(left.find(tid(3)), std::string::npos);

  // An input that cannot be opened: the system's description alone, the
  // path being the user's own word.
  write_file("plain", "");
  // An empty name fails like a missing file. "plain" is a regular file, so a path below it gives
  // ENOTDIR (20), and 300 characters exceed the 255-byte limit Linux file systems commonly put on
  // a name, giving ENAMETOOLONG (36).
  const struct {
    std::string file, err;
  } unopenable[] = {
      {"no-such-file", "error: No such file or directory (os error 2)\n"},
      {"", "error: No such file or directory (os error 2)\n"},
      {"plain/below", "error: Not a directory (os error 20)\n"},
      {std::string(300, 'n'), "error: File name too long (os error 36)\n"},
  };
  for (const auto& c : unopenable) {
    Outcome out = kiv_.run({"import", c.file});
    EXPECT_EQ(out.status, 1) << c.file;
    EXPECT_EQ(out.out, "") << c.file;
    EXPECT_EQ(out.err, c.err) << c.file;
  }
  EXPECT_EQ(delta_files(), before + 1);

  // The project is opened before the input.
  KivProcess unbound;
  // Both things are wrong here, no project and no such file, so the message shows which is checked
  // first.
  Outcome nothing = unbound.run({"import", "no-such-file"});
  EXPECT_EQ(nothing.status, 1);
  // rfind with position 0 tests for a prefix, leaving the rest of the message free to change.
  EXPECT_EQ(nothing.err.rfind("error: no project selected.", 0), 0u) << nothing.err;
}

}  // namespace
}  // namespace kiv
