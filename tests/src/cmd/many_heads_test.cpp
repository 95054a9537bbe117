// A project that received one write from each of a thousand devices at
// once, as syncing with many peers leaves it: the next write of any device
// merges all those heads into one change, and must go through.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/doc/handler.h"
#include "engine/doc/quib.h"
#include "src/db/ulid.h"
#include "tests/src/cmd/workspace.h"

namespace kiv::testing {
namespace {

namespace fs = std::filesystem;

using quib::MapHandler;

void set_device(const fs::path& root, const Ulid& id) { std::ofstream(root / "device_id") << id.to_string() << "\n"; }

std::string task_id(std::size_t i) { return fmt::format("01J{:023}", i + 1); }

// A project "demo" holding one task and `count` concurrent writes, each
// from a device of its own (a peer id as a device id gives it) that saw
// only that task and stamped it. The deltas are written here directly, as
// a device writes them, without the cost of a real write each.
class ManyHeadsProject {
 public:
  explicit ManyHeadsProject(std::size_t count) { build(count); }

  // A scratch HOME holding the base and the first n concurrent deltas, with
  // a device that made none of them.
  std::unique_ptr<Workspace> home_with(std::size_t n) const {
    auto home = std::make_unique<Workspace>();
    const fs::path changes = home->root() / "projects/demo";
    fs::remove_all(changes);
    fs::copy(ws_.root() / "projects/demo", changes, fs::copy_options::recursive);
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(deltas_)) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    for (std::size_t i = 0; i < n; ++i) fs::copy_file(files[i], changes / "changes" / files[i].filename());
    fs::remove(changes / "device_counter");
    set_device(home->root(), Ulid(0x01A0000000000000ull, 0x77));
    return home;
  }

 private:
  void build(std::size_t count) {
    ws_.write({task_record(task_id(0), "Base task", "low", "open", "low", "2024-01-01T00:00:00Z")});
    auto opened = open_project(ws_.root(), "demo");
    ASSERT_TRUE(opened) << opened.error().message();
    const std::vector<std::uint8_t> base = opened->doc->export_blob(quib::ExportMode::snapshot()).value();
    const quib::VersionVector base_vv = opened->doc->oplog_vv();
    deltas_ = fs::path(ws_.home()) / "heads";
    fs::create_directories(deltas_);
    for (std::size_t i = 1; i <= count; ++i) {
      const Ulid device(0x0190000000000000ull + i, 0x1000 + i);
      auto doc = quib::QuibDoc::from_snapshot(base);
      ASSERT_TRUE(doc);
      doc->start_auto_commit();
      ASSERT_TRUE(doc->set_peer_id(device.low()));
      auto task = doc->get_map("tasks").get(task_id(0));
      ASSERT_TRUE(task && task->as_map());
      MapHandler stamped = *task->as_map();
      ASSERT_TRUE(stamped.insert("updated_at", fmt::format("2024-01-02T00:{:02}:{:02}Z", i / 60 % 60, i % 60)));
      const std::vector<std::uint8_t> delta = doc->export_blob(quib::ExportMode::updates(base_vv)).value();
      std::ofstream(deltas_ / (Ulid::generate().to_string() + ".quib"), std::ios::binary)
          .write(reinterpret_cast<const char*>(delta.data()), static_cast<std::streamsize>(delta.size()));
    }
  }

  Workspace ws_;
  fs::path deltas_;
};

// Writes from 1,022 heads (where the deps leave room for a few bytes of
// op) to 1,026, each as the first write after the sync: each exits 0, what
// it wrote is listed, and the next write goes on from it.
TEST(ManyHeads, EveryWriteOverAThousandConcurrentHeadsGoesThrough) {
  const ManyHeadsProject project(1026);
  const std::string base = task_id(0);
  struct Write {
    std::vector<std::string> args;
    std::string shows;  // in `kiv show` of the base task; for create, in `kiv list`
  };
  const std::vector<Write> writes = {
      {{"create", "Merged all", "-d", "after the sync", "-l", "ui,api"}, "Merged all"},
      {{"done", base}, "[closed]"},
      {{"update", base, "-t", "Base renamed", "-d", "a longer description"}, "a longer description"},
      {{"log", base, "merged with every peer"}, "merged with every peer"},
      {{"label", "add", base, "urgent"}, "urgent"},
      {{"rm", "-f", base}, ""},
  };
  for (std::size_t n = 1022; n <= 1026; ++n) {
    for (const Write& w : writes) {
      // Every kind at the count whose deps fill the estimate exactly; a
      // create, the largest write, at every count.
      if (n != 1024 && w.args[0] != "create") continue;
      SCOPED_TRACE(fmt::format("{} over {} heads", fmt::join(w.args, " "), n));
      auto home = project.home_with(n);
      Outcome run = home->run(w.args);
      ASSERT_EQ(run.status, 0) << run.err;
      EXPECT_EQ(run.err, "");
      if (w.args[0] == "create") {
        Outcome list = home->run({"list"});
        ASSERT_EQ(list.status, 0) << list.err;
        EXPECT_NE(list.out.find(w.shows), std::string::npos) << list.out;
      } else if (w.args[0] == "rm") {
        Outcome list = home->run({"list", "--json"});
        ASSERT_EQ(list.status, 0) << list.err;
        EXPECT_EQ(list.out.find("Base task"), std::string::npos) << list.out;
      } else {
        Outcome shown = home->run({"show", base});
        ASSERT_EQ(shown.status, 0) << shown.err;
        EXPECT_NE(shown.out.find(w.shows), std::string::npos) << shown.out;
      }
      Outcome next = home->run({"create", "Next"});
      EXPECT_EQ(next.status, 0) << next.err;
    }
  }
}

}  // namespace
}  // namespace kiv::testing
