// The sync report, the local project entries and the import of a peer's
// delta, against projects in a temporary data root.
#include "src/sync/report.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/doc/quib.h"
#include "src/db/db.h"
#include "src/sync/import.h"
#include "src/ulid.h"
#include "tests/support/files.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;

using testing::read_stream;

// Lists the stored change files in no particular order, so an index is meaningful only when there
// is a single one. A project without a changes folder gives an empty list.
std::vector<fs::path> deltas(const Project& project) {
  std::vector<fs::path> files;
  if (fs::exists(project.dir() / "changes")) {
    for (const auto& entry : fs::directory_iterator(project.dir() / "changes")) files.push_back(entry.path());
  }
  return files;
}

std::vector<std::uint8_t> read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The outcome's values are the bytes sent, the bytes received and whether anything was imported:
// {22, 0, false} gives "sent 22 bytes, received 0 bytes" and "peer had no new changes". The name
// a"b is escaped in JSON but printed as it is in text, and the JSON case with colour on expects no
// colour codes.
TEST(SyncReport, TextAndJsonForms) {
  struct Case {
    std::string name;
    SyncOutcome outcome;
    bool json;
    bool colour;
    std::string out, err;
  };
  const Case cases[] = {
      {"demo", {410, 0, false}, true, false,
       "{\"project\":\"demo\",\"received_bytes\":0,\"sent_bytes\":410,\"synced\":true}\n", ""},
      {"a\"b", {1, 2, true}, true, true, "{\"project\":\"a\\\"b\",\"received_bytes\":2,\"sent_bytes\":1,\"synced\":true}\n",
       ""},
      {"a\"b", {22, 0, false}, false, false, "",
       "synced: a\"b (sent 22 bytes, received 0 bytes)\ninfo: peer had no new changes\n"},
      {"demo", {0, 300, true}, false, true, "",
       "\x1b[32msynced:\x1b[0m demo (sent 0 bytes, received 300 bytes)\n\x1b[34minfo:\x1b[0m imported peer changes\n"},
  };
  for (const Case& c : cases) {
    // Separate files, so that output on the wrong stream is noticed: JSON belongs on out and text
    // on err, with the other left empty.
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    SyncConsole console{out, err, c.colour ? kColouredStyle : kPlainStyle, c.json};
    Project project;
    project.name = c.name;
    ASSERT_TRUE(report_sync_result(project, c.outcome, console));
    EXPECT_EQ(read_stream(out), c.out);
    EXPECT_EQ(read_stream(err), c.err);
    std::fclose(out);
    std::fclose(err);
  }
}

class SyncStorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kiv-sync-XXXXXX";
    root_ = mkdtemp(pattern);
  }
  void TearDown() override { fs::remove_all(root_); }

  Project create(std::string_view name) {
    auto project = create_project(root_, name);
    EXPECT_TRUE(project) << project.error().message();
    return std::move(*project);
  }
  // Loads the project from disk again, with a document separate from any already open.
  Project reopen(std::string_view name) {
    auto project = open_project(root_, name);
    EXPECT_TRUE(project) << project.error().message();
    return std::move(*project);
  }

  fs::path root_;
};

TEST_F(SyncStorageTest, EntriesListEveryProjectInByteOrder) {
  auto none = collect_project_entries(root_);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // Created out of order and with mixed case. In byte order 'A' (65) comes before 'a' (97), so
  // "Alpha" is expected ahead of "alpha".
  for (std::string_view name : {"beta", "alpha", "Alpha"}) create(name);
  // A folder without a snapshot is not a project: it must be left out of the list without making
  // it fail.
  fs::create_directories(root_ / "projects" / "no-snapshot");
  {
    // The block closes the writable project before the entries are collected. The task moves beta
    // beyond its initial state, so its entry must reflect stored changes too.
    Project beta = open_project_for_write(root_, "beta").value();
    ASSERT_TRUE(create_task(beta, new_ulid_text(), "t", "", "task", Priority::Medium, Effort::Medium, std::nullopt,
                            now_timestamp(), std::nullopt));
  }
  auto entries = collect_project_entries(root_);
  ASSERT_TRUE(entries) << entries.error().message();
  std::vector<std::string> names;
  for (const auto& entry : *entries) names.push_back(entry.project_name);
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "alpha", "beta"}));
  // beta sorts last, so back() is its entry, compared here with what a fresh open reads.
  Project beta = reopen("beta");
  EXPECT_EQ(entries->back().project_id, read_project_id(*beta.doc).value());
  EXPECT_EQ(entries->back().version_vector, beta.doc->oplog_vv());
  EXPECT_FALSE(entries->back().version_vector.empty());

  // One project that does not open fails the whole list.
  fs::resize_file(root_ / "projects" / "alpha" / "base.quib", 3);
  auto broken = collect_project_entries(root_);
  ASSERT_FALSE(broken);
}

TEST_F(SyncStorageTest, ImportPeerDelta) {
  Project mine = create("p");
  // The peer: a copy of the project that edits under its own peer id.
  Project peer = reopen("p");
  // With the same peer id, edits made in the two copies could not be told apart by their version
  // vectors.
  ASSERT_TRUE(peer.doc->set_peer_id(77));
  // Each vector marks where an export begins. The first blob holds just the "from peer" edit, and
  // the second, taken from first_vv, just "again", which builds on the first.
  auto base_vv = peer.doc->oplog_vv();
  ASSERT_TRUE(peer.doc->get_map("meta").insert("note", "from peer"));
  peer.doc->commit();
  auto first = *peer.doc->export_blob(quib::ExportMode::updates(base_vv));
  auto first_vv = peer.doc->oplog_vv();
  ASSERT_TRUE(peer.doc->get_map("meta").insert("note", "again"));
  peer.doc->commit();
  auto second_only = *peer.doc->export_blob(quib::ExportMode::updates(first_vv));
  mine.write_lock.reset();  // as the session holds it: opened for reading

  // Empty: nothing imported, nothing written.
  auto empty = import_peer_delta(mine, {});
  ASSERT_TRUE(empty);
  EXPECT_FALSE(*empty);
  EXPECT_TRUE(deltas(mine).empty());

  // A delta whose changes wait for a missing one is still stored.
  auto pending = import_peer_delta(mine, second_only);
  ASSERT_TRUE(pending) << pending.error().message();
  EXPECT_TRUE(*pending);
  ASSERT_EQ(deltas(mine).size(), 1u);
  // The file holds the peer's bytes exactly as they came.
  EXPECT_EQ(read_bytes(deltas(mine)[0]), second_only);
  EXPECT_FALSE(mine.writable()) << "the lock is released again";

  // New changes show at once and survive a reopen; a repeat is stored again.
  for (int round = 0; round < 2; ++round) {
    auto imported = import_peer_delta(mine, first);
    ASSERT_TRUE(imported) << imported.error().message();
    EXPECT_TRUE(*imported);
  }
  // One file from the waiting delta plus two from the rounds above.
  EXPECT_EQ(deltas(mine).size(), 3u);
  // Equal versions mean the waiting change took effect once the one it needed had arrived.
  EXPECT_EQ(mine.doc->oplog_vv(), peer.doc->oplog_vv());
  EXPECT_EQ(reopen("p").doc->oplog_vv(), peer.doc->oplog_vv());
}

}  // namespace
}  // namespace kiv
