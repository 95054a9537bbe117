// list, ready, search, show and stats run as a user would, on a project
// whose tasks have fixed ids and times.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/cmd/search.h"
#include "src/text/case_mapping.h"
#include "tests/src/cmd/workspace.h"

namespace kiv::testing {
namespace {

// Writes seven fixed tasks into a fresh workspace before each fixture test and compares what the
// reading commands print with known text. The ids, times, labels, blockers and the one deletion
// are chosen together, so changing a task can shift orders, filters and counts in several tests at
// once. Commands that must succeed go through a helper that also demands an empty stderr, while
// expected failures are run directly. The last two tests do without the fixture: one follows a
// title through JSON escaping, the other calls the lowercasing function itself.
std::string id(int n) { return fmt::format("01J000000000000000000000{:02}", n); }

// Seven tasks: 1-5 and 7 are live, 6 is deleted; 3 waits on 2 (in progress)
// and 4 (closed); 5 on 4; 7 on 6 and on a task that does not exist.
std::vector<ImportTask> fixture() {
  // Commands show the last seven characters of an id, so id(1) is printed as kiv-0000001. Ids in
  // this set must differ within those characters.
  auto t1 = task_record(id(1), "Configure SMTP server", "low", "open", "high", "2024-01-01T00:00:00Z");
  auto t2 = task_record(id(2), "Second high", "high", "in_progress", "low", "2024-01-03T00:00:00Z");
  t2.labels = {"api"};
  auto t3 = task_record(id(3), "First high", "high", "open", "medium", "2024-01-02T00:00:00Z");
  t3.blockers = {id(2), id(4)};
  // Each accented letter takes two bytes but one column, so this title tests the table's padding
  // as well as search without regard to case.
  auto t4 = task_record(id(4), "Plan for \xc3\xa9t\xc3\xa9", "medium", "closed", "medium",
                        "2024-01-05T00:00:00Z");
  // Priority and creation time equal those of task 4, which leaves only the id to order the two.
  auto t5 = task_record(id(5), "Mail relay", "medium", "open", "low", "2024-01-05T00:00:00Z");
  // "Smtp" is here but not in the title, so a search for "smtp" can find this task only through
  // its description.
  t5.description = "Uses the Smtp relay.\nSecond line.";
  t5.labels = {"API", "mail"};
  t5.blockers = {id(4)};
  t5.logs = {{"01J00000000000000000000K01", "2024-01-06T10:00:00Z", "asked ops"},
             {"01J00000000000000000000K02", "2024-01-07T11:00:00Z", "relay is up"}};
  // Matches the time of the last log. The other tasks keep an update time equal to their creation
  // time.
  t5.updated_at = "2024-01-07T11:00:00Z";
  auto t6 = task_record(id(6), "Gone", "high", "closed", "low", "2024-01-01T00:00:00Z");
  // Deletion is separate from status: this task is closed as well, yet list and stats leave it out
  // and show still finds it.
  t6.deleted_at = "2024-01-08T00:00:00Z";
  // A Greek word in capitals that ends in sigma, whose lowercase form depends on its place in the
  // word.
  auto t7 = task_record(id(7), "\xce\x9f\xce\x94\xce\x9f\xce\xa3 sign", "low", "open", "medium",
                        "2024-01-06T00:00:00Z");
  // The second id belongs to no task. `ready` does not let it hold the task back, and `show` still
  // prints it, as kiv-00000ZZ.
  t7.blockers = {id(6), "01J000000000000000000000ZZ"};
  return {t1, t2, t3, t4, t5, t6, t7};
}

// GoogleTest builds a new object for each test, so no test sees what another did to the workspace.
class ReadCommands : public ::testing::Test {
 protected:
  void SetUp() override { kiv.write(fixture()); }

  // GoogleTest's ASSERT macros need a void function, so this uses EXPECT and returns the outcome
  // even after a failure; the caller's own comparisons still run.
  Outcome ok(const std::vector<std::string>& args) {
    Outcome run = kiv.run(args);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    return run;
  }

  Workspace kiv;
};

TEST_F(ReadCommands, ListTable) {
  // Priority first, then created_at, then id (4 before 5); closed tasks
  // shown, the deleted one not; no escape bytes into a file.
  EXPECT_EQ(ok({"list"}).out,
            " ID           STATUS         PRIORITY  EFFORT  TITLE                 \n"
            " kiv-0000003  [open]         high      medium  First high            \n"
            " kiv-0000002  [in_progress]  high      low     Second high           \n"
            " kiv-0000004  [closed]       medium    medium  Plan for \xc3\xa9t\xc3\xa9          \n"
            " kiv-0000005  [open]         medium    low     Mail relay            \n"
            " kiv-0000001  [open]         low       high    Configure SMTP server \n"
            " kiv-0000007  [open]         low       medium  \xce\x9f\xce\x94\xce\x9f\xce\xa3 sign             \n");
}

TEST_F(ReadCommands, ListFilters) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> ids;  // display ids in printed order
  };
  // Filters narrow each other: status open leaves 3, 5, 1 and 7, effort low leaves 5 of those, and
  // the label mail keeps it. Status closed gives 4 alone because 6 is deleted.
  const std::vector<Case> cases = {
      {{"list", "-s", "open"}, {"kiv-0000003", "kiv-0000005", "kiv-0000001", "kiv-0000007"}},
      {{"list", "-s", "closed"}, {"kiv-0000004"}},
      {{"list", "-p", "medium"}, {"kiv-0000004", "kiv-0000005"}},
      {{"list", "-e", "low"}, {"kiv-0000002", "kiv-0000005"}},
      {{"list", "-l", "api"}, {"kiv-0000002"}},  // API in capitals is another label
      {{"list", "-s", "open", "-e", "low", "-l", "mail"}, {"kiv-0000005"}},
      {{"list", "-l", "nothing"}, {}},
  };
  for (const auto& c : cases) {
    Outcome run = ok(c.args);
    std::vector<std::string> ids;
    // Each row starts with a space and the id. Taking 11 characters after that space gives "kiv-"
    // and seven more; moving on by 5 steps past the marker just found.
    for (std::size_t at = 0; (at = run.out.find(" kiv-", at)) != std::string::npos; at += 5) {
      ids.push_back(run.out.substr(at + 1, 11));
    }
    EXPECT_EQ(ids, c.ids) << fmt::format("{}", fmt::join(c.args, " "));
    // An empty result prints nothing at all, not even the header row.
    if (c.ids.empty()) {
      EXPECT_EQ(run.out, "");
    }
  }
}

TEST_F(ReadCommands, ListErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Words must match exactly: neither case nor a leading space is forgiven, and the message quotes
  // the word as typed.
  const std::vector<Case> cases = {
      {{"list", "-s", "Open"}, "error: invalid status 'Open'\n"},
      {{"list", "-s", " open"}, "error: invalid status ' open'\n"},
      {{"list", "-p", "HIGH"}, "error: invalid priority 'HIGH'\n"},
      {{"list", "-e", "big"}, "error: invalid effort 'big'\n"},
  };
  for (const auto& c : cases) {
    Outcome run = kiv.run(c.args);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.err);
  }
  // The priority word is checked before any project is selected.
  KivProcess bare;
  Outcome run = bare.run({"list", "-p", "HIGH"});
  EXPECT_EQ(run.err, "error: invalid priority 'HIGH'\n");
  // With no bad word the same process fails for want of a project, which shows that the run above
  // stopped earlier.
  run = bare.run({"list"});
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(run.err.starts_with("error: no project selected.")) << run.err;
}

TEST_F(ReadCommands, ListJson) {
  Outcome run = ok({"list", "--json", "-s", "open", "-l", "mail"});
  // Keys are in alphabetical order here and logs are left out. `show` and `ready` print objects
  // that begin with id and title and include the logs.
  EXPECT_EQ(run.out,
            R"([{"blockers":["kiv-0000004"],"created_at":"2024-01-05T00:00:00Z","deleted_at":null,)"
            R"("description":"Uses the Smtp relay.\nSecond line.","effort":"low","id":"kiv-0000005",)"
            R"("labels":["API","mail"],"parent":null,"priority":"medium","status":"open",)"
            R"("title":"Mail relay","type":"task","updated_at":"2024-01-07T11:00:00Z"}])"
            "\n");
  // JSON output stays a valid document when nothing matches, where the text listing is empty.
  EXPECT_EQ(ok({"list", "--json", "-l", "nothing"}).out, "[]\n");
}

TEST_F(ReadCommands, Ready) {
  // 2 is in progress, 3 waits on 2; 5's blocker is closed, 7's are deleted
  // or missing.
  EXPECT_EQ(ok({"ready"}).out,
            " ID           PRIORITY  EFFORT  TITLE                 \n"
            " kiv-0000005  medium    low     Mail relay            \n"
            " kiv-0000001  low       high    Configure SMTP server \n"
            " kiv-0000007  low       medium  \xce\x9f\xce\x94\xce\x9f\xce\xa3 sign             \n");
  // Task 5 comes first and carries both logs, their ids shortened like task ids. Task 7 comes last
  // and has none, so the output must end with an empty array and not drop the key.
  Outcome json = ok({"ready", "--json"});
  EXPECT_TRUE(json.out.starts_with(R"([{"id":"kiv-0000005","title":"Mail relay",)")) << json.out;
  EXPECT_NE(json.out.find(R"("logs":[{"id":"kiv-0000K01","timestamp":"2024-01-06T10:00:00Z",)"
                          R"("message":"asked ops"},)"),
            std::string::npos);
  EXPECT_TRUE(json.out.ends_with("\"logs\":[]}]\n"));
}

TEST_F(ReadCommands, Search) {
  // Title before description; id order, not priority order.
  EXPECT_EQ(ok({"search", "smtp"}).out,
            " kiv-0000001  Configure SMTP server \n"
            " kiv-0000005  Mail relay            \n");
  struct Case {
    std::string query;
    std::string out_prefix;
  };
  // The sigma query is typed with the final form. It matches because the title's capital sigma, at
  // the end of its word, is lowered to that same form; a letter-by-letter mapping would give the
  // medial one and miss.
  const std::vector<Case> cases = {
      {"\xc3\x89T\xc3\x89", " kiv-0000004 "},                 // ÉTÉ finds été
      {"\xce\xbf\xce\xb4\xce\xbf\xcf\x82", " kiv-0000007 "},  // final sigma
      {"second line", " kiv-0000005 "},
      {"", " kiv-0000001 "},
      {"no such text", ""},
  };
  for (const auto& c : cases) {
    Outcome run = ok({"search", c.query});
    EXPECT_TRUE(run.out.starts_with(c.out_prefix)) << c.query << ": " << run.out;
    // Any output starts with an empty prefix, so the case without a match needs this exact check.
    if (c.out_prefix.empty()) {
      EXPECT_EQ(run.out, "");
    }
  }
  EXPECT_EQ(ok({"search", "--json", "no such text"}).out, "[]\n");
  Outcome json = ok({"search", "--json", "relay"});
  EXPECT_TRUE(json.out.starts_with(R"([{"id":"kiv-0000005",)")) << json.out;
}

TEST_F(ReadCommands, ShowText) {
  // The reference "5" is enough because it is matched against the end of the id. A single blocker
  // makes the label singular, and as it is closed the mark stands once in front of the list.
  EXPECT_EQ(ok({"show", "5"}).out,
            "# Mail relay [open]\n"
            "\n"
            "Uses the Smtp relay.\nSecond line.\n"
            "\n"
            "kiv-0000005 \xc2\xb7 task \xc2\xb7 medium priority \xc2\xb7 low effort\n"
            "labels: API, mail\n"
            "blocker: [all closed] kiv-0000004\n"
            "created 2024-01-05T00:00:00Z \xc2\xb7 updated 2024-01-07T11:00:00Z\n"
            "\n"
            "--- log ---\n"
            "[2024-01-06T10:00:00Z] asked ops\n"
            "[2024-01-07T11:00:00Z] relay is up\n");
  // No description: no description line but the separator; open blockers
  // first, resolved ones marked.
  EXPECT_EQ(ok({"show", "kiv-0000003"}).out,
            "# First high [open]\n"
            "\n"
            "kiv-0000003 \xc2\xb7 task \xc2\xb7 high priority \xc2\xb7 medium effort\n"
            "blockers: kiv-0000002, kiv-0000004 [closed]\n"
            "created 2024-01-02T00:00:00Z \xc2\xb7 updated 2024-01-02T00:00:00Z\n");
  // A full id works as a reference too. Blockers that are deleted or do not exist count as closed.
  EXPECT_NE(ok({"show", id(7)}).out.find("blockers: [all closed] kiv-0000006, kiv-00000ZZ\n"),
            std::string::npos);
  // A deleted task is shown like any other.
  EXPECT_TRUE(ok({"show", "06"}).out.starts_with("# Gone [closed]\n"));
}

TEST_F(ReadCommands, ShowJsonAndErrors) {
  // Absent values are still written: null for the parent, and empty arrays for labels, blockers
  // and logs.
  EXPECT_EQ(ok({"show", "--json", "06"}).out,
            R"({"id":"kiv-0000006","title":"Gone","description":"","type":"task","priority":"high",)"
            R"("status":"closed","effort":"low","parent":null,"created_at":"2024-01-01T00:00:00Z",)"
            R"("updated_at":"2024-01-01T00:00:00Z","deleted_at":"2024-01-08T00:00:00Z",)"
            R"("labels":[],"blockers":[],"logs":[]})"
            "\n");
  struct Case {
    std::string reference;
    std::string err;
  };
  // The "kiv-" prefix is taken off before the lookup, so the error for kiv-X1 names only X1.
  const std::vector<Case> cases = {
      {"kiv-X1", "error: task 'X1' not found\n"},
      {"08", "error: task '08' not found\n"},
  };
  for (const auto& c : cases) {
    Outcome run = kiv.run({"show", c.reference});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.err);
  }
}

TEST_F(ReadCommands, Stats) {
  // Of the six live tasks 1, 3, 5 and 7 are open, 2 is in progress and 4 is closed. Task 6 is
  // deleted and is missing from the total too. The output is JSON with or without the flag.
  const std::string counts = R"({"closed":1,"in_progress":1,"open":4,"total":6})" "\n";
  EXPECT_EQ(ok({"stats"}).out, counts);
  EXPECT_EQ(ok({"stats", "--json"}).out, counts);
  // A project without tasks reports each count as zero and does not leave keys out.
  Workspace empty;
  Outcome run = empty.run({"stats"});
  EXPECT_EQ(run.out, R"({"closed":0,"in_progress":0,"open":0,"total":0})" "\n");
}

TEST_F(ReadCommands, ColourOnlyOnATerminal) {
  // The label picks out task 5 alone, so each styled piece checked below must come from its row.
  Outcome tty = kiv.run_on_terminal({"list", "-l", "mail"}, true, false);
  EXPECT_EQ(tty.status, 0);
  EXPECT_NE(tty.out.find("\x1b[1mkiv-0000005\x1b[0m"), std::string::npos) << tty.out;
  EXPECT_NE(tty.out.find("\x1b[38;5;11m[open]\x1b[0m"), std::string::npos);
  EXPECT_NE(tty.out.find("\x1b[38;5;9mmedium\x1b[0m"), std::string::npos);
  EXPECT_NE(tty.out.find("\x1b[38;5;12mlow\x1b[0m"), std::string::npos);
  EXPECT_NE(kiv.run_on_terminal({"show", "5"}, true, false).out.find("\x1b[1m# Mail relay\x1b[0m"),
            std::string::npos);

  Workspace plain;
  plain.set_env("NO_COLOR", "");
  plain.write(fixture());
  // One run for each kind of text output, since a single escape byte in any of them would break
  // the rule.
  for (auto args : {std::vector<std::string>{"list"}, {"ready"}, {"search", "a"}, {"show", "5"}}) {
    Outcome run = plain.run_on_terminal(args, true, false);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out.find('\x1b'), std::string::npos) << run.out;
  }
}

TEST(TaskJsonOutput, TitleEscapes) {
  Workspace kiv;
  auto task = task_record(id(1), "q\" b\\ t\t n\n c\x01 \xc3\xa9 /", "high", "open", "low",
                          "2024-01-01T00:00:00Z");
  kiv.write({task});
  const std::string title = R"("title":"q\" b\\ t\t n\n c\u0001 )" "\xc3\xa9" R"( /")";
  for (auto args : {std::vector<std::string>{"list", "--json"}, {"show", "1", "--json"},
                    {"ready", "--json"}, {"search", "--json", "Q\""}}) {
    Outcome run = kiv.run(args);
    EXPECT_NE(run.out.find(title), std::string::npos) << args[0] << ": " << run.out;
    // The first newline must also be the last byte: the title's own newline may appear only in
    // escaped form.
    EXPECT_EQ(run.out.find('\n'), run.out.size() - 1) << args[0];
  }
}

TEST(Lowercase, FullUnicode) {
  struct Case {
    std::string text;
    std::string lower;
  };
  // A full stop after sigma does not stop it from being final. The byte 0xff is not valid UTF-8;
  // it is copied through and the letter after it is still lowered. Its literal is split because
  // "\xffB" would be read as one longer hex escape.
  const std::vector<Case> cases = {
      {"ABC xyz", "abc xyz"},
      {"\xc3\x89T\xc3\x89", "\xc3\xa9t\xc3\xa9"},
      // Capital sigma: final at the end of a word, medial inside it, and
      // alone it stays medial.
      {"\xce\x9f\xce\x94\xce\x9f\xce\xa3", "\xce\xbf\xce\xb4\xce\xbf\xcf\x82"},
      {"\xce\xa3\xce\x91 \xce\x91\xce\xa3.", "\xcf\x83\xce\xb1 \xce\xb1\xcf\x82."},
      {"\xce\xa3", "\xcf\x83"},
      {"\xc4\xb0", "i\xcc\x87"},  // dotted capital I becomes i and a combining dot
      {"a\xff" "B", "a\xff" "b"},
  };
  for (const auto& c : cases) EXPECT_EQ(lowercase_unicode(c.text), c.lower) << c.text;
  // Every ASCII byte lowers as one code point would: only A-Z change.
  std::string ascii, lowered;
  for (int b = 0; b < 0x80; ++b) {
    ascii += static_cast<char>(b);
    lowered += static_cast<char>(b >= 'A' && b <= 'Z' ? b - 'A' + 'a' : b);
  }
  EXPECT_EQ(lowercase_unicode(ascii), lowered);
  // The same bytes next to a non-ASCII letter must give the same result, so text that is all ASCII
  // and mixed text cannot drift apart.
  EXPECT_EQ(lowercase_unicode(ascii + "\xc3\x89"), lowered + "\xc3\xa9");
}

}  // namespace
}  // namespace kiv::testing
