// The kiv binary as a process: exit statuses, streams, colour and failed
// writes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/src/main/run_kiv.h"

namespace kiv::testing {
namespace {

// A text without a newline comes back whole, since find then gives npos; an empty stream therefore
// compares as "".
std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

TEST(Process, ExitStatusesAndStreams) {
  enum Stream { kOut, kErr };
  struct Case {
    std::vector<std::string> args;
    int status;
    Stream stream;  // where the text goes; the other stream stays empty
    std::string first_line;
  };
  // Status 2 goes with a command line that can't be parsed or lacks its subcommand, status 1 with
  // a value refused afterwards, such as the priority HIGH. In the "\xff" row, "argument 2" counts
  // from the program name as 0: kiv is 0, show is 1.
  const std::vector<Case> cases = {
      {{}, 2, kErr, "Todo tracker for AI agents"},
      {{"--help"}, 0, kOut, "Todo tracker for AI agents"},
      {{"-h"}, 0, kOut, "Todo tracker for AI agents"},
      {{"help"}, 0, kOut, "Todo tracker for AI agents"},
      {{"-V"}, 0, kOut, "kiv 0.1.3"},
      {{"project"}, 2, kErr, "Manage projects"},
      {{"dep"}, 2, kErr, "Manage dependencies / blockers"},
      {{"label"}, 2, kErr, "Manage labels"},
      {{"--json"}, 2, kErr, "error: a subcommand is required but one was not provided"},
      {{"frobnicate"}, 2, kErr, "error: unrecognized subcommand 'frobnicate'"},
      {{"show", "\xff"}, 2, kErr, "error: invalid UTF-8 was detected in argument 2"},
      {{"next", "-n", "-1"},
       2,
       kErr,
       "error: invalid value '-1' for '--limit <LIMIT>': expected an unsigned decimal integer"},
      {{"create", "-p", "HIGH", "x"}, 1, kErr, "error: invalid priority 'HIGH'"},
  };
  for (const auto& c : cases) {
    KivProcess kiv;
    Outcome run = kiv.run(c.args);
    // An empty list has no args[0] to read, so that case gets a label of its own.
    std::string label = c.args.empty() ? "(no arguments)" : c.args[0];
    EXPECT_EQ(run.status, c.status) << label;
    const std::string& text = c.stream == kOut ? run.out : run.err;
    const std::string& other = c.stream == kOut ? run.err : run.out;
    EXPECT_EQ(first_line(text), c.first_line) << label;
    EXPECT_EQ(other, "") << label;
  }
}

// Only the priority is reported when both words are wrong, and the report
// is exactly the error line.
TEST(Process, PriorityReportedBeforeEffort) {
  KivProcess kiv;
  Outcome run = kiv.run({"create", "-p", "x", "-e", "y"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "error: invalid priority 'x'\n");
  EXPECT_EQ(run.out, "");

  // Without -p there is no priority to complain about, so the effort's own error comes through.
  // The capital M is what makes the value invalid.
  run = kiv.run({"add", "-e", "Medium", "t"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "error: invalid effort 'Medium'\n");
}

TEST(Process, ColourOnlyOnTerminalsWithoutNoColor) {
  const std::vector<std::string> args{"create", "-p", "HIGH", "x"};
  // The red covers the word "error:" alone; the reset comes before the space and the message.
  const std::string coloured = "\x1b[31merror:\x1b[0m invalid priority 'HIGH'";
  {
    KivProcess kiv;
    Outcome run = kiv.run_on_terminal(args, true, true);
    // On a terminal both streams land in run.out, which may also turn "\n" into "\r\n", so the
    // text is searched for instead of compared whole.
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.out.find(coloured), std::string::npos) << run.out;
  }
  {  // Standard output elsewhere does not change standard error's decision.
    KivProcess kiv;
    Outcome run = kiv.run_on_terminal(args, false, true);
    EXPECT_NE(run.out.find(coloured), std::string::npos) << run.out;
  }
  // NO_COLOR counts as soon as it is set, even to an empty value.
  for (std::string value : {"", "1"}) {
    KivProcess kiv;
    kiv.set_env("NO_COLOR", value);
    Outcome run = kiv.run_on_terminal(args, true, true);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.out.find("error: invalid priority 'HIGH'"), std::string::npos) << run.out;
    // The message was found just above, so a missing escape can't merely mean that nothing was
    // printed.
    EXPECT_EQ(run.out.find('\x1b'), std::string::npos) << "NO_COLOR=" << value;
  }
  {  // Standard error in a file while standard output is a terminal.
    KivProcess kiv;
    Outcome run = kiv.run_on_terminal(args, true, false);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "error: invalid priority 'HIGH'\n");
  }
}

TEST(Process, FailedWriteToStandardOutputIsAnError) {
  for (std::vector<std::string> args : {std::vector<std::string>{"--help"}, {"-V"}}) {
    // Each write to /dev/full fails with ENOSPC, which gives a reliable write error without
    // filling a disk.
    int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    KivProcess kiv;
    Outcome run = kiv.run_with_stdout(args, full);
    // The child has already been waited for, so the descriptor is no longer needed.
    close(full);
    EXPECT_EQ(run.status, 1) << args[0];
    EXPECT_EQ(first_line(run.err), "error: failed to write to standard output") << args[0];
  }
}

TEST(Process, ClosedPipeEndsQuietly) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  // With the read end closed before kiv starts, its first write to the pipe is bound to fail with
  // a broken pipe.
  close(fds[0]);
  KivProcess kiv;
  Outcome run = kiv.run_with_stdout({"--help"}, fds[1]);
  close(fds[1]);
  // Signal 0 means SIGPIPE did not kill the process. Unlike a full device, a reader that went away
  // counts as success.
  EXPECT_EQ(run.signal, 0);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
}

}  // namespace
}  // namespace kiv::testing
