/*
 * Pins down the command line grammar of kiv, from a list of argument strings to the outcome the
 * program acts on. The arguments go through parse_command_line, which yields either a filled Cli
 * record or a ParseExit with a text, an exit status and a choice of output stream. The larger
 * tests are tables of such inputs and outcomes, walked by one loop each. The later tests go
 * straight to smaller pieces: the program name, count values, UTF-8 checks, and to_cli on Matches
 * filled by hand, which reaches states that a parse of real arguments should not produce. The
 * tests share no state, so they can run in any order.
 */
#include "src/cli/command_line.h"
#include "src/text/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kiv::cli {
namespace {

using Args = std::vector<std::string>;
using C = Command;

// Fixes the program name at "kiv", which the usage check "Usage: kiv" below relies on. A test of
// another name has to call parse_command_line itself.
std::variant<Cli, ParseExit> parse_args(const Args& args) {
  return parse_command_line("kiv", args);
}

// Brackets each argument so that empty ones and stray spaces show in a failure message: {"next",
// "-n", " 7"} prints as [next][-n][ 7].
std::string joined(const Args& args) {
  std::string out;
  for (const auto& a : args) out += "[" + a + "]";
  return out;
}

// Wraps one alternative of Command in a record whose defaults stand for "no global option given".
// An absent project is nullopt, which differs from the empty string that "--project=" must give.
template <class T>
Cli cli(T command, bool json = false, std::optional<std::string> project = std::nullopt) {
  return Cli{json, std::move(project), Command{std::move(command)}};
}

// The default arguments are the values the parser has to fill in when an option is absent, so
// cli(create("t")) also tests those defaults. Changing a default of the command means changing it
// here.
C::Create create(std::optional<std::string> title, std::string priority = "medium",
                 std::string effort = "medium", std::string type = "task") {
  // Designated initializers have to follow the declaration order of the members. Fields left out
  // here keep their own defaults, so a row with a description, parent or labels builds C::Create
  // directly.
  return C::Create{.title = std::move(title),
                   .priority = std::move(priority),
                   .effort = std::move(effort),
                   .task_type = std::move(type)};
}

// Compares whole records, so a value that lands in the wrong field, or a flag set by accident,
// fails the row as surely as a missing one.
TEST(CommandLine, ArgumentListsBecomeRecords) {
  struct Case {
    Args args;
    Cli expected;
  };
  // Priority, effort and type words are passed on as typed: "HIGH" and "Xx" come through
  // unchanged, so this stage neither checks nor folds them. Ids keep the order given, as in "done
  // c a b". The limit 18446744073709551615 is 2^64 - 1, the largest accepted count, and 0 is
  // accepted too.
  const std::vector<Case> cases = {
      // Defaults and aliases.
      {{"create", "t"}, cli(create("t"))},
      {{"add", "t"}, cli(create("t"))},
      {{"create"}, cli(create(std::nullopt))},
      {{"create", "-p", "high", "-e", "low", "-t", "bug", "-d", "why", "--parent", "P", "-l", "a,b",
        "title"},
       cli(C::Create{.title = "title",
                     .priority = "high",
                     .effort = "low",
                     .task_type = "bug",
                     .desc = "why",
                     .parent = "P",
                     .labels = "a,b"})},
      {{"create", "--priority=HIGH", "-eXx", "-tbug"},
       cli(create(std::nullopt, "HIGH", "Xx", "bug"))},
      {{"ls"}, cli(C::List{})},
      {{"list", "-s", "open", "--priority", "low", "-e", "high", "--label=ui"},
       cli(C::List{.status = "open", .priority = "low", .effort = "high", .label = "ui"})},
      {{"close", "a"}, cli(C::Done{{"a"}})},
      {{"done", "c", "a", "b"}, cli(C::Done{{"c", "a", "b"}})},
      {{"rm", "-rf", "x", "y"}, cli(C::Rm{.force = true, .recursive = true, .ids = {"x", "y"}})},
      {{"rm", "x"}, cli(C::Rm{.ids = {"x"}})},
      {{"reopen", "b", "a"}, cli(C::Reopen{{"b", "a"}})},
      {{"next"}, cli(C::Next{.mode = "impact", .verbose = false, .limit = 5})},
      {{"next", "-n", "+3"}, cli(C::Next{.mode = "impact", .limit = 3})},
      {{"next", "--limit=0", "-v", "-m", "effort"},
       cli(C::Next{.mode = "effort", .verbose = true, .limit = 0})},
      {{"next", "-n18446744073709551615"},
       cli(C::Next{.mode = "impact", .limit = 18446744073709551615u})},
      {{"show", "kiv-abc"}, cli(C::Show{"kiv-abc"})},
      {{"log", "a", "did it"}, cli(C::Log{"a", "did it"})},
      {{"update", "a", "-s", "done", "-t", "T"},
       cli(C::Update{.id = "a", .status = "done", .title = "T"})},
      {{"search", "q"}, cli(C::Search{"q"})},
      {{"doctor", "--fix"}, cli(C::Doctor{true})},
      {{"import", "-"}, cli(C::Import{"-"})},
      {{"sync"}, cli(C::Sync{})},
      {{"sync", "7-word-word"}, cli(C::Sync{"7-word-word"})},
      {{"skill", "--dir", "d"}, cli(C::Skill{"d"})},
      {{"ready"}, cli(C::Ready{})},
      {{"stats"}, cli(C::Stats{})},
      {{"tidy"}, cli(C::Tidy{})},
      {{"export"}, cli(C::Export{})},
      // Global options before and after the subcommand.
      {{"-j", "ready"}, cli(C::Ready{}, true)},
      {{"ready", "--json"}, cli(C::Ready{}, true)},
      {{"--project=x", "ready"}, cli(C::Ready{}, false, "x")},
      {{"ready", "--project", "x"}, cli(C::Ready{}, false, "x")},
      {{"--project=", "ready"}, cli(C::Ready{}, false, "")},
      {{"project", "init", "foo", "--json"}, cli(C::Project{{ProjectCommand::Init{"foo"}}}, true)},
      {{"project", "bind", "foo"}, cli(C::Project{{ProjectCommand::Bind{"foo"}}})},
      {{"project", "unbind"}, cli(C::Project{{ProjectCommand::Unbind{}}})},
      {{"project", "delete", "foo"}, cli(C::Project{{ProjectCommand::Delete{"foo"}}})},
      {{"project", "list"}, cli(C::Project{{ProjectCommand::List{}}})},
      {{"dep", "add", "c", "p"}, cli(C::Dep{{DepCommand::Add{"c", "p"}}})},
      {{"dep", "rm", "c", "p"}, cli(C::Dep{{DepCommand::Rm{"c", "p"}}})},
      {{"dep", "tree", "i"}, cli(C::Dep{{DepCommand::Tree{"i"}}})},
      {{"label", "add", "i", "l"}, cli(C::Label{{LabelCommand::Add{"i", "l"}}})},
      {{"label", "rm", "i", "l"}, cli(C::Label{{LabelCommand::Rm{"i", "l"}}})},
      {{"label", "list", "i"}, cli(C::Label{{LabelCommand::List{"i"}}})},
      {{"label", "list-all"}, cli(C::Label{{LabelCommand::ListAll{}}})},
      // Words that look like options after "--", and "help" as a plain value.
      {{"log", "a", "--", "-n"}, cli(C::Log{"a", "-n"})},
      {{"create", "help"}, cli(create("help"))},
      {{"search", ""}, cli(C::Search{""})},
  };
  for (const auto& c : cases) {
    // The outcome needs a name of its own, because get_if returns a pointer into it.
    auto outcome = parse_args(c.args);
    const Cli* got = std::get_if<Cli>(&outcome);
    // The message is evaluated only when the assertion fails. The variant then holds ParseExit, so
    // std::get does not throw. A failure here also ends the test, leaving the remaining rows
    // unchecked.
    ASSERT_NE(got, nullptr) << joined(c.args) << ": " << std::get<ParseExit>(outcome).text;
    EXPECT_EQ(*got, c.expected) << joined(c.args);
  }
}

// Each row must give status 2, text meant for standard error, and both the expected fragment and a
// usage line in that text.
TEST(CommandLine, UsageErrorsExitTwoOnStandardError) {
  struct Case {
    Args args;
    std::string message;  // a part of the error text
  };
  // Repeats count across spellings and positions: "-j ready --json" is one option given twice,
  // just like "-ff" in a cluster. The limit 18446744073709551616 is 2^64, one more than the
  // largest accepted count. "-V" after a subcommand is an unknown option, since only the top level
  // has it.
  const std::vector<Case> cases = {
      {{"next", "-n", "-1"}, "'-1'"},
      {{"next", "-n", "0x10"}, "'0x10'"},
      {{"next", "-n", " 7"}, "' 7'"},
      {{"next", "-n", "7 "}, "'7 '"},
      {{"next", "-n", "99999999999999999999"}, "'99999999999999999999'"},
      {{"next", "-n", "18446744073709551616"}, "'18446744073709551616'"},
      {{"next", "-n", "abc"}, "'abc'"},
      {{"next", "-n", "+"}, "'+'"},
      {{"next", "--limit="}, "''"},
      {{"next", "-n"}, "a value is required"},
      {{"-j", "-j", "ready"}, "cannot be used multiple times"},
      {{"-j", "ready", "--json"}, "cannot be used multiple times"},
      {{"--project", "a", "ready", "--project=b"}, "cannot be used multiple times"},
      {{"create", "-p", "a", "-p", "b"}, "cannot be used multiple times"},
      {{"rm", "-ff", "x"}, "cannot be used multiple times"},
      {{"done"}, "<IDS>"},
      {{"rm", "-r"}, "<IDS>"},
      {{"reopen"}, "<IDS>"},
      {{"show"}, "<ID>"},
      {{"label", "list"}, "<ID>"},
      {{"dep", "add", "c"}, "<PARENT>"},
      {{"show", "\xff"}, "UTF-8"},
      {{"create", "-d", "caf\xc3"}, "UTF-8"},
      {{"create", "\xc0\xaf"}, "UTF-8"},
      {{"frobnicate"}, "'frobnicate'"},
      {{"project", "frob"}, "'frob'"},
      {{"help", "frob"}, "'frob'"},
      {{"ready", "extra"}, "'extra'"},
      {{"show", "a", "b"}, "'b'"},
      {{"label", "list-all", "x"}, "'x'"},
      {{"ready", "--frob"}, "'--frob'"},
      {{"ready", "-V"}, "'-V'"},
      {{"--json=yes", "ready"}, "'yes'"},
      {{"--json"}, "subcommand is required"},
      {{"project", "--json"}, "subcommand is required"},
  };
  for (const auto& c : cases) {
    auto outcome = parse_args(c.args);
    const ParseExit* exit = std::get_if<ParseExit>(&outcome);
    ASSERT_NE(exit, nullptr) << joined(c.args);
    EXPECT_EQ(exit->status, 2) << joined(c.args);
    EXPECT_FALSE(exit->to_stdout) << joined(c.args);
    EXPECT_NE(exit->text.find(c.message), std::string::npos) << joined(c.args) << exit->text;
    EXPECT_NE(exit->text.find("Usage: kiv"), std::string::npos) << joined(c.args);
  }
}

// The same kind of screen serves two cases: help that was asked for exits 0 on standard output,
// while a command given without its subcommand exits 2 on standard error.
TEST(CommandLine, HelpAndVersionScreens) {
  struct Case {
    Args args;
    int status;
    bool to_stdout;
    std::string first_line;
  };
  // The position of "--json" matters: "--json dep" shows the help of dep, whereas "project --json"
  // in the table of usage errors reports a missing subcommand. The version rows hold the version
  // literally and must change together with it.
  const std::vector<Case> cases = {
      {{}, 2, false, "Todo tracker for AI agents"},
      {{"--help"}, 0, true, "Todo tracker for AI agents"},
      {{"help"}, 0, true, "Todo tracker for AI agents"},
      {{"-V"}, 0, true, "kiv 0.1.3"},
      {{"--version"}, 0, true, "kiv 0.1.3"},
      {{"project"}, 2, false, "Manage projects"},
      {{"--json", "dep"}, 2, false, "Manage dependencies / blockers"},
      {{"label"}, 2, false, "Manage labels"},
      {{"project", "help"}, 0, true, "Manage projects"},
      {{"help", "create"}, 0, true, "Create a new task"},
      {{"help", "dep", "add"}, 0, true, "Add a dependency (child is blocked by parent)"},
      {{"label", "help", "list-all"}, 0, true, "List all distinct labels"},
      {{"create", "-h"}, 0, true, "Create a new task"},
      {{"project", "init", "--help"},
       0,
       true,
       "Initialise a central project and bind the current directory to it"},
      {{"show", "-h"}, 0, true, "Show task details"},  // before the missing id is noticed
  };
  for (const auto& c : cases) {
    auto outcome = parse_args(c.args);
    const ParseExit* exit = std::get_if<ParseExit>(&outcome);
    ASSERT_NE(exit, nullptr) << joined(c.args);
    EXPECT_EQ(exit->status, c.status) << joined(c.args);
    EXPECT_EQ(exit->to_stdout, c.to_stdout) << joined(c.args);
    // If the text has no newline, find gives npos and substr takes the whole text, so a one-line
    // screen compares correctly too.
    EXPECT_EQ(exit->text.substr(0, exit->text.find('\n')), c.first_line) << joined(c.args);
  }
}

TEST(CommandLine, HelpListsAliasesDefaultsAndGlobals) {
  // The text is copied out of the temporary variant, so it outlives this statement. If the parse
  // gave a Cli instead, std::get would throw and the test would fail.
  auto root = std::get<ParseExit>(parse_args({"--help"})).text;
  EXPECT_NE(root.find("Create a new task [aliases: add]"), std::string::npos) << root;
  EXPECT_NE(root.find("List tasks [aliases: ls]"), std::string::npos);
  EXPECT_NE(root.find("Mark task(s) as closed [aliases: close]"), std::string::npos);
  EXPECT_NE(root.find("-V, --version"), std::string::npos);

  auto next = std::get<ParseExit>(parse_args({"next", "--help"})).text;
  EXPECT_NE(next.find("-n, --limit <LIMIT>"), std::string::npos) << next;
  EXPECT_NE(next.find("[default: 5]"), std::string::npos);
  EXPECT_NE(next.find("--project <PROJECT>"), std::string::npos);
  // The one check for absence: a subcommand's help lists the global options but not the version
  // option, in line with "ready -V" being a usage error.
  EXPECT_EQ(next.find("--version"), std::string::npos);
}

TEST(CommandLine, ProgramNameInUsage) {
  auto exit = std::get<ParseExit>(parse_command_line("tasks", Args{"nope"}));
  EXPECT_NE(exit.text.find("Usage: tasks [OPTIONS] <COMMAND>"), std::string::npos) << exit.text;

  // The name is the last path component. When that is empty, null or not valid UTF-8 the fallback
  // is "kiv"; the bad byte in "k\xff" discards the whole name instead of leaving "k".
  EXPECT_EQ(program_name("/usr/local/bin/kiv2"), "kiv2");
  EXPECT_EQ(program_name("kiv"), "kiv");
  EXPECT_EQ(program_name("/bin/k\xff"), "kiv");
  EXPECT_EQ(program_name(""), "kiv");
  EXPECT_EQ(program_name(nullptr), "kiv");
}

TEST(CommandLine, CountValues) {
  struct Case {
    std::string_view text;
    // Empty braces in the table mean nullopt, that is, text refused as a count, which is distinct
    // from a count of 0.
    std::optional<std::size_t> value;
  };
  // A count is one optional plus sign followed by ASCII decimal digits and nothing else. Leading
  // zeros do not mean octal, so "007" is 7. The SIZE_MAX row holds only where size_t has 64 bits.
  const std::vector<Case> cases = {
      {"0", 0},    {"5", 5},     {"+3", 3},  {"007", 7},  {"18446744073709551615", SIZE_MAX},
      {"", {}},    {"+", {}},    {"-1", {}}, {"++1", {}}, {"18446744073709551616", {}},
      {"1e3", {}}, {"0x10", {}}, {" 7", {}}, {"7\n", {}}, {"\xd9\xa3", {}},  // Arabic-Indic 3
  };
  for (const auto& c : cases) EXPECT_EQ(parse_count(c.text), c.value) << c.text;
}

TEST(CommandLine, Utf8Validation) {
  struct Case {
    std::string_view text;
    bool valid;
  };
  // The refused rows sit on the limits of the encoding. C0 AF would decode to 0x2F, which fits in
  // one byte; ED A0 80 to U+D800, the first surrogate; F4 90 80 80 to U+110000, one past the last
  // code point.
  const std::vector<Case> cases = {
      {"", true},
      {"plain", true},
      {"caf\xc3\xa9", true},
      {"\xe2\x82\xac", true},      // euro sign
      {"\xf0\x9f\x98\x80", true},  // emoji
      {"\xff", false},
      {"\xc3", false},              // truncated
      {"\xc0\xaf", false},          // overlong "/"
      {"\xe0\x80\xaf", false},      // overlong
      {"\xed\xa0\x80", false},      // surrogate
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"\x80", false},              // stray continuation
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.text;
}

// A definition that disagrees with the record is reported like a usage
// error, with the conversion's own message.
TEST(CommandLine, ConversionOfIncompleteMatches) {
  // With nothing set, the missing json flag is reported ahead of the missing subcommand.
  Matches no_json;
  EXPECT_EQ(to_cli(no_json).error().message,
            "the following required argument was not provided: json");

  // Project is not set here either, yet the error is about the subcommand: an absent project is
  // allowed, an absent json is not.
  Matches no_command;
  no_command.set("json", false);
  EXPECT_EQ(to_cli(no_command).error().kind, ConversionError::Kind::kMissingSubcommand);

  Matches unknown;
  unknown.set("json", false);
  unknown.set_subcommand("frobnicate");
  EXPECT_EQ(to_cli(unknown).error().message, "the subcommand 'frobnicate' wasn't recognized");

  Matches no_type;
  no_type.set("json", false);
  // The reference leads to the nested matches inside no_type, so values set through it are seen by
  // to_cli. The title is left out as well, but it is optional, so the error names task_type.
  Matches& sub = no_type.set_subcommand("create");
  sub.set("priority", std::string("high"));
  sub.set("effort", std::string("low"));
  EXPECT_EQ(to_cli(no_type).error().message,
            "the following required argument was not provided: task_type");

  Matches nested;
  nested.set("json", false);
  // Each set_subcommand returns the next level down, so the value belongs to "dep add". An error
  // two levels deep must still come out of the outermost conversion.
  nested.set_subcommand("dep").set_subcommand("add").set("child", std::string("c"));
  EXPECT_EQ(to_cli(nested).error().message,
            "the following required argument was not provided: parent");
}

// A missing value is an error the caller receives, but a value of the wrong type ends the process.
// The suite name ends in DeathTest so that GoogleTest runs it ahead of the other suites.
TEST(CommandLineDeathTest, TypeMismatchStops) {
  Matches matches;
  matches.set("json", std::string("yes"));
  // The statement runs in a child process, whose standard error is matched against the pattern, so
  // the test program itself survives.
  EXPECT_DEATH((void)to_cli(matches), "Mismatch between definition and access of `json`");
}

}  // namespace
}  // namespace kiv::cli
