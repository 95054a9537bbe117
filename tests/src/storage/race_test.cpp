// Commands that run at the same moment as other commands on one project.
// Each loop runs for a bounded number of rounds and checks its invariant in
// every round.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/doc/quib.h"
#include "tests/src/cmd/workspace.h"

namespace kiv::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::size_t lines(const std::string& text) { return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')); }

// Runs kiv with its output in files of its own, so several threads can run
// it at once.
Outcome run_as(const Workspace& kiv, const std::string& who, const std::vector<std::string>& args) {
  return run_captured(kiv.command(args), kiv.home() + "/." + who + ".out", kiv.home() + "/." + who + ".err");
}

TEST(ReadDuringTidy, AReadSeesEveryCommittedTaskOrFails) {
  Workspace kiv;
  // A base of some size makes a reader take a while between reading the
  // base and listing the deltas, which is where it meets tidy.
  constexpr std::size_t kSeeded = 3000;
  {
    auto project = open_project_for_write(kiv.root(), "demo");
    ASSERT_TRUE(project);
    auto written = persist_edit(*project, [](quib::MapHandler& tasks) -> Result<> {
      for (std::size_t i = 0; i < kSeeded; ++i) {
        auto task = tasks.insert_container(fmt::format("01J{:023}", i), quib::MapHandler::new_detached());
        if (!task) return fail("{}", task.error().message());
        for (const char* key : {"title", "description", "type", "created_at", "updated_at"}) (void)task->insert(key, "x");
        (void)task->insert("status", "open");
        (void)task->insert("priority", "low");
        (void)task->insert("effort", "low");
      }
      return {};
    });
    ASSERT_TRUE(written) << written.error().message();
  }
  ASSERT_EQ(kiv.run({"tidy"}).status, 0);
  std::atomic<std::size_t> committed{0};
  std::atomic<bool> done{false};
  std::thread writer([&] {
    const auto stop = Clock::now() + std::chrono::seconds(12);
    for (int round = 0; round < 150 && Clock::now() < stop && !done; ++round) {
      Outcome created = run_as(kiv, "writer", {"create", "task " + std::to_string(round)});
      EXPECT_EQ(created.status, 0) << created.err;
      committed = round + 1;
      Outcome tidy = run_as(kiv, "writer", {"tidy"});
      EXPECT_EQ(tidy.status, 0) << tidy.err;
    }
    done = true;
  });
  // Several readers at once give the race more chances per round.
  std::atomic<std::size_t> reads{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&, r] {
      while (!done) {
        const std::size_t before = committed;
        Outcome read = run_as(kiv, "reader" + std::to_string(r), {"export"});
        ++reads;
        if (read.status != 0) continue;  // failing is allowed; showing less is not
        if (lines(read.out) < kSeeded + before) {
          ADD_FAILURE() << "a read saw " << lines(read.out) << " of " << kSeeded + before
                        << " committed tasks; stderr: " << read.err;
          done = true;
        }
      }
    });
  }
  for (std::thread& reader : readers) reader.join();
  writer.join();
  EXPECT_GT(reads.load(), 0u);
}

// Writers that opened the project before `project delete`, or wait for it,
// must not bring any of its folder back; the name is free again after.
TEST(DeleteDuringWrites, NothingOfTheProjectIsLeftBehind) {
  Workspace kiv;
  const fs::path dir = kiv.root() / "projects/demo";
  const auto stop = Clock::now() + std::chrono::seconds(12);
  for (int round = 0; round < 12 && Clock::now() < stop; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::unique_ptr<Child>> writers;
    for (int w = 0; w < 4; ++w) {
      Command command = kiv.command({"create", "task", "-d", "x"});
      command.env->push_back("KIV_PROJECT=demo");
      writers.push_back(std::make_unique<Child>(command));
    }
    Outcome deleted = run_as(kiv, "delete", {"project", "delete", "demo"});
    for (auto& writer : writers) writer->wait();
    EXPECT_EQ(deleted.status, 0) << deleted.err;
    EXPECT_FALSE(fs::exists(dir)) << "left behind: " << (fs::exists(dir / "changes") ? "changes/" : "the folder");
    Outcome init = run_as(kiv, "init", {"project", "init", "demo"});
    ASSERT_EQ(init.status, 0) << init.err;
  }
}

}  // namespace
}  // namespace kiv::testing
