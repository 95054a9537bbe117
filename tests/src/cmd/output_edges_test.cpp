// What the commands write when the reader of their output goes away, and how
// text from peers, imports and agents reaches a terminal.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "engine/quib.h"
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

}  // namespace
}  // namespace kiv::testing
