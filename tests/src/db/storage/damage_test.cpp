// A project whose files are damaged, missing or left behind, as a user runs
// kiv on it: nothing committed may be lost, and nothing may be reported as
// fine while part of the history cannot be seen.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <unordered_map>
#include <sstream>
#include <string>
#include <vector>

#include "engine/doc/quib.h"
#include "engine/kv_store/mem_store.h"
#include "engine/kv_store/sstable.h"
#include "tests/engine/blob/hostile_inputs.h"
#include "tests/src/cmd/workspace.h"

namespace kiv::testing {
namespace {

namespace fs = std::filesystem;

fs::path changes_dir(const Workspace& kiv) { return kiv.root() / "projects/demo/changes"; }

std::vector<fs::path> sorted_deltas(const Workspace& kiv) {
  std::vector<fs::path> out;
  for (const auto& entry : fs::directory_iterator(changes_dir(kiv))) out.push_back(entry.path());
  std::sort(out.begin(), out.end());
  return out;
}

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

void spill(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Title -> (labels, log messages) of every exported task.
using Contents = std::map<std::string, std::pair<std::vector<std::string>, std::vector<std::string>>>;

Contents exported(Workspace& kiv) {
  Outcome out = kiv.run({"export"});
  EXPECT_EQ(out.status, 0) << out.err;
  Contents contents;
  std::istringstream lines(out.out);
  for (std::string line; std::getline(lines, line);) {
    auto task = nlohmann::json::parse(line);
    std::vector<std::string> messages;
    for (const auto& log : task["logs"]) messages.push_back(log["message"]);
    contents[task["title"]] = {task["labels"].get<std::vector<std::string>>(), messages};
  }
  return contents;
}

// Creates a task with one label and one log entry: two delta files.
void create_with_log(Workspace& kiv, const std::string& title) {
  Outcome created = kiv.run({"create", title, "-l", "label-" + title});
  ASSERT_EQ(created.status, 0) << created.err;
  // "created kiv-XXXXXXX: title"
  std::string ref = created.out.substr(8, 11);
  ASSERT_EQ(kiv.run({"log", ref, "log of " + title}).status, 0);
}

// A command that reads a few tasks does not check the whole base: a task
// entry whose kind is damaged fails every command that reads its part of
// the base, and never counts as a task that is not there, while a command
// that reads only other parts goes on. doctor, tidy and export check the
// whole base and fail at once; nothing is written over it.
TEST(DamagedBase, ATaskEntryFailsTheCommandsThatReadIt) {
  Workspace kiv;
  std::vector<ImportTask> records;
  for (int i = 1; i <= 120; ++i) {
    records.push_back(task_record(fmt::format("01J{:023}", i), fmt::format("task number {} of a project", i), "low",
                                  "open", "low", "2024-01-01T00:00:00Z"));
  }
  kiv.write(records);
  ASSERT_EQ(kiv.run({"tidy"}).status, 0);
  const fs::path base = kiv.root() / "projects/demo/base.quib";
  const std::string sound = slurp(base);

  // Each task's map by the task's id.
  std::unordered_map<quib::ContainerID, std::string> task_of;
  {
    auto doc = quib::QuibDoc::from_snapshot(quib::hostile::Bytes(sound.begin(), sound.end()));
    ASSERT_TRUE(doc) << doc.error().message();
    auto visited = doc->visit_map(quib::ContainerID::new_root("tasks", quib::ContainerType::Map),
                                  [&](std::string_view key, const quib::ValueView& value) {
                                    if (value.container) task_of[*value.container] = std::string(key);
                                  });
    ASSERT_TRUE(visited && *visited);
  }
  // The first task map in key order stays sound; the last one in a block
  // that neither the roots nor the first task share is damaged.
  std::string kept, damaged;
  std::optional<std::size_t> damaged_block;
  std::vector<std::optional<std::size_t>> other_blocks;
  const quib::hostile::Bytes edited =
      quib::hostile::with_state(quib::hostile::Bytes(sound.begin(), sound.end()), [&](quib::MemKvStore& kv) {
        std::vector<quib::hostile::Bytes> keys;
        auto it = kv.scan(quib::Bound::unbounded(), quib::Bound::unbounded());
        while (auto e = it->next()) {
          auto id = quib::ContainerID::from_bytes(e->key.view());
          if (id && task_of.contains(*id)) keys.push_back(e->key.to_vector());
        }
        ASSERT_GE(keys.size(), 2u);
        kept = task_of[*quib::ContainerID::from_bytes(keys.front())];
        other_blocks = {kv.image_block_of(keys.front()),
                        kv.image_block_of(quib::ContainerID::new_root("tasks", quib::ContainerType::Map).to_bytes()),
                        kv.image_block_of(quib::ContainerID::new_root("meta", quib::ContainerType::Map).to_bytes())};
        auto last = std::find_if(keys.rbegin(), keys.rend(), [&](const quib::hostile::Bytes& key) {
          return std::ranges::find(other_blocks, kv.image_block_of(key)) == other_blocks.end();
        });
        ASSERT_NE(last, keys.rend());
        damaged = task_of[*quib::ContainerID::from_bytes(*last)];
        damaged_block = kv.image_block_of(*last);
        auto entry = kv.get(*last);
        quib::hostile::Bytes bytes = entry->to_vector();
        bytes[0] = quib::ContainerType::List.to_u8();
        kv.set(*last, quib::SharedBytes(std::move(bytes)));
      });
  ASSERT_TRUE(damaged_block.has_value());
  for (const auto& block : other_blocks) ASSERT_NE(block, damaged_block);
  spill(base, std::string(edited.begin(), edited.end()));
  const std::string error = "Decode error: (Decode container entry failed: its kind is not its container's)";

  Outcome shown = kiv.run({"show", kept});
  EXPECT_EQ(shown.status, 0) << shown.err;
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"show", damaged}, {"list"}, {"update", damaged, "--title", "renamed"}, {"doctor"}, {"tidy"}, {"export"}}) {
    SCOPED_TRACE(args[0]);
    Outcome run = kiv.run(args);
    EXPECT_EQ(run.status, 1) << run.out;
    EXPECT_TRUE(run.err.starts_with("error: ")) << run.err;
    EXPECT_NE(run.err.find(error), std::string::npos) << run.err;
  }
  EXPECT_EQ(slurp(base), std::string(edited.begin(), edited.end()));

  // A delta that writes into the damaged part leaves that part unreadable,
  // not the delta: nothing is skipped as an unreadable delta and no write
  // takes a fresh peer, while the other tasks go on being read and written.
  spill(base, sound);
  ASSERT_EQ(kiv.run({"update", damaged, "--title", "renamed"}).status, 0);
  spill(base, std::string(edited.begin(), edited.end()));
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"show", damaged}, {"update", damaged, "--title", "again"}, {"show", kept}, {"update", kept, "--title", "renamed"}}) {
    SCOPED_TRACE(args[0] + " " + args[1]);
    Outcome run = kiv.run(args);
    EXPECT_EQ(run.status, args[1] == damaged ? 1 : 0) << run.out << run.err;
    if (args[1] == damaged) {
      EXPECT_NE(run.err.find(error), std::string::npos) << run.err;
    }
    EXPECT_EQ(run.err.find("skipping unreadable delta"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("fresh peer id"), std::string::npos) << run.err;
  }
  EXPECT_EQ(sorted_deltas(kiv).size(), 2u);
  EXPECT_EQ(slurp(base), std::string(edited.begin(), edited.end()));
}

// A base whose history is damaged under a sound checksum of the whole
// file (a block stored under a key its header does not name; a block whose
// own checksum does not match) fails every command that reads the history,
// as ever, while the commands that print the tasks' state alone go on
// printing what they printed before; a delta on top makes them read the
// history too.
TEST(DamagedBase, AHistoryBlockFailsOnlyTheCommandsThatReadTheHistory) {
  using quib::hostile::Bytes;
  auto misplace_a_block = [](const Bytes& sound) {
    return quib::hostile::with_oplog(sound, [&](quib::MemKvStore& kv) {
      std::optional<quib::ID> first;
      auto it = kv.scan(quib::Bound::unbounded(), quib::Bound::unbounded());
      while (auto e = it->next()) {
        if (e->key.size() != 12) continue;
        first = *quib::ID::from_bytes(e->key.view());
        break;
      }
      ASSERT_TRUE(first.has_value());
      const Bytes block = quib::hostile::stored(kv, first->peer, first->counter);
      kv.remove(first->to_bytes());
      quib::hostile::store(kv, first->peer, first->counter + 1, block);
    });
  };
  // The last byte of the stored checksum of a block that holds changes
  // alone changes; the file's checksum is made anew.
  auto unseal_a_block = [](const Bytes& sound) {
    quib::FastSnapshotBody body = quib::hostile::sections_of(sound);
    auto oplog = quib::SsTable::import_all(body.oplog_bytes, true);
    EXPECT_TRUE(oplog.has_value());
    // The blocks that hold, or would hold, the history's versions are read
    // even when the rest of it is not.
    auto holds_versions = [&](std::size_t b) {
      return std::ranges::any_of(std::array<std::string_view, 4>{"fr", "sf", "sv", "vv"}, [&](std::string_view key) {
        return oplog->block_for(quib::as_bytes(key), quib::KeyPrefix::of(quib::as_bytes(key))) == b;
      });
    };
    std::size_t block = 0;
    while (block < oplog->block_count() && holds_versions(block)) ++block;
    EXPECT_LT(block, oplog->block_count());
    const std::size_t end = block + 1 < oplog->block_count() ? oplog->meta()[block + 1].offset : oplog->meta_offset();
    std::vector<std::uint8_t> image = body.oplog_bytes.to_vector();
    image[end - 1] ^= 0x01;
    body.oplog_bytes = quib::SharedBytes(std::move(image));
    return *quib::encode_with_header(quib::EncodeMode::FastSnapshot,
                                     [&](Bytes& out) { return encode_snapshot_sections(body, out); });
  };
  struct Case {
    const char* name;
    std::function<Bytes(const Bytes&)> damage;
    std::string error;
  };
  for (const Case& c : {Case{"a block under another key", misplace_a_block, "does not match its key"},
                        Case{"a block's own checksum", unseal_a_block, "Checksum mismatch"}}) {
    SCOPED_TRACE(c.name);
    Workspace kiv;
    std::vector<ImportTask> records;
    for (int i = 1; i <= 3; ++i) {
      ImportTask task = task_record(fmt::format("01J{:023}", i), fmt::format("task {}", i), "low", "open", "low",
                                    "2024-01-01T00:00:00Z");
      task.labels = {fmt::format("label-{}", i)};
      if (i > 1) task.parent = fmt::format("01J{:023}", 1);
      records.push_back(std::move(task));
    }
    // Long descriptions spread the history over several blocks.
    for (int i = 4; i <= 160; ++i) {
      ImportTask task = task_record(fmt::format("01J{:023}", i), fmt::format("task {}", i), "low", "open", "low",
                                    "2024-01-01T00:00:00Z");
      for (int word = 0; word < 600; ++word) task.description += fmt::format("{} ", word * 7919 % 10007 + i);
      records.push_back(std::move(task));
    }
    kiv.write(records);
    ASSERT_EQ(kiv.run({"tidy"}).status, 0);
    const fs::path base = kiv.root() / "projects/demo/base.quib";
    const std::string sound = slurp(base);
    const std::string ref = "kiv-0000001";
    const std::vector<std::vector<std::string>> state_readers = {
        {"show", ref}, {"show", ref, "--json"}, {"label", "list", ref}, {"label", "list-all"}, {"dep", "tree", ref},
        {"export"}};
    std::vector<std::string> printed;
    for (const auto& args : state_readers) {
      Outcome run = kiv.run(args);
      ASSERT_EQ(run.status, 0) << run.err;
      printed.push_back(run.out);
    }

    const Bytes edited = c.damage(Bytes(sound.begin(), sound.end()));
    spill(base, std::string(edited.begin(), edited.end()));
    for (std::size_t i = 0; i < state_readers.size(); ++i) {
      SCOPED_TRACE(fmt::format("{}", fmt::join(state_readers[i], " ")));
      Outcome run = kiv.run(state_readers[i]);
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_EQ(run.out, printed[i]);
      EXPECT_EQ(run.err, "");
    }
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"update", ref, "--title", "renamed"}, {"done", ref}, {"log", ref, "entry"}, {"doctor"},
             {"tidy"}}) {
      SCOPED_TRACE(args[0]);
      Outcome run = kiv.run(args);
      EXPECT_EQ(run.status, 1) << run.out;
      EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;
    }
    EXPECT_EQ(slurp(base), std::string(edited.begin(), edited.end()));

    // With a delta to import, show reads the history as well.
    spill(base, sound);
    ASSERT_EQ(kiv.run({"update", ref, "--title", "renamed"}).status, 0);
    spill(base, std::string(edited.begin(), edited.end()));
    Outcome shown = kiv.run({"show", ref});
    EXPECT_EQ(shown.status, 1) << shown.out;
    EXPECT_NE(shown.err.find(c.error), std::string::npos) << shown.err;
  }
}

TEST(HistoryGap, AWriteAfterADamagedDeltaTakesAFreshPeerAndLosesNothing) {
  Workspace kiv;
  create_with_log(kiv, "A");
  create_with_log(kiv, "B");
  // B's creation is the third delta; its log entry now waits for it.
  const fs::path damaged = sorted_deltas(kiv).at(2);
  const std::string saved = slurp(damaged);
  spill(damaged, "garbage");

  Outcome created = kiv.run({"create", "E", "-l", "label-E"});
  ASSERT_EQ(created.status, 0) << created.err;
  EXPECT_NE(created.err.find("this write is recorded under the fresh peer id"), std::string::npos) << created.err;
  ASSERT_EQ(kiv.run({"log", created.out.substr(8, 11), "log of E"}).status, 0);

  spill(damaged, saved);
  const Contents expected = {
      {"A", {{"label-A"}, {"log of A"}}},
      {"B", {{"label-B"}, {"log of B"}}},
      {"E", {{"label-E"}, {"log of E"}}},
  };
  EXPECT_EQ(exported(kiv), expected);
  Outcome tidy = kiv.run({"tidy"});
  ASSERT_EQ(tidy.status, 0) << tidy.err;
  EXPECT_EQ(exported(kiv), expected);
  EXPECT_EQ(kiv.run({"list"}).err, "");
}

// The peers the project's files know, as a fresh opening sees them.
std::size_t known_peers(const Workspace& kiv) {
  auto project = open_project(kiv.root(), "demo");
  EXPECT_TRUE(project) << project.error().message();
  return project ? project->doc->oplog_vv().size() : 0;
}

// A damaged delta stays damaged for every later command: the fresh peer
// taken for the first write after it is kept by the writes that follow, so
// the document gains one peer per damage, not one per write. A second
// damage, to the fresh peer's own newest delta, takes one more.
TEST(HistoryGap, WritesAfterADamagedDeltaKeepTheirOneFreshPeer) {
  Workspace kiv;
  create_with_log(kiv, "A");
  create_with_log(kiv, "B");
  spill(sorted_deltas(kiv).at(2), "garbage");
  const std::size_t before = known_peers(kiv);

  int fresh_peers = 0;
  for (int i = 0; i < 100; ++i) {
    Outcome created = kiv.run({"create", fmt::format("T{}", i)});
    ASSERT_EQ(created.status, 0) << created.err;
    fresh_peers += created.err.find("this write is recorded under the fresh peer id") != std::string::npos;
  }
  EXPECT_EQ(fresh_peers, 1);
  EXPECT_LE(known_peers(kiv), before + 1);
  EXPECT_EQ(exported(kiv).size(), 101u);  // A and T0..T99; B's creation is lost

  fs::remove(sorted_deltas(kiv).back());
  for (int i = 0; i < 3; ++i) {
    Outcome created = kiv.run({"create", fmt::format("U{}", i)});
    ASSERT_EQ(created.status, 0) << created.err;
    EXPECT_EQ(created.err.find("this write is recorded under the fresh peer id") != std::string::npos, i == 0)
        << created.err;
  }
  EXPECT_LE(known_peers(kiv), before + 2);
}

// This device's newest delta leaves no trace in the other files when it is
// gone; the next write must still not take its counters again.
TEST(HistoryGap, AWriteAfterLosingTheNewestDeltaTakesAFreshPeer) {
  Workspace kiv;
  create_with_log(kiv, "A");
  create_with_log(kiv, "B");
  const fs::path newest = sorted_deltas(kiv).back();  // B's log entry
  const fs::path aside = kiv.root() / "aside.quib";
  fs::rename(newest, aside);

  Outcome list = kiv.run({"list"});
  EXPECT_EQ(list.status, 0);
  EXPECT_NE(list.err.find("op(s) of this device (peer "), std::string::npos) << list.err;

  Outcome created = kiv.run({"create", "E", "-l", "label-E"});
  ASSERT_EQ(created.status, 0) << created.err;
  EXPECT_NE(created.err.find("this write is recorded under the fresh peer id"), std::string::npos) << created.err;
  ASSERT_EQ(kiv.run({"log", created.out.substr(8, 11), "log of E"}).status, 0);

  fs::rename(aside, newest);
  const Contents expected = {
      {"A", {{"label-A"}, {"log of A"}}},
      {"B", {{"label-B"}, {"log of B"}}},
      {"E", {{"label-E"}, {"log of E"}}},
  };
  EXPECT_EQ(exported(kiv), expected);
  ASSERT_EQ(kiv.run({"tidy"}).status, 0);
  EXPECT_EQ(exported(kiv), expected);
  EXPECT_EQ(kiv.run({"list"}).err, "");
}

TEST(HistoryGap, MissingDeltaIsReportedByOpeningAndByDoctor) {
  Workspace kiv;
  create_with_log(kiv, "A");
  create_with_log(kiv, "B");
  const fs::path missing = sorted_deltas(kiv).at(2);
  fs::rename(missing, kiv.root() / "aside.quib");

  Outcome list = kiv.run({"list"});
  EXPECT_EQ(list.status, 0);
  EXPECT_NE(list.err.find("warning: 1 change(s) from peer "), std::string::npos) << list.err;
  EXPECT_NE(list.err.find(" (this device) wait for missing dependencies\n"), std::string::npos) << list.err;

  Outcome doctor = kiv.run({"doctor"});
  EXPECT_EQ(doctor.status, 0);
  EXPECT_NE(doctor.err.find("issue: waiting changes: peer "), std::string::npos) << doctor.err;
  EXPECT_NE(doctor.err.find("1 issue found."), std::string::npos) << doctor.err;
  Outcome json = kiv.run({"doctor", "--json"});
  auto report = nlohmann::json::parse(json.out);
  ASSERT_EQ(report["findings"].size(), 1u) << json.out;
  EXPECT_EQ(report["findings"][0]["kind"], "waiting_changes");
  EXPECT_EQ(report["findings"][0]["detail"], "1 change(s) wait for missing dependencies");
  EXPECT_EQ(report["summary"]["total"], 1);

  // An unreadable delta is a finding of its own; --fix repairs neither.
  spill(changes_dir(kiv) / missing.filename(), "garbage");
  Outcome fix = kiv.run({"doctor", "--fix"});
  EXPECT_EQ(fix.status, 0) << fix.err;
  EXPECT_NE(fix.err.find("issue: unreadable delta: " + missing.filename().string()), std::string::npos) << fix.err;
  EXPECT_NE(fix.err.find("2 issues found, 0 fixed"), std::string::npos) << fix.err;

  fs::rename(kiv.root() / "aside.quib", changes_dir(kiv) / missing.filename());
  EXPECT_EQ(kiv.run({"doctor"}).err, "info: no issues found\n");
}

// A FIFO where kiv expects one of its files would block a reader for ever;
// a symbolic link at the write lock would make kiv create or lock a file
// elsewhere. Each is refused at once.
TEST(ForeignFiles, FifosAndALinkedLockAreRefusedWithoutBlocking) {
  struct Case {
    std::string file;  // under the data root
    bool fifo;         // else a symbolic link to a file outside
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"projects/demo/base.quib", true, {"list"}, "error: failed to read quib snapshot"},
      {"device_id", true, {"list"}, "error: failed reading device id from"},
      {"bindings.json", true, {"list"}, "error: failed reading bindings from"},
      {"projects/demo/write.lock", true, {"create", "x"}, "error: failed to open lock file"},
      {"projects/demo/write.lock", false, {"create", "x"}, "error: failed to open lock file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    Workspace kiv;
    ASSERT_EQ(kiv.run({"list"}).status, 0);  // device_id exists now
    const fs::path path = kiv.root() / c.file;
    fs::remove(path);
    const fs::path outside = fs::path(kiv.home()) / "outside";
    if (c.fifo) {
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    } else {
      fs::create_symlink(outside, path);
    }
    Command command = kiv.command(c.args);
    command.out = Stream::file(kiv.home() + "/.out");
    command.err = Stream::file(kiv.home() + "/.err");
    if (c.args.front() != "list") command.env->push_back("KIV_PROJECT=demo");
    Child child(command);
    auto exit = child.wait_for(std::chrono::seconds(10));
    ASSERT_TRUE(exit) << "kiv blocked on " << c.file;
    EXPECT_EQ(exit->status, 1);
    const std::string err = read_file(kiv.home() + "/.err");
    EXPECT_TRUE(err.starts_with(c.message)) << err;
    EXPECT_FALSE(fs::exists(outside));
  }
}

// Delta files are read on several threads once there are many. A file too
// large for the memory the process may take must end the command with an
// error, not abort it from a reading thread.
TEST(ResourceLimits, RunningOutOfMemoryWhileReadingDeltasIsAnError) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer's shadow memory needs more address space than the limit leaves";
#endif
  Workspace kiv;
  ASSERT_EQ(kiv.run({"create", "A"}).status, 0);
  const fs::path first = sorted_deltas(kiv).at(0);
  const std::string bytes = slurp(first);
  // Copies of one delta import as nothing new; the large file lies in the
  // second half, which another thread reads.
  const std::string stem = first.filename().string().substr(0, 10);
  for (int i = 0; i < 600; ++i) spill(changes_dir(kiv) / fmt::format("{}{:016}.quib", stem, i), bytes);
  {
    // Between the copies 451 and 460 in ULID order.
    std::ofstream large(changes_dir(kiv) / (stem + "000000000000045Z.quib"), std::ios::binary);
    large.seekp(160 << 20);
    large.put('x');
  }
  Command command = kiv.command({});
  command.argv = {"/bin/sh", "-c", std::string("ulimit -v 150000; exec ") + KIV_BINARY + " list"};
  Outcome out = run_captured(command, kiv.home() + "/.out", kiv.home() + "/.err");
  EXPECT_EQ(out.status, 1) << out.code() << " " << out.err;
  EXPECT_TRUE(out.err.starts_with("error: failed to read quib delta '")) << out.err;
  EXPECT_NE(out.err.find("caused by: Cannot allocate memory\n"), std::string::npos) << out.err;
}

// tidy removes the delta files it folded into the base and nothing else it
// finds; temporary files of a killed write or tidy go with it.
TEST(TidyLeftovers, OnlyFoldedDeltasAndTemporaryFilesAreRemoved) {
  Workspace kiv;
  create_with_log(kiv, "A");
  const fs::path project = kiv.root() / "projects/demo";
  const std::string ulid = sorted_deltas(kiv).at(0).stem().string();
  spill(changes_dir(kiv) / "notaulid.quib", "mine");
  spill(changes_dir(kiv) / "notes.tmp", "mine too");
  spill(changes_dir(kiv) / (ulid + ".quib." + ulid + ".tmp"), "a killed write");
  spill(project / ("base.quib." + ulid + ".tmp"), "a killed tidy");
  const fs::path unreadable = changes_dir(kiv) / ("7ZZZZZZZZZZZZZZZZZZZZZZZZZ.quib");
  spill(unreadable, "garbage");

  Outcome tidy = kiv.run({"tidy"});
  ASSERT_EQ(tidy.status, 0) << tidy.err;
  EXPECT_NE(tidy.err.find("info: removed 2 delta file(s)\n"), std::string::npos) << tidy.err;
  EXPECT_NE(tidy.err.find("warning: keeping delta '" + unreadable.string() + "': it could not be imported\n"),
            std::string::npos)
      << tidy.err;
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(project)) left.push_back(entry.path().filename().string());
  for (const auto& entry : fs::directory_iterator(changes_dir(kiv))) left.push_back("changes/" + entry.path().filename().string());
  std::sort(left.begin(), left.end());
  const std::vector<std::string> expected = {"base.quib", "changes", "changes/7ZZZZZZZZZZZZZZZZZZZZZZZZZ.quib",
                                             "changes/notaulid.quib", "changes/notes.tmp", "device_counter",
                                             "write.lock"};
  EXPECT_EQ(left, expected);
  EXPECT_EQ(slurp(changes_dir(kiv) / "notaulid.quib"), "mine");
  EXPECT_EQ(exported(kiv), (Contents{{"A", {{"label-A"}, {"log of A"}}}}));
}

// A peer's change that puts a child container where a task holds text: a
// child Text reads as its text, a child map as a missing text.
TEST(ChildContainers, ATextReadsAsItsTextAndAMapAsAMissingText) {
  Workspace kiv;
  kiv.write({task_record("01J00000000000000000000001", "plain", "low", "open", "low", "2024-01-01T00:00:00Z")});
  auto put = [&](const char* key, bool text) {
    auto project = open_project_for_write(kiv.root(), "demo");
    ASSERT_TRUE(project) << project.error().message();
    ASSERT_TRUE(persist_edit(*project, [&](quib::MapHandler& tasks) -> Result<> {
      quib::MapHandler task = *tasks.get("01J00000000000000000000001")->as_map();
      auto child = task.insert_container(key, text ? quib::Handler(quib::TextHandler::new_detached())
                                                   : quib::Handler(quib::MapHandler::new_detached()));
      if (!child) return fail("{}", child.error().message());
      if (const auto* handler = child->get_if<quib::TextHandler>()) {
        quib::TextHandler t = *handler;
        if (!t.insert(0, "from a text")) return fail("insert failed");
      }
      return {};
    }));
  };
  put("title", true);
  Outcome shown = kiv.run({"list", "--json"});
  EXPECT_EQ(shown.status, 0) << shown.err;
  EXPECT_NE(shown.out.find("\"title\":\"from a text\""), std::string::npos) << shown.out;
  EXPECT_EQ(shown.out.find("zarn:"), std::string::npos) << shown.out;

  put("title", false);
  Outcome listed = kiv.run({"list"});
  EXPECT_EQ(listed.status, 1);
  EXPECT_EQ(listed.out, "");
  EXPECT_EQ(listed.err, "error: missing or non-string key 'title'\n");
}

// One task holding a word kiv does not know (a damaged file, a newer
// peer's word) keeps the commands that read every task failing, but doctor
// names it, and update of that field mends the project. rm of that task
// lets the commands that read live tasks go on, and leaves the word where
// it is, for the peer that wrote it: doctor still names it.
TEST(UnknownWords, DoctorNamesTheTaskAndUpdateOrRmMendsIt) {
  Workspace kiv;
  kiv.write({task_record("01J00000000000000000000001", "fine", "low", "open", "low", "2024-01-01T00:00:00Z"),
             task_record("01J00000000000000000000002", "urgent one", "urgent", "open", "low", "2024-01-01T00:00:00Z"),
             task_record("01J00000000000000000000003", "huge one", "low", "open", "huge", "2024-01-01T00:00:00Z")});
  for (const std::vector<std::string>& args : {std::vector<std::string>{"list"}, {"export"}, {"stats"}}) {
    Outcome out = kiv.run(args);
    EXPECT_EQ(out.status, 1) << args.front();
    EXPECT_EQ(out.err, "error: invalid priority 'urgent'\n") << args.front();
  }

  Outcome doctor = kiv.run({"doctor"});
  EXPECT_EQ(doctor.status, 0) << doctor.err;
  EXPECT_EQ(doctor.err,
            "issue: malformed task: kiv-0000002 \u2014 invalid priority 'urgent'\n"
            "issue: malformed task: kiv-0000003 \u2014 invalid effort 'huge'\n"
            "\n2 issues found.\n");
  Outcome fix = kiv.run({"doctor", "--fix", "--json"});
  EXPECT_EQ(fix.status, 0) << fix.err;
  EXPECT_NE(fix.out.find("{\"kind\":\"malformed_task\",\"task\":\"kiv-0000002\",\"detail\":\"invalid priority "
                         "'urgent'\",\"active\":true,\"fixed\":false}"),
            std::string::npos)
      << fix.out;

  Outcome update = kiv.run({"update", "0000002", "-p", "high"});
  EXPECT_EQ(update.status, 0) << update.err;
  Outcome rm = kiv.run({"rm", "0000003"});
  EXPECT_EQ(rm.status, 0) << rm.err;
  Outcome list = kiv.run({"list"});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_NE(list.out.find("high"), std::string::npos) << list.out;
  EXPECT_EQ(list.out.find("huge one"), std::string::npos) << list.out;
  EXPECT_EQ(kiv.run({"doctor"}).err,
            "issue: malformed task: kiv-0000003 \u2014 invalid effort 'huge'\n"
            "\n1 issue found.\n");
}

}  // namespace
}  // namespace kiv::testing
