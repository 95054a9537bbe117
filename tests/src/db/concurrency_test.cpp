// Several processes on one project, and compaction interrupted at each step.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "engine/doc/quib.h"
#include "src/db/edits.h"
#include "src/db/paths.h"
#include "src/db/project.h"
#include "src/db/tasks.h"
#include "src/ulid.h"
#include "tests/src/db/db_fixture.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using ConcurrencyTest = DbTest;

constexpr const char* kT0 = "2024-05-01T09:30:00Z";

// Each call makes a new id and writes one delta file, so the tests can tell tasks apart by title
// and count files.
Result<fs::path> add_task(Project& project, const std::string& title) {
  return create_task(project, new_ulid_text(), title, "", "task", Priority::Medium, Effort::Medium, std::nullopt, kT0,
                     std::nullopt);
}

// Sorted by title so that comparisons do not depend on the order in which tasks are loaded.
std::vector<std::string> sorted_titles(const Project& project) {
  std::vector<std::string> out;
  auto tasks = load_tasks(project, true);
  EXPECT_TRUE(tasks) << chain(tasks.error());
  for (const Task& task : tasks.value()) out.push_back(task.title);
  std::sort(out.begin(), out.end());
  return out;
}

// Opens the project afresh, so the result comes from the files and not from a document some test
// still holds in memory.
std::vector<std::string> titles_on_disk(const fs::path& root) {
  auto project = open_project(root, "p");
  EXPECT_TRUE(project) << chain(project.error());
  return project ? sorted_titles(*project) : std::vector<std::string>{};
}

// Runs `body` in a child process and gives its exit status.
int in_child(const std::function<int()>& body) {
  // The child gets a copy of the running fixture, whose destructor would delete the temporary HOME
  // the parent still uses. _exit skips destructors and exit handlers, so that never happens.
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal gives -1, which no exit status can equal.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(ConcurrencyTest, EightWritersAtOnceAllSurvive) {
  ASSERT_TRUE(create_project(root(), "p"));
  // The pipe is a starting gate. Nothing is written to it, so each child blocks in read until the
  // last write end is closed. A child therefore closes its own inherited copy of gate[1] first;
  // otherwise read would never reach end of file.
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < 8; ++i) {
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(gate[1]);
      char byte;
      (void)::read(gate[0], &byte, 1);  // returns when the parent closes the gate
      // The project is opened only after the gate, so that the writers overlap in opening as well
      // as in writing. The exit codes 2, 3 and 4 tell which step failed.
      auto project = open_project_for_write(root(), "p");
      if (!project) ::_exit(2);
      if (!add_task(*project, "writer " + std::to_string(i))) ::_exit(3);
      // The first task loaded may belong to another writer. There is at least one, since this
      // child has just added its own.
      if (!append_log(*project, (*load_tasks(*project, true)).front().id, new_ulid_text(), kT0, "x")) ::_exit(4);
      ::_exit(0);
    }
    children.push_back(pid);
  }
  ::close(gate[0]);
  ::close(gate[1]);
  for (pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  std::vector<std::string> expected;
  // The numbers have one digit, so this order is already the sorted one.
  for (int i = 0; i < 8; ++i) expected.push_back("writer " + std::to_string(i));
  EXPECT_EQ(titles_on_disk(root()), expected);
  auto project = open_project(root(), "p");
  std::size_t logs = 0;
  auto tasks = load_tasks(*project, true);
  ASSERT_TRUE(tasks);
  for (const Task& task : *tasks) logs += task.logs.size();
  EXPECT_EQ(logs, 8u);
  // Eight writers with one task and one log each make 16 files; a smaller number would mean that
  // one writer replaced another's file.
  EXPECT_EQ(entries(project->dir() / "changes").size(), 16u);
}

// Starts each test with three delta files, one for each of the tasks "a", "b" and "c", and an
// otherwise new project. The handle used to write them is gone when SetUp returns, so a test opens
// its own.
class CompactionTest : public DbTest {
 protected:
  void SetUp() override {
    auto project = create_project(root(), "p");
    ASSERT_TRUE(project);
    for (const char* title : {"a", "b", "c"}) ASSERT_TRUE(add_task(*project, title));
    dir_ = project->dir();
  }

  Project open_for_write() {
    auto project = open_project_for_write(root(), "p");
    EXPECT_TRUE(project) << chain(project.error());
    return std::move(*project);
  }

  // Directories that a compaction sets up beside "changes" while it runs. "changes" itself does
  // not match the prefix, and a finished compaction must leave none.
  std::vector<std::string> compacting_dirs() {
    std::vector<std::string> out;
    for (const std::string& name : entries(dir_)) {
      if (name.starts_with("changes.compacting")) out.push_back(name);
    }
    return out;
  }

  const std::vector<std::string> abc_ = {"a", "b", "c"};
  fs::path dir_;
};

TEST_F(CompactionTest, FoldsDeltasIntoTheBase) {
  Project project = open_for_write();
  // The result is the number of delta files removed: three here, then one for "d", then none.
  auto removed = compact_deltas(project);
  ASSERT_TRUE(removed) << chain(removed.error());
  EXPECT_EQ(*removed, 3u);
  EXPECT_TRUE(entries(dir_ / "changes").empty());
  EXPECT_TRUE(compacting_dirs().empty());
  EXPECT_EQ(sorted_titles(project), abc_);
  // The project stays usable, and the next tidy finds nothing.
  ASSERT_TRUE(add_task(project, "d"));
  EXPECT_EQ(*compact_deltas(project), 1u);
  EXPECT_EQ(*compact_deltas(project), 0u);
  project = {};
  EXPECT_EQ(titles_on_disk(root()), (std::vector<std::string>{"a", "b", "c", "d"}));
}

TEST_F(CompactionTest, KeepsACorruptDeltaAndLosesNothing) {
  // The name is that of a real delta, so the file is picked up as one and fails only when its
  // content is read.
  fs::path corrupt = dir_ / "changes" / (new_ulid_text() + ".quib");
  spit(corrupt, "garbage");
  Project project = open_for_write();
  ::testing::internal::CaptureStderr();
  // Capturing starts after the project is opened, so the warning checked below comes from the
  // compaction itself.
  auto removed = compact_deltas(project);
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, 3u);
  // The corrupt file must be back in "changes" under its old name, with its bytes untouched.
  EXPECT_EQ(entries(dir_ / "changes"), std::vector<std::string>{corrupt.filename().string()});
  EXPECT_EQ(slurp(corrupt), "garbage");
  EXPECT_NE(err.find("warning: keeping delta '"), std::string::npos) << err;
  EXPECT_TRUE(compacting_dirs().empty());
  project = {};
  EXPECT_EQ(titles_on_disk(root()), abc_);
}

TEST_F(CompactionTest, KeepsADeltaWhoseChangesStillWait) {
  // Two edits of one task: the second depends on the first. With the first
  // file away, the second's change waits inside the engine.
  fs::path aside = home() / "aside";
  fs::create_directories(aside);
  {
    Project project = open_for_write();
    // Folds the three deltas into the base by hand: the files go, and a snapshot of the open
    // document takes their place. After this "changes" holds only the two label edits made below.
    auto deltas = list_delta_files(dir_);
    ASSERT_TRUE(deltas);
    for (const fs::path& path : *deltas) fs::remove(path);
    auto snapshot = project.doc->export_blob(quib::ExportMode::snapshot());
    ASSERT_TRUE(atomic_write(dir_ / "base.quib", *snapshot));
    std::string id = load_tasks(project, true)->front().id;
    fs::path first = *add_label(project, id, "first", kT0);
    fs::path second = *add_label(project, id, "second", kT0);
    fs::rename(first, aside / first.filename());
    (void)second;
  }
  Project project = open_for_write();
  ::testing::internal::CaptureStderr();
  auto removed = compact_deltas(project);
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(removed) << chain(removed.error());
  // The delta is readable but its change cannot be applied yet, so the base would not contain it.
  // Removing the file would lose the label for good.
  EXPECT_EQ(*removed, 0u);
  EXPECT_EQ(entries(dir_ / "changes").size(), 1u);
  EXPECT_NE(err.find("its changes wait for missing dependencies"), std::string::npos) << err;
  project = {};

  // With the first file back, the waiting change can be applied, both labels appear, and both
  // files can be folded.
  for (const std::string& name : entries(aside)) fs::rename(aside / name, dir_ / "changes" / name);
  Project restored = open_for_write();
  auto labels = load_tasks(restored, true)->front().labels;
  EXPECT_EQ(labels, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(*compact_deltas(restored), 2u);
  restored = {};
  auto reopened = open_project(root(), "p");
  EXPECT_EQ(load_tasks(*reopened, true)->front().labels, (std::vector<std::string>{"first", "second"}));
}

TEST_F(CompactionTest, InterruptedAtAnyStepLosesNothing) {
  // Static, so that the hook below can use it without a capture; the child inherits the value by
  // fork.
  static int stop_at = 0;
  // The rounds share one project, so each child starts from whatever the interrupted compactions
  // before it left on disk.
  for (int step = 1; step <= 5; ++step) {
    stop_at = step;
    int status = in_child([&] {
      // The hook is set in the child only. Leaving with _exit in the middle of a compaction acts
      // like a killed process: no destructor or cleanup code runs.
      test_hooks::compaction_step_hook = [](int reached) {
        if (reached == stop_at) ::_exit(42);
      };
      auto project = open_project_for_write(root(), "p");
      if (!project) return 1;
      if (!add_task(*project, "step " + std::to_string(stop_at))) return 2;
      (void)compact_deltas(*project);
      // Reached only if the compaction ends without passing the wanted step, which the check for
      // 42 then reports.
      return 3;
    });
    ASSERT_EQ(status, 42) << step;
    // Each child adds a task before it compacts, and that task must survive too. After step 2 the
    // titles are a, b, c, step 1 and step 2.
    std::vector<std::string> expected = abc_;
    for (int s = 1; s <= step; ++s) expected.push_back("step " + std::to_string(s));
    EXPECT_EQ(titles_on_disk(root()), expected) << step;
  }
  // One undisturbed compaction must also clear up what the five interrupted ones left behind.
  Project project = open_for_write();
  ASSERT_TRUE(compact_deltas(project));
  EXPECT_TRUE(compacting_dirs().empty());
  EXPECT_TRUE(entries(dir_ / "changes").empty());
  project = {};
  // Three tasks from SetUp and one from each of the five rounds.
  EXPECT_EQ(titles_on_disk(root()).size(), 8u);
}

}  // namespace
}  // namespace kiv
