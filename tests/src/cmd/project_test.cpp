// `project` as a user runs it: each subcommand's report in text and JSON,
// and the storage errors passed through with nothing printed.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/src/main/run_kiv.h"

namespace kiv::testing {
namespace {

// Each test gets a home of its own, runs `kiv project ...` as a process there and checks exit
// status, stdout and stderr. The successful commands run as one ordered script, since a step
// relies on the projects and the binding left by the steps before it. The storage errors share one
// project made up front and must leave stdout empty. The remaining tests change the surroundings
// instead: a file where a folder belongs, an empty HOME, and a terminal in place of a file.
TEST(ProjectCommand, ReportsInTextAndJson) {
  KivProcess kiv;
  // The reports name the directory with symbolic links resolved, so the expected path has to be
  // canonical too.
  const std::string dir = std::filesystem::canonical(kiv.home()).string();
  struct Step {
    std::vector<std::string> args;
    std::string out;
    std::string err;
  };
  // The order matters. `init` also binds the directory, `web` is made before `api` but listed
  // after it, and a second bind replaces the first. The directory is bound again between the two
  // unbinds because unbinding a free directory is an error.
  const std::vector<Step> steps = {
      {{"project", "list"}, "", ""},
      {{"project", "list", "--json"}, "[]\n", ""},
      {{"project", "init", "web"}, "", "info: initialized project 'web'\n"},
      {{"--json", "project", "init", "api"},
       R"({"bound_path":")" + dir + R"(","project":"api","success":true})" "\n", ""},
      {{"project", "bind", "web"}, "bound " + dir + " -> web\n", ""},
      {{"project", "bind", "api", "--json"},
       R"({"bound_path":")" + dir + R"(","project":"api","success":true})" "\n", ""},
      {{"project", "list"}, "api\nweb\n", ""},
      {{"project", "list", "--json"}, R"(["api","web"])" "\n", ""},
      {{"project", "unbind"}, "", "info: unbound " + dir + "\n"},
      {{"project", "bind", "web"}, "bound " + dir + " -> web\n", ""},
      {{"project", "unbind", "--json"}, R"({"success":true})" "\n", ""},
      {{"project", "delete", "web"}, "", "info: deleted project 'web'\n"},
      {{"project", "delete", "api", "--json"}, R"({"project":"api","success":true})" "\n", ""},
      {{"project", "list"}, "", ""},
  };
  // A failed step does not stop the loop, so one early failure can bring on others; start from the
  // first label reported.
  for (const auto& step : steps) {
    Outcome run = kiv.run(step.args);
    std::string label = fmt::format("{}", fmt::join(step.args, " "));
    EXPECT_EQ(run.status, 0) << label << ": " << run.err;
    EXPECT_EQ(run.out, step.out) << label;
    EXPECT_EQ(run.err, step.err) << label;
  }
}

TEST(ProjectCommand, StorageErrorsPrintNothingElse) {
  KivProcess kiv;
  const std::string dir = std::filesystem::canonical(kiv.home()).string();
  // The duplicate-name case needs this project, and the unbind after the loop needs the binding
  // that `init` leaves.
  ASSERT_EQ(kiv.run({"project", "init", "web"}).status, 0);
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Names are checked before any lookup: `..` is refused as invalid, not reported as missing. With
  // --json an error is still plain text on stderr.
  const std::vector<Case> cases = {
      {{"project", "init", "web"}, "project 'web' already exists"},
      {{"project", "init", ""}, "project name cannot be empty"},
      {{"project", "init", "a/b", "--json"}, "invalid project name 'a/b'"},
      {{"project", "bind", "nope"},
       "project 'nope' not found. Run 'kiv project list' to list known projects"},
      {{"project", "delete", "nope"}, "project 'nope' not found"},
      {{"project", "delete", ".."}, "invalid project name '..'"},
  };
  for (const auto& c : cases) {
    Outcome run = kiv.run(c.args);
    EXPECT_EQ(run.status, 1) << c.message;
    EXPECT_EQ(run.out, "") << c.message;
    EXPECT_EQ(run.err, "error: " + c.message + "\n");
  }
  // None of the failed commands may have touched the binding, so this first unbind succeeds and
  // the next finds nothing to remove.
  ASSERT_EQ(kiv.run({"project", "unbind"}).status, 0);
  Outcome again = kiv.run({"project", "unbind", "--json"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(again.err, "error: path '" + dir + "' is not bound to any project\n");
}

// Making the data root's folders fails with the operating system's error
// as it is.
TEST(ProjectCommand, AFolderThatCannotBeMadeFailsWithTheSystemsError) {
  KivProcess kiv;
  // A regular file at .local makes any folder below it fail with ENOTDIR, whichever user runs the
  // test.
  std::ofstream(kiv.home() + "/.local") << "a file where a folder belongs";
  Outcome run = kiv.run({"project", "init", "web"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "error: Not a directory\n");
}

// An empty HOME is taken as it is: the data root is .local/share/kiv under
// the working directory.
TEST(ProjectCommand, AnEmptyHomeKeepsTheDataUnderTheWorkingDirectory) {
  KivProcess kiv;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"project", "init", "web"}, {"create", "first"}, {"project", "list"}}) {
    Command line = kiv.command(args);
    // This replaces the environment the command carried, so the harness's own HOME does not reach
    // the process.
    line.env = std::vector<std::string>{"HOME=", "PATH=/usr/bin:/bin"};
    Outcome run = run_captured(line, kiv.home() + "/.stdout", kiv.home() + "/.stderr");
    EXPECT_EQ(run.status, 0) << args[0] << run.err;
    // `create` fails the first comparison, so args[1] is read only for the `project` commands.
    if (args[0] == "project" && args[1] == "list") EXPECT_EQ(run.out, "web\n");
  }
  EXPECT_TRUE(std::filesystem::exists(kiv.home() + "/.local/share/kiv/projects/web/base.quib"));
  EXPECT_TRUE(std::filesystem::exists(kiv.home() + "/.local/share/kiv/bindings.json"));
}

TEST(ProjectCommand, LabelsStyledOnlyOnATerminal) {
  KivProcess kiv;
  // `init` reports on stderr and `bind` on stdout, so each run puts the stream it needs on the
  // terminal. The terminal turns "\n" into "\r\n".
  Outcome init = kiv.run_on_terminal({"project", "init", "web"}, false, true);
  EXPECT_EQ(init.out, "\x1b[34minfo:\x1b[0m initialized project 'web'\r\n");
  Outcome bind = kiv.run_on_terminal({"project", "bind", "web"}, true, false);
  EXPECT_TRUE(bind.out.starts_with("\x1b[32mbound\x1b[0m ")) << bind.out;

  // A second home lets `init web` succeed again. With NO_COLOR set the label stays plain although
  // it goes to a terminal.
  KivProcess plain;
  plain.set_env("NO_COLOR", "");
  Outcome quiet = plain.run_on_terminal({"project", "init", "web"}, false, true);
  EXPECT_EQ(quiet.out, "info: initialized project 'web'\r\n");
}

}  // namespace
}  // namespace kiv::testing
