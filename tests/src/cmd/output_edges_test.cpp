// What the commands write when the reader of their output goes away, and how
// text from peers, imports and agents reaches a terminal.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "engine/doc/quib.h"
#include "tests/src/cmd/workspace.h"

namespace kiv::testing {
namespace {

// Writes `count` tasks into "demo" in one delta file.
void seed_tasks(Workspace& kiv, std::size_t count) {
  auto project = open_project_for_write(kiv.root(), "demo");
  ASSERT_TRUE(project);
  auto written = persist_edit(*project, [&](quib::MapHandler& tasks) -> Result<> {
    for (std::size_t i = 0; i < count; ++i) {
      auto task = tasks.insert_container(fmt::format("01J{:023}", i), quib::MapHandler::new_detached());
      if (!task) return fail("{}", task.error().message());
      for (const char* key : {"title", "description", "type", "created_at", "updated_at"}) {
        (void)task->insert(key, "a task of some length, so that the output fills a pipe");
      }
      (void)task->insert("status", "open");
      (void)task->insert("priority", "low");
      (void)task->insert("effort", "low");
    }
    return {};
  });
  ASSERT_TRUE(written) << written.error().message();
}

// `kiv ... | head -1`: the reader takes one line and closes the pipe.
TEST(ClosedPipe, ListingsEndQuietlyWithStatusZero) {
  Workspace kiv;
  seed_tasks(kiv, 3000);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"export"}, {"list"}, {"list", "--json"}, {"search", "task"}}) {
    SCOPED_TRACE(args.front());
    int pipe_fds[2];
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    Outcome result;
    {
      char first;
      Command command = kiv.command(args);
      command.out = Stream::descriptor(pipe_fds[1]);
      command.err = Stream::file(kiv.home() + "/.err");
      Child child(command);
      ::close(pipe_fds[1]);
      ASSERT_EQ(::read(pipe_fds[0], &first, 1), 1);
      ::close(pipe_fds[0]);
      static_cast<Exit&>(result) = child.wait();
    }
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(read_file(kiv.home() + "/.err"), "");
  }
}

// Titles, labels, log messages and the text of import errors come from
// peers, imports and agents: no control character of theirs reaches the
// terminal, and an error stays on one line.
TEST(UntrustedText, ControlCharactersAreShownEscaped) {
  Workspace kiv;
  ImportTask task = task_record("01J00000000000000000000001", "evil\x1b]0;owned\x07 \xc2\x9b title\r", "low", "open",
                                "low", "2024-01-01T00:00:00Z");
  task.labels = {"l\x1b[2J"};
  task.logs = {{"01J00000000000000000000009", "2024-01-01T00:00:00Z", "log\x1b[31m red"}};
  kiv.write({task});
  const std::string title = "evil\\x1b]0;owned\\x07 \\u{9b} title\\r";
  auto has_no_controls = [](const std::string& text) {
    return std::none_of(text.begin(), text.end(), [](char c) {
      unsigned char u = static_cast<unsigned char>(c);
      return (u < 0x20 && c != '\n') || u == 0x7F;
    }) && text.find("\xc2\x9b") == std::string::npos;
  };
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"list"}, {"show", "0000001"}, {"search", "evil"}, {"label", "list", "0000001"}}) {
    Outcome out = kiv.run(args);
    EXPECT_EQ(out.status, 0) << args.front() << out.err;
    EXPECT_TRUE(has_no_controls(out.out)) << args.front() << ": " << out.out;
  }
  EXPECT_NE(kiv.run({"list"}).out.find(title), std::string::npos);
  Outcome show = kiv.run({"show", "0000001"});
  EXPECT_NE(show.out.find("labels: l\\x1b[2J\n"), std::string::npos) << show.out;
  EXPECT_NE(show.out.find("log\\x1b[31m red\n"), std::string::npos) << show.out;

  const std::string input = kiv.home() + "/in.jsonl";
  for (const auto& [line, message] : std::vector<std::pair<std::string, std::string>>{
           {R"({"id":"01J00000000000000000000002","title":"t","priority":"hi\u001b[31m\ngh","created_at":"x","updated_at":"x"})",
            "error: invalid priority 'hi\\x1b[31m\\ngh'\n"},
       }) {
    std::ofstream(input) << line << "\n";
    Outcome out = kiv.run({"import", input});
    EXPECT_EQ(out.status, 1);
    EXPECT_EQ(out.err, message);
  }
}

}  // namespace
}  // namespace kiv::testing
