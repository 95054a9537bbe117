/*
 * Tests the way from the environment to a parsed title and description: the choice of an editor
 * command, the templates, the parsing of the saved text, and the whole run with a real child
 * process. The tests that depend on the environment share one fixture, which gives them cleared
 * variables and a private folder tree. Small shell scripts stand in for the editor, and VISUAL
 * must name them before edit_in_editor is called. The scripts and their logs live beside the
 * temporary folder, not in it, so the folder's listing shows just what a run left behind.
 */
#include "src/editor/editor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <sstream>

#include <fmt/format.h>

#include "tests/support/files.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using testing::entry_names;
using testing::read_file;
using testing::write_script;

// Clears the editor variables and points TMPDIR at a fresh folder; puts the
// environment back afterwards.
class EditorEnv : public ::testing::Test {
 protected:
  // The position in this list is also the index into saved_, so the loops in SetUp and TearDown
  // must walk it in the same order.
  static constexpr const char* kVariables[] = {"KIV_FORCE_EDITOR", "VISUAL", "EDITOR", "TMPDIR"};

  void SetUp() override {
    for (const char* name : kVariables) {
      const char* value = std::getenv(name);
      // Copied before unsetenv, which may invalidate the pointer from getenv. An unset variable is
      // kept as nullopt, apart from one set to an empty string, because the tests treat the two
      // differently.
      saved_.push_back(value ? std::optional<std::string>(value) : std::nullopt);
      unsetenv(name);
    }
    // A writable array, since mkdtemp replaces the six X characters in place and returns a pointer
    // to this same buffer; root_ takes its own copy.
    char pattern[] = "/tmp/kiv-editor-test-XXXXXX";
    root_ = mkdtemp(pattern);
    tmp_ = root_ / "tmp";
    fs::create_directory(tmp_);
    setenv("TMPDIR", tmp_.c_str(), 1);
  }

  void TearDown() override {
    for (size_t i = 0; i < std::size(kVariables); ++i) {
      if (saved_[i]) {
        setenv(kVariables[i], saved_[i]->c_str(), 1);
      } else {
        unsetenv(kVariables[i]);
      }
    }
    fs::remove_all(root_);
  }

  // Writes an executable shell script and returns its path.
  std::string script(const std::string& name, const std::string& body) {
    return write_script(root_ / name, body);
  }

  // The names left in the temporary folder.
  std::vector<std::string> leftovers() const { return entry_names(tmp_); }

  fs::path root_, tmp_;
  std::vector<std::optional<std::string>> saved_;
};

using EditorCommandTest = EditorEnv;

TEST_F(EditorCommandTest, ChoosesTheFirstSetVariable) {
  struct Case {
    // nullopt leaves the variable unset for that case.
    std::optional<std::string> force, visual, editor;
    std::vector<std::string> words;
  };
  // The forced variable wins over VISUAL, VISUAL over EDITOR, and nano is used when none is set.
  // The chosen value is split by shell quoting rules, so "my editor" in quotes stays one word.
  const Case cases[] = {
      {std::nullopt, "code --wait", "vim", {"code", "--wait"}},
      {"forced", "visual", "editor", {"forced"}},
      {std::nullopt, std::nullopt, "vim -n", {"vim", "-n"}},
      {std::nullopt, std::nullopt, std::nullopt, {"nano"}},
      {std::nullopt, "\"my editor\" 'a b'", std::nullopt, {"my editor", "a b"}},
      // A value that is not UTF-8 counts as unset.
      {std::nullopt, "\xff\xfe", "vim", {"vim"}},
  };
  for (const auto& c : cases) {
    // Values set by the previous case would otherwise still be there and could win over the ones
    // under test.
    unsetenv("KIV_FORCE_EDITOR");
    unsetenv("VISUAL");
    unsetenv("EDITOR");
    if (c.force) setenv("KIV_FORCE_EDITOR", c.force->c_str(), 1);
    if (c.visual) setenv("VISUAL", c.visual->c_str(), 1);
    if (c.editor) setenv("EDITOR", c.editor->c_str(), 1);
    auto words = editor_command();
    ASSERT_TRUE(words) << words.error().message();
    EXPECT_THAT(*words, ElementsAreArray(c.words));
  }
}

TEST_F(EditorCommandTest, EmptyOrUnparsableCommandFails) {
  const std::string empty = "editor command is empty; set $VISUAL or $EDITOR to a valid command";
  struct Case {
    const char* variable;
    std::string value;
    std::string message;
  };
  const Case cases[] = {
      // A set but empty VISUAL does not fall back to EDITOR.
      {"VISUAL", "", empty},
      {"VISUAL", "  \t", empty},
      {"VISUAL", "# just a comment", empty},
      {"KIV_FORCE_EDITOR", "", empty},
      {"VISUAL", "'vi", "could not parse editor command \"'vi\": missing closing quote"},
      {"VISUAL", "\"a\\\tb",
       "could not parse editor command \"\\\"a\\\\\\tb\": missing closing quote"},
  };
  for (const auto& c : cases) {
    unsetenv("KIV_FORCE_EDITOR");
    unsetenv("VISUAL");
    // EDITOR holds a usable command in each case, so a wrong fallback to it would succeed and be
    // caught by the assertion below.
    setenv("EDITOR", "vim", 1);
    setenv(c.variable, c.value.c_str(), 1);
    auto words = editor_command();
    ASSERT_FALSE(words) << c.value;
    EXPECT_EQ(words.error().message(), c.message);
  }
}

TEST(ParseEditorMessage, SplitsTitleAndDescription) {
  struct Case {
    std::string text;
    std::string title, description;
  };
  // The first line left after dropping comment lines and leading blanks is the title, and the rest
  // is the description. Blank lines at the ends of the description go, but those inside stay:
  // "a\n\n\nb\n\n" gives "a\n\n\nb". Blanks include Unicode ones such as U+3000 and U+2028. In the
  // last case the title line is dropped as a comment, so "real" moves up to become the title.
  const Case cases[] = {
      {"\n\n   Fix login  \n\nSteps\n", "Fix login", "Steps"},
      {"\r\n\r\n   Fix login  \r\n\r\nSteps\r\n", "Fix login", "Steps"},
      {"Title", "Title", ""},
      {"T\n\na\n\n\nb\n\n", "T", "a\n\n\nb"},
      {"KIV: c\nT\nKIV: between\n\nline1\nKIV: inside\nline2\n", "T", "line1\nline2"},
      // Not comment lines: leading blank, or no space after the colon.
      {" KIV: a\nKIV:b\n", "KIV: a", "KIV:b"},
      {"\u3000Title\u00a0\n\u2003body\u2028", "Title", "body"},
      {update_template("Ship it", "Line one\n\nLine two"), "Ship it", "Line one\n\nLine two"},
      {update_template("Ship it", ""), "Ship it", ""},
      // A title that looks like a comment line is dropped.
      {update_template("KIV: hidden", "real\nmore"), "real", "more"},
  };
  for (const auto& c : cases) {
    auto message = parse_editor_message(c.text);
    ASSERT_TRUE(message) << c.text;
    EXPECT_EQ(message->title, c.title) << c.text;
    EXPECT_EQ(message->description, c.description) << c.text;
  }
}

TEST(ParseEditorMessage, NothingButCommentsAndBlanksFails) {
  // create_template() is among these texts because saving it unchanged has to abort. The last text
  // has a line holding just a no-break space, which counts as blank.
  for (std::string text : {std::string(), std::string("\n\n"), create_template(),
                           std::string("KIV: x\n \t\n\u00a0\nKIV: y")}) {
    auto message = parse_editor_message(text);
    ASSERT_FALSE(message) << text;
    EXPECT_EQ(message.error().message(), "editor returned an empty message; task creation aborted");
  }
}

TEST(EditorTemplates, HaveTheirExactText) {
  // The leading newline leaves an empty first line for the title, and the text ends without a
  // newline.
  EXPECT_EQ(create_template(),
            "\nKIV: Please provide the task title on the first line, and an optional\n"
            "KIV: description below. Lines starting with 'KIV: ' will be ignored.\n"
            "KIV: An empty message aborts.");
  // With an empty description, four newlines still separate the title from the first comment line.
  EXPECT_EQ(update_template("T", ""),
            "T\n\n\n\n"
            "KIV: Edit the title and description above. The first line is the\n"
            "KIV: title; everything after the blank line is the description.\n"
            "KIV: Lines starting with 'KIV: ' will be ignored. Saving an empty\n"
            "KIV: message aborts the update.");
}

using EditInEditorTest = EditorEnv;

TEST_F(EditInEditorTest, RunsTheEditorOnAPrivateFileAndParsesIt) {
  // Kept in root_, outside the folder that leftovers() lists.
  std::string log = (root_ / "log").string();
  // Records its arguments, the file's mode and contents, then saves a message.
  std::string editor = script("ed.sh", "for a in \"$@\"; do echo \"$a\" >> " + log +
                                           "; done\n"
                                           "for last in \"$@\"; do :; done\n"
                                           "stat -c %a \"$last\" >> " +
                                           log +
                                           "\n"
                                           "cp \"$last\" " +
                                           log +
                                           ".template\n"
                                           "printf '\\n  Fix login  \\n\\nSteps\\n' > \"$last\"");
  // The words after the script's path are arguments of its own; the quoted pair must arrive as
  // one, with the file's path added after them.
  setenv("VISUAL", (editor + " --wait 'two words'").c_str(), 1);

  auto message = edit_in_editor(create_template());
  ASSERT_TRUE(message) << message.error().message();
  EXPECT_EQ(message->title, "Fix login");
  EXPECT_EQ(message->description, "Steps");

  std::vector<std::string> lines;
  std::istringstream in(read_file(log));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // Two given arguments, the file's path and its mode. Asserted, because the lines are indexed
  // below.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "--wait");
  EXPECT_EQ(lines[1], "two words");
  // The class is the base-32 alphabet of a ULID, which leaves out I, L, O and U.
  EXPECT_THAT(lines[2], MatchesRegex(tmp_.string() + "/kiv-edit-[0-9A-HJKMNP-TV-Z]{26}\\.md"));
  // Readable and writable by the owner alone, as seen while the editor has the file open.
  EXPECT_EQ(lines[3], "600");
  EXPECT_EQ(read_file(log + ".template"), create_template());
  EXPECT_THAT(leftovers(), ElementsAre());
}

TEST_F(EditInEditorTest, FailuresLeaveNoFileBehind) {
  struct Case {
    std::string name;
    std::string body;  // empty: the program does not exist
    std::string message;
  };
  // Each script fails at a different step: a nonzero exit, death by a signal, a message of
  // comments alone, a file that is gone when it is read back, and a byte (octal 377) that cannot
  // occur in UTF-8.
  const Case cases[] = {
      {"exit1", "exit 1", "editor exited with status 1"},
      {"killed", "kill -9 $$", "editor exited with status signal 9 (SIGKILL)"},
      {"empty", "printf 'KIV: nothing\\n\\n' > \"$1\"",
       "editor returned an empty message; task creation aborted"},
      {"deletes", "rm \"$1\"", "No such file or directory"},
      {"binary", "printf 'T\\377\\n' > \"$1\"", "stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    setenv("VISUAL", script(c.name, c.body).c_str(), 1);
    auto message = edit_in_editor("template");
    ASSERT_FALSE(message) << c.name;
    EXPECT_EQ(message.error().message(), c.message) << c.name;
    // The whole story is in the one message, with no chain of causes below it.
    EXPECT_TRUE(message.error().causes().empty()) << c.name;
    EXPECT_THAT(leftovers(), ElementsAre()) << c.name;
  }

  // Quoted, so the name with its spaces is one word.
  setenv("VISUAL", fmt::format("'{}'", (root_ / "no such editor").string()).c_str(), 1);
  auto missing = edit_in_editor("template");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "failed to launch editor \"" +
                                           (root_ / "no such editor").string() +
                                           "\": No such file or directory");
  EXPECT_THAT(leftovers(), ElementsAre());

  // Here the command fails to parse, so there is no program to launch at all.
  setenv("VISUAL", "'unclosed", 1);
  auto unparsable = edit_in_editor("template");
  ASSERT_FALSE(unparsable);
  EXPECT_THAT(unparsable.error().message(), HasSubstr("missing closing quote"));
  EXPECT_THAT(leftovers(), ElementsAre());
}

TEST_F(EditInEditorTest, UnusableTemporaryFolderFailsBeforeTheEditorRuns) {
  std::string marker = (root_ / "ran").string();
  setenv("VISUAL", script("ed.sh", "touch " + marker).c_str(), 1);
  // Names a folder that was not created, so the file for the message cannot be made. The script
  // would leave the marker if it were started.
  setenv("TMPDIR", (root_ / "missing").c_str(), 1);
  auto message = edit_in_editor("template");
  ASSERT_FALSE(message);
  EXPECT_EQ(message.error().message(), "No such file or directory");
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(EditInEditorTest, EmptyTmpdirMeansTheSystemFolder) {
  std::string log = (root_ / "log").string();
  setenv("VISUAL", script("ed.sh", "echo \"$1\" > " + log + "; echo T > \"$1\"").c_str(), 1);
  // Set but empty, unlike unset; the path logged by the script shows that /tmp was used.
  setenv("TMPDIR", "", 1);
  auto message = edit_in_editor("template");
  ASSERT_TRUE(message) << message.error().message();
  std::string path = read_file(log);
  EXPECT_THAT(path, MatchesRegex("/tmp/kiv-edit-[0-9A-Z]{26}\\.md\n"));
  // Drops the newline that echo added; with it the path would name no file and the check below
  // would pass even if the file were still there.
  path.pop_back();
  EXPECT_FALSE(fs::exists(path));
}

}  // namespace
}  // namespace kiv
