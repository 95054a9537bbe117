// The seeds of the whole-document fuzz targets are real projects that kiv
// writes. With KIV_WRITE_FUZZ_SEEDS set, WriteSeeds makes them afresh
// (scripts/fuzz.sh seeds runs it): fuzz/base/project.quib and the
// doc_snapshot, doc_updates and project_open seeds. Always, the committed
// seeds are checked to be inputs the engine takes whole, so that a change of
// the formats cannot leave the fuzzers starting from bytes rejected at once.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/quib.h"
#include "fuzz/support/doc_fuzz.h"
#include "src/db/edits.h"
#include "src/db/paths.h"
#include "src/db/project.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

const fs::path kFuzzDir = fs::path(KIV_SOURCE_DIR) / "fuzz";
constexpr std::string_view kStamp = "2026-01-02T03:04:05Z";
constexpr std::string_view kTaskA = "01J1AAAAAAAAAAAAAAAAAAAAAA";
constexpr std::string_view kTaskB = "01J1BBBBBBBBBBBBBBBBBBBBBB";
constexpr std::string_view kTaskC = "01J1CCCCCCCCCCCCCCCCCCCCCC";

Bytes slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void spill(const fs::path& path, const Bytes& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
}

// A command's result as a test assertion that shows the error.
template <class T>
::testing::AssertionResult ok(const T& result) {
  if (result) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << result.error().message();
}

// A scratch data root, removed at the end.
class SeedsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("kiv-seeds-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "projects");
  }
  void TearDown() override { fs::remove_all(root_); }

  Project open(std::string_view name) {
    auto project = open_project_for_write(root_, name);
    EXPECT_TRUE(project) << (project ? "" : project.error().message());
    return std::move(*project);
  }
  Bytes base(std::string_view name) { return slurp(project_dir(root_, name) / "base.quib"); }
  std::vector<Bytes> deltas(std::string_view name) {
    auto paths = list_delta_files(project_dir(root_, name));
    EXPECT_TRUE(paths);
    sort_delta_files(*paths);
    std::vector<Bytes> out;
    for (const auto& path : *paths) out.push_back(slurp(path));
    return out;
  }

  fs::path root_;
};

// Two tasks with every field the app writes: labels, a blocker, a log
// entry, a parent, a closed one.
void add_tasks(Project& project) {
  ASSERT_TRUE(ok(create_task(project, kTaskA, "write the parser", "with tests", "task", Priority::High, Effort::Low,
                          std::nullopt, kStamp, std::string("core, parser"))));
  ASSERT_TRUE(ok(create_task(project, kTaskB, "ship it", "", "epic", Priority::Low, Effort::High,
                          std::string(kTaskA), kStamp, std::nullopt)));
  ASSERT_TRUE(ok(add_blocker(project, kTaskB, kTaskA, kStamp)));
  ASSERT_TRUE(ok(append_log(project, kTaskA, "01J1MMMMMMMMMMMMMMMMMMMMMM", kStamp, "started")));
  ASSERT_TRUE(ok(close_task(project, kTaskA, kStamp)));
}

// One child of every container kind, under a map of a task: the app makes
// only maps, so the others come through the engine (they stay empty, as
// their edits are not built yet).
void add_every_kind(Project& project, std::string_view task) {
  ASSERT_TRUE(ok(persist_edit(project, [&](quib::MapHandler& tasks) -> Result<> {
    auto holder = tasks.get_or_create_container(task, quib::MapHandler::new_detached());
    if (!holder) return fail("no task map");
    auto extra = holder->get_or_create_container("attachments", quib::MapHandler::new_detached());
    if (!extra) return fail("no child map");
    (void)extra->insert("note", "a plain value next to the children");
    bool ok = project.doc->with_txn([&](quib::Transaction* txn) {
      if (!txn) return false;
      const std::pair<const char*, quib::Handler> children[] = {
          {"text", quib::TextHandler::new_detached()},
          {"list", quib::ListHandler::new_detached()},
          {"movable", quib::MovableListHandler::new_detached()},
          {"tree", quib::TreeHandler::new_detached()},
          {"map", quib::MapHandler::new_detached()},
      };
      for (const auto& [key, child] : children) {
        if (!extra->insert_container_with_txn(*txn, key, child)) return false;
      }
      return true;
    });
    if (!ok) return fail("no child containers");
    return {};
  })));
}

TEST_F(SeedsTest, WriteSeeds) {
  if (!std::getenv("KIV_WRITE_FUZZ_SEEDS")) GTEST_SKIP() << "set KIV_WRITE_FUZZ_SEEDS to write the seeds";
  for (const char* dir : {"corpus/doc_snapshot", "corpus/doc_updates", "corpus/project_open"}) {
    fs::remove_all(kFuzzDir / dir);
    fs::create_directories(kFuzzDir / dir);
  }

  // A fresh project, and one with tasks and every kind of child, as files
  // and folded by tidy.
  ASSERT_TRUE(ok(create_project(root_, "fresh")));
  ASSERT_TRUE(ok(create_project(root_, "full")));
  {
    Project full = open("full");
    add_tasks(full);
    add_every_kind(full, kTaskB);
  }
  spill(kFuzzDir / "corpus/doc_snapshot/fresh", fuzz::join_blobs({base("fresh")}));
  std::vector<Bytes> files{base("full")};
  for (Bytes& delta : deltas("full")) files.push_back(std::move(delta));
  spill(kFuzzDir / "corpus/project_open/full_with_deltas", fuzz::join_blobs(files));
  {
    Project full = open("full");
    ASSERT_TRUE(ok(compact_deltas(full)));
  }
  spill(kFuzzDir / "corpus/doc_snapshot/full", fuzz::join_blobs({base("full")}));
  spill(kFuzzDir / "corpus/project_open/full_tidied", fuzz::join_blobs({base("full")}));

  // The base of doc_updates, and deltas kiv writes on top of it.
  ASSERT_TRUE(ok(create_project(root_, "base")));
  {
    Project project = open("base");
    add_tasks(project);
    ASSERT_TRUE(ok(compact_deltas(project)));
  }
  spill(kFuzzDir / "base/project.quib", base("base"));
  {
    Project project = open("base");
    ASSERT_TRUE(ok(create_task(project, kTaskC, "review", "", "task", Priority::Medium, Effort::Medium,
                            std::string(kTaskB), kStamp, std::string("review"))));
    ASSERT_TRUE(ok(update_task(project, kTaskB, TaskStatus::InProgress, Priority::Medium, std::nullopt,
                            std::string("ship it soon"), std::nullopt, kStamp)));
    ASSERT_TRUE(ok(remove_label(project, kTaskA, "core", kStamp)));
    ASSERT_TRUE(ok(reopen_task(project, kTaskA, kStamp)));
    ASSERT_TRUE(ok(delete_task(project, {std::string(kTaskC)}, kStamp)));
    add_every_kind(project, kTaskA);
  }
  std::vector<Bytes> edits = deltas("base");
  for (std::size_t i = 0; i < edits.size(); ++i) {
    spill(kFuzzDir / "corpus/doc_updates" / ("edit" + std::to_string(i)), fuzz::join_blobs({edits[i]}));
  }
  spill(kFuzzDir / "corpus/doc_updates/all_edits", fuzz::join_blobs(edits));
  std::vector<Bytes> with_base{base("base")};
  with_base.insert(with_base.end(), edits.begin(), edits.end());
  spill(kFuzzDir / "corpus/project_open/base_with_edits", fuzz::join_blobs(with_base));
}

TEST_F(SeedsTest, CommittedSeedsAreWholeProjects) {
  const Bytes base_bytes = slurp(kFuzzDir / "base/project.quib");
  ASSERT_FALSE(base_bytes.empty());

  for (const char* name : {"fresh", "full"}) {
    Bytes input = slurp(kFuzzDir / "corpus/doc_snapshot" / name);
    auto blobs = fuzz::read_blobs(input.data(), input.size(), 1);
    ASSERT_EQ(blobs.size(), 1u) << name;
    auto doc = quib::QuibDoc::from_snapshot(blobs[0]);
    ASSERT_TRUE(ok(doc)) << name;
  }

  for (const char* name : {"edit0", "all_edits"}) {
    Bytes input = slurp(kFuzzDir / "corpus/doc_updates" / name);
    auto doc = quib::QuibDoc::from_snapshot(base_bytes);
    ASSERT_TRUE(doc);
    for (const Bytes& blob : fuzz::read_blobs(input.data(), input.size(), 64)) {
      auto status = doc->import(blob);
      ASSERT_TRUE(ok(status)) << name;
      EXPECT_FALSE(status->pending) << name << ": the seed does not follow the base";
    }
  }

  for (const char* name : {"full_with_deltas", "base_with_edits"}) {
    Bytes input = slurp(kFuzzDir / "corpus/project_open" / name);
    auto blobs = fuzz::read_blobs(input.data(), input.size(), 64);
    const fs::path dir = project_dir(root_, "p");
    spill(dir / "base.quib", blobs[0]);
    for (std::size_t i = 1; i < blobs.size(); ++i) {
      spill(dir / "changes" / ("01J00000000000000000000" + std::to_string(100 + i) + ".quib"), blobs[i]);
    }
    auto project = open_project(root_, "p");
    ASSERT_TRUE(project) << name;
    for (const LoadedDelta& delta : project->deltas) {
      EXPECT_TRUE(delta.imported && delta.pending.empty()) << name << ": " << delta.path;
    }
    fs::remove_all(dir);
  }
}

}  // namespace
}  // namespace kiv
