// `tidy` and `skill` as a user runs them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "src/cli/command_line.h"
#include "src/cmd/skill_text.h"
#include "tests/src/cmd/workspace.h"

namespace kiv::testing {
namespace {

// Runs `tidy` and `skill` as processes and checks the files they leave as well as what they print.
// For tidy, the delta files are counted and the tasks listed before and after, so folding may
// change the storage but not the content. For skill, the tests follow where the text is written
// under different settings and which error comes back when the path is blocked. The last test
// reads the embedded text itself, splits the commands in its fenced blocks into words and hands
// them to the command line parser.
std::size_t delta_files(const Workspace& kiv) {
  std::size_t count = 0;
  auto changes = kiv.root() / "projects/demo/changes";
  // Iterating over a missing folder would throw, so a project without one counts as having no
  // deltas.
  if (!std::filesystem::exists(changes)) return 0;
  for (const auto& entry : std::filesystem::directory_iterator(changes)) {
    if (entry.path().extension() == ".quib") ++count;
  }
  return count;
}

TEST(Tidy, FoldsDeltasAndKeepsTheTasks) {
  Workspace kiv;
  kiv.write({task_record("01J00000000000000000000001", "one", "high", "open", "low",
                         "2024-01-01T00:00:00Z"),
             task_record("01J00000000000000000000002", "two", "low", "closed", "low",
                         "2024-01-02T00:00:00Z")});
  // Both ids begin with 01 but only the first ends with it, which is the end a reference is
  // matched against.
  ASSERT_EQ(kiv.run({"update", "01", "-s", "in_progress"}).status, 0);
  // The same number must come back in tidy's report of removed files.
  ASSERT_EQ(delta_files(kiv), 3u);
  // The JSON listing includes updated_at, so a fold that touched a task's time would show up in
  // the comparison below.
  const std::string before = kiv.run({"list", "--json"}).out;

  // The flag changes nothing here: the progress lines stay plain text on stderr and stdout stays
  // empty.
  Outcome first = kiv.run({"tidy", "--json"});
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, "");
  EXPECT_EQ(first.err, "info: compacting deltas into snapshot...\ninfo: removed 3 delta file(s)\n");
  EXPECT_EQ(delta_files(kiv), 0u);
  EXPECT_EQ(kiv.run({"list", "--json"}).out, before);

  // With no deltas left the command still runs and reports zero.
  Outcome second = kiv.run({"tidy"});
  EXPECT_EQ(second.err, "info: compacting deltas into snapshot...\ninfo: removed 0 delta file(s)\n");

  KivProcess unbound;
  Outcome none = unbound.run({"tidy"});
  EXPECT_EQ(none.status, 1);
  EXPECT_TRUE(none.err.starts_with("error: no project selected.")) << none.err;
}

// A file that cannot be opened gives an empty string, so a missing SKILL.md fails the comparison
// with the text.
std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

TEST(Skill, ChoosesTheDirectoryAndWritesTheText) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> env;
    std::vector<std::string> args;
    std::string dir;  // relative to HOME
  };
  // "@" stands for the home directory, which is known only once the case's process exists. --dir
  // wins over XDG_CONFIG_HOME and is used as given, without agents/skills added to it.
  const std::vector<Case> cases = {
      {{}, {"skill"}, ".config/agents/skills"},
      {{{"XDG_CONFIG_HOME", ""}}, {"skill", "--json"}, ".config/agents/skills"},
      {{{"XDG_CONFIG_HOME", "@/xdg"}}, {"skill"}, "xdg/agents/skills"},
      {{{"XDG_CONFIG_HOME", "@/xdg"}}, {"skill", "--dir", "@/a/b"}, "a/b"},
      {{}, {"skill", "--dir", "rel"}, "rel"},  // relative to the current directory
  };
  for (const auto& c : cases) {
    KivProcess kiv;
    auto at_home = [&](std::string text) {
      if (text.starts_with("@")) text = kiv.home() + text.substr(1);
      return text;
    };
    for (const auto& [name, value] : c.env) kiv.set_env(name, at_home(value));
    std::vector<std::string> args;
    for (const auto& arg : c.args) args.push_back(at_home(arg));
    const std::string path =
        (std::filesystem::path(kiv.home()) / c.dir / "managing-tasks-with-kiv/SKILL.md").string();
    for (int round = 0; round < 2; ++round) {  // a second run overwrites
      Outcome run = kiv.run(args);
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_EQ(run.out, "");
      // A relative directory is reported as it was typed, while the file itself is looked for
      // under the home, where the command runs.
      std::string shown = c.dir == "rel" ? "rel/managing-tasks-with-kiv/SKILL.md" : path;
      EXPECT_EQ(run.err, "info: wrote " + shown + "\n");
      EXPECT_EQ(slurp(path), SKILL_TEXT) << path;
    }
  }
}

// The folder or the file cannot be made: the system's error as it is, with
// no context.
TEST(Skill, FailuresAreTheSystemsErrorsAsTheyAre) {
  KivProcess kiv;
  const std::string home = kiv.home();
  std::ofstream(home + "/file") << "x";
  // A folder in the file's place.
  std::filesystem::create_directories(home + "/taken/managing-tasks-with-kiv/SKILL.md");
  // The first two fail because a regular file stands in the path. For `taken` the folder already
  // exists, so only opening SKILL.md for writing fails. A name of 300 bytes is over the 255 that
  // Linux file systems usually allow.
  const struct {
    std::string dir, err;
  } cases[] = {
      {home + "/file", "error: Not a directory (os error 20)\n"},
      {home + "/file/deeper", "error: Not a directory (os error 20)\n"},
      {home + "/taken", "error: Is a directory (os error 21)\n"},
      {home + "/" + std::string(300, 'n'), "error: File name too long (os error 36)\n"},
  };
  for (const auto& c : cases) {
    Outcome run = kiv.run({"skill", "--dir", c.dir});
    EXPECT_EQ(run.status, 1) << c.dir;
    EXPECT_EQ(run.out, "") << c.dir;
    EXPECT_EQ(run.err, c.err) << c.dir;
  }
  // The failed write must leave the folder that was in its way.
  EXPECT_TRUE(std::filesystem::is_directory(home + "/taken/managing-tasks-with-kiv/SKILL.md"));
}

// Splits a shell command line into words: quotes group, "#" outside quotes
// starts a comment, and a command substitution counts as one word.
std::vector<std::string> shell_words(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    // Splitting stops at the substitution, so whatever follows it on the line is not returned.
    if (c == '"' && line.substr(i).starts_with("\"$(")) {
      words.push_back("substituted");
      return words;
    }
    // Quoted text joins what touches it: a"b c"d becomes the one word ab cd. Marking the word as
    // begun here keeps an empty pair of quotes as an empty word.
    if (c == '"' || c == '\'') {
      std::size_t end = line.find(c, i + 1);
      in_word = true;
      if (end == std::string_view::npos) {  // unclosed: the rest is the word
        word += line.substr(i + 1);
        break;
      }
      word += line.substr(i + 1, end - i - 1);
      // Stands on the closing quote; the loop's own step then moves past it.
      i = end;
    } else if (c == ' ') {
      if (in_word) words.push_back(word);
      word.clear();
      in_word = false;
    } else if (c == '#' && !in_word) {
      break;
    } else {
      word += c;
      in_word = true;
    }
  }
  if (in_word) words.push_back(word);
  return words;
}

TEST(Skill, EveryExampleCommandParses) {
  const std::string_view text = SKILL_TEXT;
  // A bootstrap binds nothing: the text must say how to bind the copy.
  EXPECT_EQ(text.find("in the directory that should be bound"), std::string_view::npos);
  EXPECT_NE(text.find("bind it there with `kiv project bind <name>`"), std::string_view::npos);
  ASSERT_TRUE(text.starts_with("---\nname: managing-tasks-with-kiv\ndescription: "));
  std::istringstream lines{std::string(text)};
  std::string line;
  bool in_block = false;
  int commands = 0;
  while (std::getline(lines, line)) {
    // A fence line flips the state, and its language tag is never taken for a command.
    if (line.starts_with("```")) {
      in_block = !in_block;
      continue;
    }
    if (!in_block) continue;
    std::vector<std::string> words = shell_words(line);
    while (!words.empty() && words[0].find('=') != std::string::npos) words.erase(words.begin());
    // Blank lines, comments and other programs' commands inside the blocks are passed over.
    if (words.empty() || words[0] != "kiv") continue;
    ++commands;
    std::vector<std::string> args(words.begin() + 1, words.end());
    auto parsed = cli::parse_command_line("kiv", args);
    // A ParseExit means the parser ended with a text to print and produced no command to run; that
    // text goes into the failure message.
    const auto* exit = std::get_if<cli::ParseExit>(&parsed);
    EXPECT_EQ(exit, nullptr) << line << "\n" << (exit ? exit->text : "");
    for (const auto& arg : args) {
      if (arg.starts_with("kiv-")) {
        // A shown id is "kiv-" and seven characters, so the examples must use ids of that length.
        EXPECT_EQ(arg.size(), 11u) << line;
      }
    }
  }
  // An unclosed fence would have turned prose into commands and commands into prose for the rest
  // of the text.
  EXPECT_FALSE(in_block);
  // Without this the test would pass on a text in which no command was found.
  EXPECT_GT(commands, 0);
}

}  // namespace
}  // namespace kiv::testing
