// Every file call a command makes failing in turn, midway through the
// command: each run ends with an error or with success, the project still
// opens and takes the next write, and nothing committed before is lost or
// written twice.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "src/cmd/context.h"
#include "src/cmd/create.h"
#include "src/cmd/done.h"
#include "src/cmd/import.h"
#include "src/cmd/log.h"
#include "src/cmd/task_args.h"
#include "src/cmd/tidy.h"
#include "src/db/edits.h"
#include "src/db/file_ops.h"
#include "src/db/project.h"
#include "src/db/tasks.h"
#include "tests/src/db/db_fixture.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;

std::atomic<int> calls{0};
std::atomic<int> fail_at{0};
std::atomic<FileCall> failed_call{FileCall::kOpen};

int fail_nth(FileCall call, const char*) {
  if (++calls != fail_at.load()) return 0;
  failed_call = call;
  return EIO;
}

constexpr const char* kA = "01HZX00000000000000000000A";
constexpr const char* kB = "01HZX00000000000000000000B";
constexpr const char* kLogA = "01HZX0000000000000000000G1";
constexpr const char* kT0 = "2024-05-01T09:30:00Z";

// What the project holds, by task id: the fields, labels and log messages
// (in the order of their ids, which are fresh for each run).
using State = std::map<std::string, std::string>;

State state_of(const Project& project) {
  auto tasks = load_tasks(project, true);
  EXPECT_TRUE(tasks) << chain(tasks.error());
  State state;
  if (!tasks) return state;
  for (const Task& task : *tasks) {
    std::string logs;
    for (const LogEntry& log : task.logs) logs += log.message + ";";
    state[task.id] = fmt::format("{}|{}|{}|{}|{}", task.title, status_word(task.status), priority_word(task.priority),
                                 fmt::join(task.labels, ","), logs);
  }
  return state;
}

// The titles of `state` with how often each appears.
std::map<std::string, int> titles(const State& state) {
  std::map<std::string, int> out;
  for (const auto& [id, fields] : state) ++out[fields.substr(0, fields.find('|'))];
  return out;
}

class FaultSweep : public DbTest {
 protected:
  // A project `name` with tasks A (with a label and a log entry) and B,
  // each edit a delta file of its own.
  void make_project(const std::string& name) {
    auto project = create_project(root(), name);
    ASSERT_TRUE(project) << chain(project.error());
    ASSERT_TRUE(create_task(*project, kA, "A", "", "task", Priority::High, Effort::Low, std::nullopt, kT0,
                            std::string("x")));
    ASSERT_TRUE(create_task(*project, kB, "B", "", "task", Priority::Low, Effort::Low, std::nullopt, kT0,
                            std::nullopt));
    ASSERT_TRUE(append_log(*project, kA, kLogA, kT0, "first"));
  }

  CommandContext context(const std::string& name) {
    CommandContext ctx;
    ctx.dir = home();
    ctx.project = name;
    ctx.out = out_;
    return ctx;
  }

  Result<Project> open(const std::string& name) { return open_project(root(), name); }

  void SetUp() override { out_ = std::tmpfile(); }
  void TearDown() override {
    test_hooks::file_call_hook = nullptr;
    std::fclose(out_);
  }

  std::FILE* out_ = nullptr;
};

struct Command {
  const char* name;
  std::function<Result<>(const CommandContext&)> run;
};

TEST_F(FaultSweep, EveryFailedFileCallOfAWriteLeavesTheProjectWhole) {
  const fs::path import_file = home() / "import.jsonl";
  spit(import_file,
       "{\"id\":\"01HZX00000000000000000000A\",\"title\":\"A2\",\"description\":\"\",\"type\":\"task\","
       "\"priority\":\"high\",\"status\":\"open\",\"effort\":\"low\",\"created_at\":\"" +
           std::string(kT0) + "\",\"updated_at\":\"" + kT0 +
           "\",\"labels\":[\"y\"],\"blockers\":[],\"logs\":[]}\n"
           "{\"id\":\"01HZX00000000000000000000C\",\"title\":\"C\",\"description\":\"\",\"type\":\"task\","
           "\"priority\":\"low\",\"status\":\"open\",\"effort\":\"low\",\"created_at\":\"" +
           kT0 + "\",\"updated_at\":\"" + kT0 + "\",\"labels\":[],\"blockers\":[],\"logs\":[]}\n");
  const std::vector<std::string> both = {"kiv-000000A", "kiv-000000B"};
  const std::vector<Command> commands = {
      {"create",
       [](const CommandContext& ctx) {
         CreateArgs args;
         args.title = "New";
         args.task_type = "task";
         return run_create(ctx, args);
       }},
      {"done", [&](const CommandContext& ctx) { return run_done(ctx, both); }},
      {"log", [](const CommandContext& ctx) { return run_log(ctx, "kiv-000000A", "second"); }},
      {"import", [&](const CommandContext& ctx) { return run_import(ctx, import_file.string()); }},
      {"tidy", [](const CommandContext& ctx) { return run_tidy(ctx); }},
  };

  int project_count = 0;
  for (const Command& command : commands) {
    // What the command makes of the project when no call fails.
    const std::string clean_name = fmt::format("p{}", project_count++);
    make_project(clean_name);
    ASSERT_TRUE(command.run(context(clean_name))) << command.name;
    State clean;
    {
      auto opened = open(clean_name);
      ASSERT_TRUE(opened) << chain(opened.error());
      clean = state_of(*opened);
    }
    std::map<std::string, int> clean_titles = titles(clean);

    int failures = 0;
    for (int n = 1;; ++n) {
      const std::string name = fmt::format("p{}", project_count++);
      make_project(name);
      State before;
      {
        auto opened = open(name);
        ASSERT_TRUE(opened) << chain(opened.error());
        before = state_of(*opened);
      }

      calls = 0;
      fail_at = n;
      test_hooks::file_call_hook = fail_nth;
      Result<> ran = command.run(context(name));
      test_hooks::file_call_hook = nullptr;
      const bool reached = calls.load() >= n;
      const std::string trace = fmt::format("{}: call {} (kind {}) {}", command.name, n,
                                            static_cast<int>(failed_call.load()), ran ? "succeeded" : chain(ran.error()));
      if (reached && !ran) ++failures;

      // The project opens; every task it held is there, as it was or as the
      // command makes it; a task is new only as the command makes it, and
      // only once; success means all of the command's effect.
      {
        auto after = open(name);
        ASSERT_TRUE(after) << trace << "\n" << chain(after.error());
        const State state = state_of(*after);
        for (const auto& [id, fields] : before) {
          ASSERT_TRUE(state.contains(id)) << trace << ": lost " << id;
          const std::string& now = state.at(id);
          EXPECT_TRUE(now == fields || now == clean.at(id)) << trace << ": " << id << " reads " << now;
          if (ran) EXPECT_EQ(now, clean.at(id)) << trace;
        }
        for (const auto& [title, count] : titles(state)) {
          EXPECT_EQ(count, 1) << trace << ": " << title;
          EXPECT_TRUE(clean_titles.contains(title) || titles(before).contains(title)) << trace << ": " << title;
        }
        if (ran) EXPECT_EQ(titles(state), clean_titles) << trace;
      }

      // And it takes the next write, which the next opening sees.
      CreateArgs next;
      next.title = "Next";
      next.task_type = "task";
      ASSERT_TRUE(run_create(context(name), next)) << trace;
      {
        auto last = open(name);
        ASSERT_TRUE(last) << trace;
        EXPECT_EQ(titles(state_of(*last))["Next"], 1) << trace;
      }
      if (!reached) {
        RecordProperty(fmt::format("{}_file_calls", command.name), n - 1);
        break;
      }
    }
    // Failing a command's file calls fails it: the sweep reached them.
    EXPECT_GT(failures, 0) << command.name;
  }
}

// A write whose delta is in place but whose folder could not be synced is
// not called done: the command fails, naming the folder, and the edit is
// there for the next command, once.
TEST_F(FaultSweep, AFailedFolderSyncFailsTheCommand) {
  make_project("p");
  calls = 0;
  test_hooks::file_call_hook = [](FileCall call, const char*) { return call == FileCall::kDirFsync ? EIO : 0; };
  CreateArgs args;
  args.title = "New";
  args.task_type = "task";
  Result<> ran = run_create(context("p"), args);
  test_hooks::file_call_hook = nullptr;
  ASSERT_FALSE(ran);
  EXPECT_EQ(chain(ran.error()),
            "failed fsync on dir '" + (root() / "projects" / "p" / "changes").string() + "'\nInput/output error");
  auto project = open("p");
  ASSERT_TRUE(project);
  EXPECT_EQ(titles(state_of(*project))["New"], 1);
}

}  // namespace
}  // namespace kiv
