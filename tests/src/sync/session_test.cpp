// Sync sessions between two data roots in one process, over the in-memory
// channel: both sides as real sessions on two threads, or one side against
// a scripted peer that sends crafted messages.
#include "src/sync/session.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/blob/blob_header.h"
#include "engine/doc/quib.h"
#include "src/db/db.h"
#include "src/sync/handshake.h"
#include "src/sync/import.h"
#include "src/sync/shared.h"
#include "src/db/ulid.h"
#include "tests/engine/blob/hostile_inputs.h"
#include "tests/src/sync/memory_channel.h"
#include "tests/support/files.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using testing::MemoryChannel;

// A console whose two streams land in temporary files.
class Captured {
 public:
  // console_ borrows both handles, which this object owns and closes, so a session must finish
  // before its Captured goes out of scope. Pass it by reference: a copy would close the same
  // streams a second time.
  explicit Captured(bool json = false) : out_(std::tmpfile()), err_(std::tmpfile()) {
    console_.out = out_;
    console_.err = err_;
    console_.json = json;
  }
  ~Captured() {
    std::fclose(out_);
    std::fclose(err_);
  }
  const SyncConsole& console() const { return console_; }
  std::string out() const { return testing::read_stream(out_); }
  std::string err() const { return testing::read_stream(err_); }

 private:
  std::FILE* out_;
  std::FILE* err_;
  SyncConsole console_;
};

// The text of an error message a peer sent, or "" for any other message.
std::string error_text(const Result<std::vector<std::uint8_t>>& message) {
  // A failed receive also gives "", so a caller that must tell silence from success has to look
  // further. Parsing runs with exceptions off: bad bytes yield a discarded value that fails
  // is_object(). So {"error":"x"} gives "x", while {"imported":true} and {"error":5} both give "".
  if (!message) return "";
  auto json = nlohmann::json::parse(message->begin(), message->end(), nullptr, false);
  if (!json.is_object() || !json.contains("error") || !json["error"].is_string()) return "";
  return json["error"].get<std::string>();
}

class SyncSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so the pattern has to be a writable array and not a
    // pointer to a literal. Each test thereby gets directories of its own, and two tests running
    // at once do not meet.
    char pattern[] = "/tmp/kiv-sync-XXXXXX";
    base_ = mkdtemp(pattern);
    a_ = base_ / "a";
    b_ = base_ / "b";
    fs::create_directories(a_);
    fs::create_directories(b_);
  }
  void TearDown() override { fs::remove_all(base_); }

  static Project create(const fs::path& root, std::string_view name) {
    auto project = create_project(root, name);
    EXPECT_TRUE(project) << project.error().message();
    return std::move(*project);
  }
  static Project open(const fs::path& root, std::string_view name) {
    auto project = open_project(root, name);
    EXPECT_TRUE(project) << name << ": " << project.error().message();
    return std::move(*project);
  }
  static Project open_for_write(const fs::path& root, std::string_view name) {
    auto project = open_project_for_write(root, name);
    EXPECT_TRUE(project) << name << ": " << project.error().message();
    return std::move(*project);
  }
  // The project handle is gone when this returns, so what later steps see has been through the
  // disk. After create() the changes directory counts as empty, and tests rely on one call here
  // adding exactly one delta file.
  static std::string add_task(const fs::path& root, std::string_view name, std::string_view title) {
    Project project = open_for_write(root, name);
    std::string id = new_ulid_text();
    auto written = create_task(project, id, title, "", "task", Priority::Medium, Effort::Medium, std::nullopt,
                               now_timestamp(), std::nullopt);
    EXPECT_TRUE(written) << written.error().message();
    return id;
  }
  // Opens the project anew on each call, so a test compares what was persisted and not what some
  // open handle holds. A failed load is recorded and gives an empty list, which lets the caller's
  // size checks fail in the normal way.
  static std::vector<Task> tasks(const fs::path& root, std::string_view name) {
    auto loaded = load_tasks(open(root, name), true);
    EXPECT_TRUE(loaded) << loaded.error().message();
    return loaded ? *loaded : std::vector<Task>{};
  }
  // Gives "" when the id cannot be read. Two unreadable projects would therefore compare equal, so
  // comparisons of ids mean something only alongside checks that the projects load.
  static std::string project_id(const fs::path& root, std::string_view name) {
    auto id = read_project_id(*open(root, name).doc);
    return id ? *id : "";
  }
  // A missing changes directory counts as zero, the same as an empty one. Every directory entry is
  // counted, whatever its name, so a temporary file left behind by a refused import would show up
  // too.
  static size_t delta_count(const fs::path& root, std::string_view name) {
    fs::path changes = project_dir(root, name) / "changes";
    if (!fs::exists(changes)) return 0;
    return static_cast<size_t>(std::distance(fs::directory_iterator(changes), fs::directory_iterator()));
  }
  static std::optional<Project> selection(const fs::path& root, std::optional<std::string_view> name) {
    if (!name) return std::nullopt;
    return open(root, *name);
  }

  struct Sides {
    Result<> a, b;
  };
  // Runs both sides as sessions: `a_project` / `b_project` select a project
  // of that side or none (SyncAll).
  Sides run_both(std::optional<std::string_view> a_project, std::optional<std::string_view> b_project,
                 const Captured& a_console, const Captured& b_console) {
    // Each session waits for messages from the other, so they cannot run one after the other on a
    // single thread. std::launch::async matters: under the default policy B could be deferred
    // until get(), which is reached only after A has finished, and A would wait forever. B's
    // channel end moves into the task, while the selected projects stay in this frame, which
    // outlives the task because get() is called before returning.
    auto [a_end, b_end] = MemoryChannel::pair();
    auto a_selected = selection(a_, a_project);
    auto b_selected = selection(b_, b_project);
    auto b_done = std::async(std::launch::async, [&, b_end = std::move(b_end)]() mutable {
      return run_sync_exchange(*b_end, std::move(b_selected), b_, b_console.console());
    });
    Result<> a = run_sync_exchange(*a_end, std::move(a_selected), a_, a_console.console());
    return Sides{std::move(a), b_done.get()};
  }

  // Runs this side's session against `peer`, a script that gets the other
  // end of the channel. The script speaks as an older peer, which sends no
  // import results, unless `reporting_peer`; `failed_close`, when given, is
  // set to whether this side closed as failed.
  template <class Script>
  Result<> run_against(const fs::path& root, std::optional<std::string_view> selected, const Captured& console,
                       Script peer, bool reporting_peer = false, bool* failed_close = nullptr) {
    // The reporting flag is set before the session starts, because it decides whether this side
    // expects an import result. An ASSERT that fails inside the script returns from the script
    // alone; the session and the checks after it still run, so one broken step can show up as
    // several failures.
    auto [mine, theirs] = MemoryChannel::pair();
    mine->set_peer_reports_imports(reporting_peer);
    auto peer_done = std::async(std::launch::async, [&, theirs = std::move(theirs)]() mutable { peer(*theirs); });
    Result<> result = run_sync_exchange(*mine, selection(root, selected), root, console.console());
    // Joins the script before anything it wrote is read. Scripts store into the caller's locals by
    // reference, and this get() is what makes those values ready for the test thread.
    peer_done.get();
    // Exactly one close is required as well as the failed mark, so a side that closes twice reads
    // as false here even if it closed as failed.
    if (failed_close) *failed_close = mine->closes() == 1 && mine->closed_failed();
    return result;
  }

  struct Received {
    Result<> result;
    std::string told;  // the error the receiver sent back, empty when it took the delta
    bool failed_close = false;
  };
  // This side receives `delta` from a scripted peer that reports imports,
  // in a sync of project "p" or, with `bootstrap`, as a project it does not
  // have.
  Received receive_delta(const fs::path& root, bool bootstrap, const std::string& id,
                         const std::vector<std::uint8_t>& delta) {
    Captured console;
    Received r{Result<>{}, "", false};
    r.result = run_against(
        root, bootstrap ? std::nullopt : std::optional<std::string_view>("p"), console,
        [&](SyncChannel& peer) {
          // The steps follow the protocol order and must not be swapped: handshakes cross first,
          // then this side's bytes are read, then the delta goes out, and only then can an import
          // result come back. The id is a parameter so that it can match the project under test or
          // the history being sent.
          ASSERT_TRUE(peer.send_json(SyncHandshake{SyncHandshake::Sync{"p", id, {}}}.serialize()));
          ASSERT_TRUE(peer.receive_json());
          ASSERT_TRUE(peer.receive_bytes());
          ASSERT_TRUE(peer.send_bytes(delta));
          // This message is the receiver's verdict. Empty text means it did not report an error,
          // and the script then answers with a result of its own, because the receiver would
          // otherwise keep waiting. After an error no answer is sent, since the session is already
          // over.
          r.told = error_text(peer.receive_bytes());
          // The receiver took it: it waits for our word on its own delta.
          if (r.told.empty()) {
            ASSERT_TRUE(peer.send_json(R"({"imported":true})"));
          }
        },
        true, &r.failed_close);
    return r;
  }

  // Puts the outermost message first and the causes after it, so one comparison covers both
  // wording and nesting. A refusal reported by the peer becomes {"peer failed", "failed to import
  // peer delta: ..."}.
  static std::vector<std::string> chain(const Error& error) {
    std::vector<std::string> lines{error.message()};
    lines.insert(lines.end(), error.causes().begin(), error.causes().end());
    return lines;
  }

  // Both data roots lie under base_, so removing base_ in TearDown clears them together.
  fs::path base_, a_, b_;
};

TEST_F(SyncSessionTest, SelectedProjectBootstrapsAnEmptyPeer) {
  create(a_, "p");
  std::string first = add_task(a_, "p", "first");
  std::string second = add_task(a_, "p", "second");
  // Taken before the sync, as the baseline for showing that A stores no delta file when the peer's
  // reply is empty.
  size_t a_deltas = delta_count(a_, "p");

  Captured a_console, b_console;
  auto sides = run_both("p", std::nullopt, a_console, b_console);
  ASSERT_TRUE(sides.a) << sides.a.error().message();
  ASSERT_TRUE(sides.b) << sides.b.error().message();

  auto copied = tasks(b_, "p");
  ASSERT_EQ(copied.size(), 2u);
  EXPECT_EQ(copied[0].id, first);
  EXPECT_EQ(copied[1].title, "second");
  EXPECT_EQ(project_id(b_, "p"), project_id(a_, "p"));
  // The bindings file may be absent or present after a bootstrap; both are accepted as long as it
  // does not name the project. The search includes the quotes, so a longer name that merely
  // contains the letter p does not match.
  if (fs::exists(b_ / "bindings.json")) {
    std::ifstream bindings(b_ / "bindings.json");
    std::string text((std::istreambuf_iterator<char>(bindings)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.find("\"p\""), std::string::npos) << "no directory is bound: " << text;
  }
  EXPECT_EQ(delta_count(a_, "p"), a_deltas) << "an empty reply writes nothing";

  // B's progress is compared in full. It holds nothing of the project, so it sends 0 bytes and
  // receives the whole history, whose size is worked out here by exporting everything from A. That
  // works only because A is unchanged by the sync.
  EXPECT_EQ(b_console.err(), "wormhole: connected, bootstrapping from peer...\n"
                             "synced: p (sent 0 bytes, received " +
                                 std::to_string(open(a_, "p").doc->export_blob(quib::ExportMode::updates({}))->size()) +
                                 " bytes)\ninfo: imported peer changes\n");
  std::string a_err = a_console.err();
  EXPECT_NE(a_err.find("received 0 bytes)\ninfo: peer had no new changes\n"), std::string::npos) << a_err;
  EXPECT_EQ(a_console.out(), "");
}

TEST_F(SyncSessionTest, ConcurrentEditsConvergeAndASecondSyncChangesNothing) {
  create(a_, "p");
  std::string shared = add_task(a_, "p", "shared");
  {
    Captured a_console, b_console;
    auto sides = run_both("p", std::nullopt, a_console, b_console);
    ASSERT_TRUE(sides.a && sides.b);
  }
  // From here to the sync neither side sees the other's work. Each holds a task the other lacks,
  // and both change the title and labels of the shared task, so the merge has to deal with a real
  // conflict and not just with additions.
  add_task(a_, "p", "from a");
  add_task(b_, "p", "from b");
  {
    // The block ends the life of both writable handles before the sessions open the same projects.
    Project pa = open_for_write(a_, "p");
    ASSERT_TRUE(update_task(pa, shared, std::nullopt, std::nullopt, std::nullopt, std::string("title a"),
                            std::nullopt, now_timestamp()));
    ASSERT_TRUE(add_label(pa, shared, "a-label", now_timestamp()));
    Project pb = open_for_write(b_, "p");
    ASSERT_TRUE(update_task(pb, shared, std::nullopt, std::nullopt, std::nullopt, std::string("title b"),
                            std::nullopt, now_timestamp()));
    ASSERT_TRUE(add_label(pb, shared, "b-label", now_timestamp()));
  }

  Captured a_console(true), b_console(true);
  auto sides = run_both("p", "p", a_console, b_console);
  ASSERT_TRUE(sides.a) << sides.a.error().message();
  ASSERT_TRUE(sides.b) << sides.b.error().message();
  auto on_a = tasks(a_, "p");
  auto on_b = tasks(b_, "p");
  // Three tasks: the shared one plus one from each side. Which of the two titles wins is left
  // open; comparing the whole lists only demands that both sides choose the same one. Labels
  // differ from titles in that both edits must survive.
  ASSERT_EQ(on_a.size(), 3u);
  EXPECT_EQ(on_a, on_b);
  auto merged = std::find_if(on_a.begin(), on_a.end(), [&](const Task& t) { return t.id == shared; });
  ASSERT_NE(merged, on_a.end());
  EXPECT_EQ(merged->labels, (std::vector<std::string>{"a-label", "b-label"}));
  EXPECT_EQ(a_console.err(), "") << "--json writes no progress";
  // rfind with position 0 can match only at the start, so this is a prefix test. The byte count
  // that follows is left out because it depends on the encoding.
  EXPECT_EQ(a_console.out().rfind("{\"project\":\"p\",\"received_bytes\":", 0), 0u) << a_console.out();

  // Equal version vectors show that both sides hold the same operations, which is stronger than
  // equal task lists. The second sync must then leave A's vector as it was: a merge that recorded
  // operations of its own would advance it and the sides would never settle.
  auto vv_a = open(a_, "p").doc->oplog_vv();
  auto vv_b = open(b_, "p").doc->oplog_vv();
  EXPECT_EQ(vv_a, vv_b);
  Captured again_a, again_b;
  sides = run_both("p", "p", again_a, again_b);
  ASSERT_TRUE(sides.a && sides.b);
  EXPECT_EQ(open(a_, "p").doc->oplog_vv(), vv_a);
  EXPECT_EQ(tasks(b_, "p"), on_b);
}

TEST_F(SyncSessionTest, SameNameDifferentIdsFailsOnBothSidesWithoutWriting) {
  // Creating the project separately on each side gives two ids under one name, which is the
  // situation to be refused. Copying the directory would have kept the id and made it a legitimate
  // shared project.
  create(a_, "p");
  create(b_, "p");
  std::string id_a = project_id(a_, "p"), id_b = project_id(b_, "p");
  Captured a_console, b_console;
  auto sides = run_both("p", "p", a_console, b_console);
  ASSERT_FALSE(sides.a);
  ASSERT_FALSE(sides.b);
  const std::string tail =
      ". If this is the same logical project, remove the accidentally initted local copy and bootstrap with 'kiv "
      "sync' instead of running 'kiv project init <project>' on both machines";
  // The two sides report the same mismatch mirrored: each names its own id as local and the
  // other's as peer. Comparing the whole chain for A also shows that the error carries no causes.
  EXPECT_EQ(chain(sides.a.error()),
            std::vector<std::string>{"project identity mismatch: local 'p' (" + id_a + ") vs peer 'p' (" + id_b + ")" +
                                     tail});
  EXPECT_EQ(sides.b.error().message(),
            "project identity mismatch: local 'p' (" + id_b + ") vs peer 'p' (" + id_a + ")" + tail);
  EXPECT_EQ(delta_count(a_, "p"), 0u);
  EXPECT_EQ(delta_count(b_, "p"), 0u);
}

TEST_F(SyncSessionTest, SharedProjectsSyncInIdOrderWhateverTheirNames) {
  // Three projects copied to B, one of them renamed there.
  std::vector<std::string> names{"zeta", "alpha", "mid"};
  for (const auto& name : names) {
    create(a_, name);
    add_task(a_, name, "on a " + name);
  }
  fs::create_directories(b_ / "projects");
  for (const auto& name : names) {
    // Copying the directory carries the project id along, so the copies count as shared. Only
    // "mid" gets another name on B, which means a match by name would miss it.
    fs::copy(project_dir(a_, name), project_dir(b_, name == "mid" ? "renamed" : name), fs::copy_options::recursive);
  }
  // Gives B a change that A lacks, so the copies of "mid" end with two tasks only if data went
  // both ways. The project created next exists on B alone and must be left out by both sides.
  add_task(b_, "renamed", "on b");
  create(b_, "only-b");

  std::vector<std::pair<std::string, std::string>> by_id;  // id, name on A
  for (const auto& name : names) by_id.emplace_back(project_id(a_, name), name);
  // Sorts by id, since id is the first member of each pair. The creation order zeta, alpha, mid is
  // not alphabetical either, so neither names nor creation order serve as the expected order.
  std::sort(by_id.begin(), by_id.end());

  Captured a_console, b_console;
  auto sides = run_both(std::nullopt, std::nullopt, a_console, b_console);
  ASSERT_TRUE(sides.a) << sides.a.error().message();
  ASSERT_TRUE(sides.b) << sides.b.error().message();

  std::string a_err = a_console.err();
  // Starting from 0 with a strict comparison works because the progress text opens with the
  // connection line, so no "synced:" can stand at offset 0. Each later project must then be found
  // further along than the one before it.
  size_t last = 0;
  for (const auto& [id, name] : by_id) {
    size_t at = a_err.find("synced: " + name + " (");
    ASSERT_NE(at, std::string::npos) << a_err;
    EXPECT_GT(at, last) << a_err;
    last = at;
  }
  std::string mid_id = project_id(a_, "mid");
  EXPECT_NE(a_err.find("warning: project name mismatch for id " + mid_id +
                       ": local 'mid', peer 'renamed' \u2014 syncing by id\n"),
            std::string::npos)
      << a_err;
  EXPECT_NE(b_console.err().find("local 'renamed', peer 'mid'"), std::string::npos);
  EXPECT_EQ(b_console.err().find("only-b"), std::string::npos) << "a project the peer lacks is skipped";
  EXPECT_EQ(tasks(a_, "mid"), tasks(b_, "renamed"));
  EXPECT_EQ(tasks(a_, "mid").size(), 2u);
  EXPECT_FALSE(fs::exists(project_dir(a_, "only-b")));
}

TEST_F(SyncSessionTest, NoSharedProjects) {
  for (bool json : {false, true}) {
    Captured a_console(json), b_console(json);
    auto sides = run_both(std::nullopt, std::nullopt, a_console, b_console);
    ASSERT_TRUE(sides.a && sides.b);
    // Both sides find out for themselves that nothing is shared and say so. Each mode uses one
    // stream and leaves the other empty: JSON goes to the output, plain text to the error stream.
    for (const Captured* side : {&a_console, &b_console}) {
      if (json) {
        EXPECT_EQ(side->out(), "{\"reason\":\"no_shared_projects\",\"synced\":false}\n");
        EXPECT_EQ(side->err(), "");
      } else {
        EXPECT_EQ(side->out(), "");
        EXPECT_EQ(side->err(), "wormhole: connected, bootstrapping from peer...\ninfo: no shared projects to sync\n");
      }
    }
  }
}

// The peer's project is kept here under another name: it is synced into
// that copy by id, not bootstrapped from a partial history.
TEST_F(SyncSessionTest, PeerProjectIsMatchedByIdBeforeName) {
  create(a_, "p");
  add_task(a_, "p", "one");
  fs::create_directories(b_ / "projects");
  // The copy is taken between the two additions, so "q" holds "one" and lacks exactly "two". Equal
  // lists afterwards prove that the missing change arrived in "q", and the absence of a "p"
  // directory on B proves that no second copy was made.
  fs::copy(project_dir(a_, "p"), project_dir(b_, "q"), fs::copy_options::recursive);
  add_task(a_, "p", "two");

  Captured a_console, b_console;
  auto sides = run_both("p", std::nullopt, a_console, b_console);
  ASSERT_TRUE(sides.a) << sides.a.error().message();
  ASSERT_TRUE(sides.b) << sides.b.error().message();
  EXPECT_FALSE(fs::exists(project_dir(b_, "p")));
  EXPECT_EQ(tasks(b_, "q"), tasks(a_, "p"));
  EXPECT_NE(b_console.err().find("synced: q ("), std::string::npos) << b_console.err();
}

// The project id comes from the peer's history: a control character in it
// is shown escaped in the mismatch warning, never sent to the terminal.
TEST_F(SyncSessionTest, NameMismatchWarningEscapesControlCharacters) {
  {
    Project project = create(a_, "p");
    auto before = project.doc->oplog_vv();
    // The id is overwritten directly in the document and stored as an ordinary delta file, so
    // every later open reads it back from the history. The escape sequence in it is one that
    // terminals commonly take as an order to change the window title.
    ASSERT_TRUE(project.doc->get_map("meta").insert("project_id", "id\x1b]0;x\x07"));
    project.doc->commit();
    auto delta = project.doc->export_blob(quib::ExportMode::updates(before));
    ASSERT_TRUE(delta);
    ASSERT_TRUE(write_delta_file(project, *delta));
  }
  fs::create_directories(b_ / "projects");
  // Both copies carry the altered id, so they still match by id. The different names, q here and p
  // on the peer, are what bring out the warning that prints the id.
  fs::copy(project_dir(a_, "p"), project_dir(b_, "q"), fs::copy_options::recursive);

  Captured a_console, b_console;
  auto sides = run_both("p", std::nullopt, a_console, b_console);
  ASSERT_TRUE(sides.a) << sides.a.error().message();
  ASSERT_TRUE(sides.b) << sides.b.error().message();
  EXPECT_NE(b_console.err().find("warning: project name mismatch for id id\\x1b]0;x\\x07: local 'q', peer 'p'"),
            std::string::npos)
      << b_console.err();
  // The escaped form checked above is plain text, a backslash followed by x1b. This check covers
  // the rest of the output: the raw escape byte may appear nowhere in it.
  EXPECT_EQ(b_console.err().find('\x1b'), std::string::npos);
}

// Scripted peers: the side under test has its data root `b_`.
TEST_F(SyncSessionTest, LocalProjectOfThePeersNameWithAnotherIdIsAMismatch) {
  create(a_, "p");
  create(b_, "p");
  std::string id_a = project_id(a_, "p"), id_b = project_id(b_, "p");
  Captured console;
  // B selects no project, so it learns the name and id from the peer's handshake and finds its own
  // "p" with a different id. The session stops there, which is why the script ends after the
  // handshakes. The advice in the message is shorter than when both sides selected the project.
  auto result = run_against(b_, std::nullopt, console, [&](SyncChannel& peer) {
    ASSERT_TRUE(peer.send_json(SyncHandshake{SyncHandshake::Sync{"p", id_a, {}}}.serialize()));
    ASSERT_TRUE(peer.receive_json());
  });
  ASSERT_FALSE(result);
  EXPECT_EQ(chain(result.error()),
            std::vector<std::string>{"project identity mismatch: local 'p' (" + id_b + ") vs peer 'p' (" + id_a +
                                     "). Remove the accidentally initted local copy and bootstrap with 'kiv sync'"});
  EXPECT_EQ(delta_count(b_, "p"), 0u);
}

TEST_F(SyncSessionTest, BootstrapChecksTheHistoryAndLeavesNothingOnFailure) {
  create(a_, "p");
  add_task(a_, "p", "task");
  auto history = *open(a_, "p").doc->export_blob(quib::ExportMode::updates({}));
  std::string real_id = project_id(a_, "p");
  struct Case {
    std::string handshake_id;
    std::vector<std::uint8_t> delta;
    std::vector<std::string> error;
  };
  const std::string other_id = new_ulid_text();
  // The three cases fail at different points. The first sends a sound history, but the id inside
  // it is not the one announced in the handshake; the second sends no bytes at all; the third
  // sends bytes that cannot be imported.
  const Case cases[] = {
      {other_id, history, {"peer's history belongs to project '" + real_id + "', not '" + other_id + "'"}},
      {real_id, {}, {"peer sent empty bootstrap delta"}},
      {real_id, {1, 2, 3}, {"failed to import bootstrap delta from peer"}},
  };
  for (const Case& c : cases) {
    Captured console;
    auto result = run_against(b_, std::nullopt, console, [&](SyncChannel& peer) {
      ASSERT_TRUE(peer.send_json(SyncHandshake{SyncHandshake::Sync{"p", c.handshake_id, {}}}.serialize()));
      ASSERT_TRUE(peer.receive_json());
      auto request = peer.receive_bytes();
      ASSERT_TRUE(request);
      EXPECT_TRUE(request->empty()) << "a side without the project asks for everything";
      ASSERT_TRUE(peer.send_bytes(c.delta));
    });
    ASSERT_FALSE(result);
    auto lines = chain(result.error());
    // Only as many messages as the case lists are compared, so deeper causes may change wording
    // freely. A chain that is too short is padded with empty strings and still fails the
    // comparison.
    lines.resize(c.error.size());
    EXPECT_EQ(lines, c.error);
    EXPECT_FALSE(fs::exists(project_dir(b_, "p")));
    // The parent directory may have been created on the way, but it must be empty: a half-built
    // project left under any other name would fail here as well.
    if (fs::exists(b_ / "projects")) {
      EXPECT_TRUE(fs::is_empty(b_ / "projects"));
    }
  }

  // The name check comes before anything is sent.
  Captured console;
  // Joined to a path, "../p" would lead out of the projects directory. The script reads the
  // handshake and nothing more, as the name is refused before this side asks for history.
  auto result = run_against(b_, std::nullopt, console, [&](SyncChannel& peer) {
    ASSERT_TRUE(peer.send_json(SyncHandshake{SyncHandshake::Sync{"../p", real_id, {}}}.serialize()));
    ASSERT_TRUE(peer.receive_json());
  });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "invalid project name '../p'");
}

TEST_F(SyncSessionTest, ABadDeltaIsNotPersisted) {
  create(a_, "p");
  std::string task = add_task(a_, "p", "task");
  std::string id = project_id(a_, "p");

  // A peer copy that stores a plain value where a task map belongs: it
  // imports, but no command could load the tasks afterwards.
  Project evil = open(a_, "p");
  // Recorded before the bad insert, so the exported delta holds that change alone. The copy in
  // memory writes under another peer id, as a separate peer would, and nothing is saved to A's
  // directory.
  auto before = evil.doc->oplog_vv();
  ASSERT_TRUE(evil.doc->set_peer_id(4242));
  ASSERT_TRUE(evil.doc->get_map("tasks").insert(task, "not a task"));
  evil.doc->commit();
  auto breaking = *evil.doc->export_blob(quib::ExportMode::updates(before));

  struct Case {
    std::vector<std::uint8_t> delta;
    std::vector<std::string> error;
  };
  // The first delta fails in the import itself. The second imports well and is caught only by the
  // check that the project would still load, which is why its chain names the unreadable project
  // and then the offending task.
  const Case cases[] = {
      {{'n', 'o', 't', ' ', 'a', ' ', 'b', 'l', 'o', 'b'}, {"failed to import peer delta", "failed to import delta"}},
      {breaking,
       {"failed to import peer delta", "peer delta would leave project 'p' unreadable",
        "task '" + task + "' is not an object"}},
  };
  for (const Case& c : cases) {
    Captured console;
    auto result = run_against(a_, "p", console, [&](SyncChannel& peer) {
      ASSERT_TRUE(peer.send_json(SyncHandshake{SyncHandshake::Sync{"p", id, {}}}.serialize()));
      ASSERT_TRUE(peer.receive_json());
      ASSERT_TRUE(peer.receive_bytes());
      ASSERT_TRUE(peer.send_bytes(c.delta));
    });
    ASSERT_FALSE(result);
    auto lines = chain(result.error());
    // Guards the resize below, which would otherwise pad a short chain with empty strings and hide
    // how many messages there really were.
    ASSERT_GE(lines.size(), c.error.size());
    lines.resize(c.error.size());
    EXPECT_EQ(lines, c.error);
    EXPECT_EQ(delta_count(a_, "p"), 1u) << "only the local edit's delta";
    EXPECT_EQ(tasks(a_, "p").size(), 1u);
  }
}

TEST_F(SyncSessionTest, HandshakeFailures) {
  create(a_, "p");
  struct Case {
    std::optional<std::string_view> selected;
    std::string peer_handshake;
    std::vector<std::string> error;
  };
  const std::string incompatible = "peer sent incompatible handshake (are both sides running the same version of kiv?)";
  // In the first case the mode has the wrong case. Column 14 is the closing quote of "sync" in
  // {"mode":"sync"}: the value takes up columns 9 to 14. In the second the mode is a known one,
  // but this side selected no project and so needs a peer that can sync all.
  const Case cases[] = {
      {"p", R"({"mode":"sync"})",
       {incompatible, "unknown variant `sync`, expected one of `Sync`, `Bootstrap`, `SyncAll` at line 1 column 14"}},
      {std::nullopt, R"({"mode":"Bootstrap","version_vector":[0]})",
       {"peer is running an older version of kiv that does not support SyncAll. Upgrade kiv on both machines and "
        "try again"}},
  };
  for (const Case& c : cases) {
    Captured console;
    auto result = run_against(a_, c.selected, console, [&](SyncChannel& peer) {
      ASSERT_TRUE(peer.send_json(c.peer_handshake));
      // This side sends its own handshake even when the peer's turns out to be unusable, so the
      // script can still read one.
      ASSERT_TRUE(peer.receive_json());
    });
    ASSERT_FALSE(result);
    EXPECT_EQ(chain(result.error()), c.error);
  }
}

// A Sync side whose peer lists the project exports only what the peer's
// entry lacks; one whose peer does not list it exports everything.
TEST_F(SyncSessionTest, SyncSideExportsFromThePeersEntry) {
  create(a_, "p");
  add_task(a_, "p", "one");
  std::string id = project_id(a_, "p");
  auto vv = open(a_, "p").doc->oplog_vv();
  add_task(a_, "p", "two");
  Project project = open(a_, "p");
  auto everything = project.doc->export_blob(quib::ExportMode::updates({}))->size();
  auto missing = project.doc->export_blob(quib::ExportMode::updates(vv))->size();
  // The test tells the two exports apart by size alone, so the sizes must differ. The version
  // vector was taken after "one", which leaves only "two" in the smaller export.
  ASSERT_LT(missing, everything);

  for (bool listed : {true, false}) {
    // An unrelated project is listed in both rounds, so the list is never empty and "not listed"
    // really means that the id is not found. The matching entry bears another name, so the lookup
    // has to go by id.
    std::vector<ProjectEntry> entries{{"other", "01ARZ3NDEKTSV4RRFFQ69G5FAV", {}}};
    if (listed) entries.push_back({"renamed", id, vv});
    Captured console;
    size_t sent = 0;
    auto result = run_against(a_, "p", console, [&](SyncChannel& peer) {
      ASSERT_TRUE(peer.send_json(SyncHandshake{SyncHandshake::SyncAll{entries}}.serialize()));
      ASSERT_TRUE(peer.receive_json());
      auto delta = peer.receive_bytes();
      ASSERT_TRUE(delta);
      sent = delta->size();
      // An empty delta gives this side nothing to import, so A stays unchanged and the second
      // round starts from the same history as the first.
      ASSERT_TRUE(peer.send_bytes({}));
    });
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(sent, listed ? missing : everything);
  }
}


// A hostile or damaged delta, in a sync and in a bootstrap: the receiving
// side writes nothing, fails, tells the sending side (which is still waiting
// for the import result) and closes as failed.
TEST_F(SyncSessionTest, HostileDeltaIsRefusedAndTheSenderIsTold) {
  create(a_, "p");
  std::string task = add_task(a_, "p", "task");
  std::string id = project_id(a_, "p");
  auto history = *open(a_, "p").doc->export_blob(quib::ExportMode::updates({}));
  // A whole blob cut short, its checksum made right again: only the body's
  // decoders can refuse it.
  std::vector<std::uint8_t> cut(history.begin(), history.end() - 9);
  quib::seal_blob(cut);
  const std::vector<std::vector<std::uint8_t>> deltas = {
      {'n', 'o', 't', ' ', 'a', ' ', 'b', 'l', 'o', 'b'},
      cut,
  };

  for (bool bootstrap : {false, true}) {
    for (const auto& delta : deltas) {
      SCOPED_TRACE(bootstrap ? "bootstrap" : "sync");
      // B never gets the project, so its root always takes the bootstrap path, while A's root
      // takes the sync path. The cases can share these roots only because each refusal leaves them
      // as they were.
      const fs::path& root = bootstrap ? b_ : a_;
      auto [result, told, failed_close] = receive_delta(root, bootstrap, id, delta);
      ASSERT_FALSE(result);
      EXPECT_NE(told, "") << "the sending side hears of the failure";
      // The peer must be told at least this side's own top message; more detail may follow it, so
      // only the beginning is compared.
      EXPECT_EQ(told.rfind(result.error().message(), 0), 0u) << told;
      EXPECT_TRUE(failed_close);
      if (bootstrap) {
        EXPECT_FALSE(fs::exists(project_dir(b_, "p")));
      } else {
        EXPECT_EQ(delta_count(a_, "p"), 1u) << "only the local edit's delta";
        EXPECT_EQ(tasks(a_, "p").size(), 1u);
      }
    }
  }
}

// Each crafted blob of the hostile-input table, made on top of this very
// project, sent by a peer as its delta: the receiving side either takes it
// whole (a sound snapshot) or fails with nothing written, tells the sender
// and closes as failed. A bootstrap from any of them fails the same way.
TEST_F(SyncSessionTest, EveryCraftedBlobFromAPeerIsRefusedWithNothingWritten) {
  create(a_, "p");
  std::string id = project_id(a_, "p");
  const std::string base = testing::read_file(project_dir(a_, "p") / "base.quib");
  const quib::hostile::Bytes real_base(base.begin(), base.end());
  // Passing the project's real base lets the crafted blobs build on a history this project knows.
  // The same bytes serve below as the reference for an untouched base file.
  const quib::hostile::Project fixture = quib::hostile::make_project(&real_base);

  for (const quib::hostile::Case& c : quib::hostile::cases(fixture)) {
    for (bool bootstrap : {false, true}) {
      SCOPED_TRACE(fmt::format("{} in a {}", c.name, bootstrap ? "bootstrap" : "sync"));
      const fs::path& root = bootstrap ? b_ : a_;
      // Counted afresh for every blob, because a snapshot accepted in an earlier round may have
      // added a delta file or tasks.
      const size_t deltas = delta_count(a_, "p");
      const size_t task_count = tasks(a_, "p").size();
      auto [result, told, failed_close] = receive_delta(root, bootstrap, id, c.blob);
      // A snapshot into a project brings only its changes, which may be
      // sound ones: the receiver then reports them imported.
      if (!bootstrap && c.is_snapshot && told.empty()) {
        // Both ends must agree: the sender heard no error, so the session here has to have
        // succeeded. State checks are skipped for this blob, since it was allowed to change the
        // project. A bootstrap never gets this way out.
        EXPECT_TRUE(result) << result.error().message();
        continue;
      }
      ASSERT_FALSE(result);
      EXPECT_NE(told, "") << "the sending side hears of the failure";
      EXPECT_TRUE(failed_close);
      if (bootstrap) {
        EXPECT_FALSE(fs::exists(project_dir(b_, "p")));
      } else {
        EXPECT_EQ(delta_count(a_, "p"), deltas);
        // Compared byte for byte, because a rewritten base would not alter the number of delta
        // files.
        EXPECT_EQ(testing::read_file(project_dir(a_, "p") / "base.quib"), base);
        EXPECT_EQ(tasks(a_, "p").size(), task_count);
      }
    }
  }
}

// The other way round: this side sends its delta, and the peer reports that
// it could not take it. This side ends at once with the peer's reason, as a
// failure, in a sync of one project and in a sync of all shared projects.
TEST_F(SyncSessionTest, PeerThatRefusesOurDeltaEndsTheSession) {
  create(a_, "p");
  add_task(a_, "p", "task");
  std::string id = project_id(a_, "p");
  for (bool all : {false, true}) {
    SCOPED_TRACE(all ? "all shared projects" : "one project");
    Captured console;
    bool failed_close = false;
    auto result = run_against(
        a_, all ? std::nullopt : std::optional<std::string_view>("p"), console,
        [&](SyncChannel& peer) {
          std::vector<ProjectEntry> entries{{"p", id, {}}};
          ASSERT_TRUE(peer.send_json(all ? SyncHandshake{SyncHandshake::SyncAll{entries}}.serialize()
                                         : SyncHandshake{SyncHandshake::Sync{"p", id, {}}}.serialize()));
          ASSERT_TRUE(peer.receive_json());
          ASSERT_TRUE(peer.receive_bytes());
          // With nothing to import here, the only thing that can make this session fail is the
          // report sent next.
          ASSERT_TRUE(peer.send_bytes({}));
          // The raw string leaves the JSON escapes for the parser, which turns them into a real
          // escape character and a newline. Each comes out as one space in the expected text,
          // hence the two spaces before "[31m": one from the message itself and one in place of
          // the escape character.
          ASSERT_TRUE(peer.send_json(R"({"error":"failed to import peer delta: \u001b[31mbad\nblob"})"));
        },
        true, &failed_close);
    ASSERT_FALSE(result);
    EXPECT_EQ(chain(result.error()), (std::vector<std::string>{"peer failed", "failed to import peer delta:  [31mbad blob"}));
    EXPECT_TRUE(failed_close);
  }
}

// Two sessions that both report imports: each waits for the other's result
// and both end as a success.
TEST_F(SyncSessionTest, ImportResultsTravelBothWays) {
  create(a_, "p");
  add_task(a_, "p", "from a");
  // The pair is made here and not through run_both because the test needs the record of what each
  // end sent.
  auto [a_end, b_end] = MemoryChannel::pair();
  Captured a_console, b_console;
  auto b_done = std::async(std::launch::async, [&, b_end = std::move(b_end)]() mutable {
    Result<> r = run_sync_exchange(*b_end, std::nullopt, b_, b_console.console());
    // The pair takes a copy of the sent messages once the session has ended. B's channel end
    // belongs to the task, so a reference into it would not be a sound thing to hand back.
    return std::pair{std::move(r), b_end->sent()};
  });
  Result<> a = run_sync_exchange(*a_end, open(a_, "p"), a_, a_console.console());
  auto [b, b_sent] = b_done.get();
  ASSERT_TRUE(a) << a.error().message();
  ASSERT_TRUE(b) << b.error().message();
  const std::string imported = R"({"imported":true})";
  // The cast gives both pointers the same const type, which the braced list needs to deduce its
  // element type. The result must be the last message of each side, so it follows that side's
  // delta; A sends it too, although B had nothing of its own to offer.
  for (const std::vector<std::vector<std::uint8_t>>* sent : {&a_end->sent(), static_cast<const std::vector<std::vector<std::uint8_t>>*>(&b_sent)}) {
    ASSERT_FALSE(sent->empty());
    EXPECT_EQ(std::string(sent->back().begin(), sent->back().end()), imported);
  }
  EXPECT_FALSE(a_end->closed_failed());
  EXPECT_EQ(tasks(b_, "p").size(), 1u);
}

}  // namespace
}  // namespace kiv
