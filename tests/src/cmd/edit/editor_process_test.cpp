// create and update through an external editor, as a user runs them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "src/editor/editor.h"
#include "tests/src/cmd/edit/edit_fixture.h"

namespace kiv::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

// Gives kiv a temporary directory of its own through TMPDIR. Since nothing else is put there,
// listing it after a run shows whether kiv removed the file it exchanged with the editor.
class EditorCommands : public EditCommands {
 protected:
  void SetUp() override {
    EditCommands::SetUp();
    tmp_ = fs::path(process_.home()) / "tmp";
    fs::create_directory(tmp_);
    env_["TMPDIR"] = tmp_.string();
  }

  // An executable script in HOME; gives its path.
  std::string script(const std::string& name, const std::string& body) {
    return write_script(fs::path(process_.home()) / name, body);
  }

  std::vector<std::string> leftovers() const { return entry_names(tmp_); }

  fs::path tmp_;
};

TEST_F(EditorCommands, CreateTakesTheTrimmedTitleFromTheEditor) {
  std::string seen = process_.home() + "/seen";
  // The script first copies the file it was given to "seen", then overwrites it. A blank line, a
  // padded title, a blank line and a body line must come back as "Padded title" and "Body line";
  // the copy proves the editor was offered the unchanged template.
  env_["KIV_FORCE_EDITOR"] = script("ed.sh", "cp \"$1\" " + seen +
                                                 "\nprintf '\\n   Padded title  \\n\\n"
                                                 "Body line\\n' > \"$1\"");
  Outcome outcome = kiv({"create"});
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  ASSERT_EQ(tasks().size(), 1u);
  Task t = tasks()[0];
  EXPECT_EQ(outcome.out, "created " + short_id(t.id) + ": Padded title\n");
  EXPECT_EQ(t.title, "Padded title");
  EXPECT_EQ(t.description, "Body line");
  EXPECT_EQ(read_file(seen), create_template());
  EXPECT_THAT(leftovers(), IsEmpty());
}

TEST_F(EditorCommands, FailedExchangesWriteNothing) {
  std::string id = create({"Existing", "-d", "Body"});
  const size_t before = deltas();
  struct Case {
    std::string editor;
    std::vector<std::string> args;
    std::string err;
  };
  // The cases fail at different points. An unclosed quote or an empty command is refused before
  // anything can run, "false" fails by its status, and "true" succeeds but leaves the template as
  // it was, which counts as an empty message. The last script leaves only a KIV: line and a blank
  // one, so such lines are not taken as a title; update gives the same message as create.
  const Case cases[] = {
      {"false", {"create"}, "error: editor exited with status 1\n"},
      {"false", {"update", id}, "error: editor exited with status 1\n"},
      {"'vi", {"create"}, "error: could not parse editor command \"'vi\": missing closing quote\n"},
      {"",
       {"update", id},
       "error: editor command is empty; set $VISUAL or $EDITOR to a valid command\n"},
      {"true", {"create"}, "error: editor returned an empty message; task creation aborted\n"},
      {script("blank.sh", "printf 'KIV: x\\n\\n' > \"$1\""),
       {"update", id},
       "error: editor returned an empty message; task creation aborted\n"},
  };
  for (const auto& c : cases) {
    env_["KIV_FORCE_EDITOR"] = c.editor;
    Outcome outcome = kiv(c.args);
    EXPECT_EQ(outcome.status, 1) << c.editor;
    EXPECT_EQ(outcome.out, "") << c.editor;
    EXPECT_EQ(outcome.err, c.err);
    EXPECT_THAT(leftovers(), IsEmpty()) << c.editor;
  }
  EXPECT_EQ(deltas(), before);
  EXPECT_EQ(task(id).title, "Existing");
}

// An editor that fails: its exit code, or the signal that ended it by
// number and name, and nothing is written.
TEST_F(EditorCommands, AnEditorThatFailsIsReportedByItsStatus) {
  std::string id = create({"Existing"});
  const size_t before = deltas();
  const struct {
    std::string body, err;
  } cases[] = {
      {"exit 1", "error: editor exited with status 1\n"},
      {"exit 255", "error: editor exited with status 255\n"},
      {"kill -TERM $$", "error: editor exited with status signal 15 (SIGTERM)\n"},
      {"kill -KILL $$", "error: editor exited with status signal 9 (SIGKILL)\n"},
      {"kill -HUP $$", "error: editor exited with status signal 1 (SIGHUP)\n"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // The script writes a usable title before it fails, so only its exit status or signal can be
    // the reason for the refusal. $$ is the script's own process id: the shell running it is what
    // the signal ends.
    env_["KIV_FORCE_EDITOR"] = script("fail" + std::to_string(++n) + ".sh", "echo T > \"$1\"; " + c.body);
    for (const std::vector<std::string>& args : {std::vector<std::string>{"create"}, {"update", id}}) {
      Outcome outcome = kiv(args);
      EXPECT_EQ(outcome.status, 1) << c.body;
      // The signal belongs to the editor alone; kiv itself has to exit normally with status 1.
      EXPECT_EQ(outcome.signal, 0) << c.body;
      EXPECT_EQ(outcome.out, "") << c.body;
      EXPECT_EQ(outcome.err, c.err);
      EXPECT_THAT(leftovers(), IsEmpty()) << c.body;
    }
  }
  EXPECT_EQ(deltas(), before);
}

// The editor, and any kiv it runs, sees the project kiv works on as
// KIV_PROJECT; without --project it gets kiv's own environment unchanged.
TEST_F(EditorCommands, TheEditorSeesTheChosenProject) {
  auto root = data_root();
  ASSERT_TRUE(root);
  ASSERT_TRUE(create_project(*root, "other"));  // unbound: HOME stays bound to demo
  std::string id = create({"Existing"});
  std::string seen = process_.home() + "/seen";
  // ${KIV_PROJECT-unset} yields "unset" only when the variable is absent, so an empty value handed
  // to the editor would show up as a difference.
  env_["KIV_FORCE_EDITOR"] =
      script("env.sh", "printf '%s' \"${KIV_PROJECT-unset}\" > " + seen + "; echo Title > \"$1\"");
  // The option wins over an inherited value, and it works before or after the subcommand. The
  // update case also needs demo to be the project really used, because only demo holds the task.
  const struct {
    std::optional<std::string> inherited;
    std::vector<std::string> args;
    std::string project;  // what the editor saw
  } cases[] = {
      {std::nullopt, {"create"}, "unset"},
      {std::nullopt, {"--project", "other", "create"}, "other"},
      {"other", {"create"}, "other"},
      {"other", {"--project", "demo", "update", id}, "demo"},
      {"demo", {"create", "--project", "other"}, "other"},
  };
  for (const auto& c : cases) {
    // env_ lives as long as the test, so the previous case's value has to be erased first. The
    // same goes for the file below: a stale copy could pass for this run's answer.
    env_.erase("KIV_PROJECT");
    if (c.inherited) env_["KIV_PROJECT"] = *c.inherited;
    std::filesystem::remove(seen);
    Outcome outcome = kiv(c.args);
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(read_file(seen), c.project) << c.args[0] << " " << c.args.back();
  }
}

TEST_F(EditorCommands, TheEditorRunsOnlyOnceTheProjectAndParentAreKnown) {
  std::string marker = process_.home() + "/editor-ran";
  // The script leaves a marker file when it runs, and its absence is the proof that each command
  // failed before the editor was started. The user thus never types a text that is then thrown
  // away for a wrong project or parent.
  env_["KIV_FORCE_EDITOR"] = script("ed.sh", "touch " + marker + "; echo T > \"$1\"");

  env_["KIV_PROJECT"] = "elsewhere";
  Outcome unknown = kiv({"create"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_THAT(unknown.err, HasSubstr("project 'elsewhere'"));
  env_["KIV_PROJECT"] = "demo";
  Outcome parent = kiv({"create", "--parent", "NOPE"});
  EXPECT_EQ(parent.err, "error: task 'NOPE' not found\n");
  Outcome update = kiv({"update", "NOPE"});
  EXPECT_EQ(update.err, "error: task 'NOPE' not found\n");
  EXPECT_FALSE(fs::exists(marker));

  // A second process with its own HOME, where no project is bound. The script lies in the first
  // HOME, which works because its path is absolute, and the variable is set on this process since
  // env_ does not apply to it.
  KivProcess unbound;
  unbound.set_env("KIV_FORCE_EDITOR", script("ed2.sh", "touch " + marker + "; echo T > \"$1\""));
  Outcome none = unbound.run({"create"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err,
            "error: no project selected. Use --project/KIV_PROJECT, run 'kiv project bind <name>', "
            "or run 'kiv project init <name>'\n");
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(EditorCommands, UpdateOpensTheStoredTextAndWritesEvenWhenUnchanged) {
  std::string id = create({"Ship it", "-d", "Line one\n\nLine two"});
  std::string seen = process_.home() + "/seen";
  // This editor copies the file away and leaves it untouched, so the text saved is the one kiv
  // offered. The update is still written, as one more delta.
  env_["KIV_FORCE_EDITOR"] = script("keep.sh", "cp \"$1\" " + seen);
  const size_t before = deltas();

  Outcome unchanged = kiv({"update", short_id(id)});
  ASSERT_EQ(unchanged.status, 0) << unchanged.err;
  EXPECT_EQ(unchanged.out, "updated " + short_id(id) + "\n");
  // The blank line inside the description has to survive the round trip: only the first one after
  // the title separates title from body.
  EXPECT_EQ(read_file(seen), update_template("Ship it", "Line one\n\nLine two"));
  EXPECT_EQ(task(id).title, "Ship it");
  EXPECT_EQ(task(id).description, "Line one\n\nLine two");
  EXPECT_EQ(deltas(), before + 1);

  env_["KIV_FORCE_EDITOR"] = script("edit.sh", "printf 'New title\\n\\nNew body\\n' > \"$1\"");
  ASSERT_EQ(kiv({"update", id}).status, 0);
  EXPECT_EQ(task(id).title, "New title");
  EXPECT_EQ(task(id).description, "New body");
  EXPECT_THAT(leftovers(), IsEmpty());
}

TEST_F(EditorCommands, CtrlCInTheEditorStillRemovesTheFile) {
  // The editor interrupts its whole process group, as Ctrl-C on the
  // terminal would; kiv runs in a session of its own here.
  process_.set_env("TMPDIR", tmp_.string());
  // Process 0 in kill means the sender's whole group. The variables are set on process_ here
  // because run_on_terminal does not go through the kiv() helper and its env_.
  process_.set_env("KIV_FORCE_EDITOR", script("interrupt.sh", "kill -INT 0; sleep 5"));
  Outcome outcome = process_.run_on_terminal({"create"}, false, false);
  // Signal 0 with status 1 shows that kiv outlived the interrupt, which it must do to remove the
  // file and report how the editor ended.
  EXPECT_EQ(outcome.signal, 0);
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.err, "error: editor exited with status signal 2 (SIGINT)\n");
  EXPECT_THAT(leftovers(), IsEmpty());
  EXPECT_EQ(deltas(), 0u);
}

// Runs a shell command line; gives its standard output.
std::string shell(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  // A failed popen gives the same empty text as a command that prints nothing; for the tmux lookup
  // below, both lead to a skip.
  if (pipe == nullptr) return out;
  char buffer[4096];
  while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  pclose(pipe);
  return out;
}

TEST_F(EditorCommands, CreateUnderTmuxWithAnEditorThatNeedsTheTerminal) {
  if (shell("command -v tmux").empty()) GTEST_SKIP() << "tmux is not installed";
  // The editor asks on the terminal and fails without one.
  std::string editor = script("ask.sh",
                              "printf 'Title? ' > /dev/tty || exit 3\n"
                              "IFS= read -r title < /dev/tty || exit 4\n"
                              "printf '%s\\n' \"$title\" > \"$1\"");
  const std::string& home = process_.home();
  // A socket inside the temporary HOME gives the test a tmux server of its own, so the kill-server
  // below cannot end sessions the user has open.
  std::string socket = home + "/tmux.sock";
  std::string tmux = "tmux -S '" + socket + "' ";
  // env -i keeps the runner's variables out, so the editor is found through VISUAL alone. The
  // sleep holds the pane open once create is done; without it the session would end and its text
  // could no longer be captured.
  std::string command = "cd '" + home + "' && env -i HOME='" + home +
                        "' PATH=/usr/bin:/bin TERM=xterm TMPDIR='" + tmp_.string() + "' VISUAL='" +
                        editor + "' '" + KIV_BINARY + "' create; echo EXIT=$?; sleep 60";
  shell(tmux + "new-session -d -s kiv -x 100 -y 12 \"" + command + "\"");

  // Waits, bounded, until the pane shows `text`; gives the pane.
  auto wait_for = [&](const std::string& text) {
    std::string pane;
    // 200 tries with 50 ms between them wait about ten seconds at the least. On a timeout the last
    // pane is returned, so the caller's check fails and shows what was on the screen.
    for (int i = 0; i < 200; ++i) {
      pane = shell(tmux + "capture-pane -p -t kiv");
      if (pane.find(text) != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return pane;
  };
  // Keys are sent only after the prompt appears, when the editor is known to hold the terminal. A
  // failed EXPECT does not leave the test, so the server is still stopped below.
  EXPECT_THAT(wait_for("Title?"), HasSubstr("Title?"));
  // The script reads with an empty IFS, which keeps the outer spaces, so it is kiv that trims the
  // stored title.
  shell(tmux + "send-keys -t kiv '  Typed at the terminal ' Enter");
  std::string pane = wait_for("EXIT=");
  shell(tmux + "kill-server");

  EXPECT_THAT(pane, HasSubstr("EXIT=0"));
  ASSERT_EQ(tasks().size(), 1u);
  Task t = tasks()[0];
  EXPECT_EQ(t.title, "Typed at the terminal");
  EXPECT_THAT(pane, HasSubstr("created " + short_id(t.id) + ": Typed at the terminal"));
  EXPECT_THAT(leftovers(), IsEmpty());
}

}  // namespace
}  // namespace kiv::testing
