// `kiv sync` between two HOME folders on this machine, with the shipped
// wormhole settings: the test moves itself into private mount and network
// namespaces, maps the rendezvous host name to 127.0.0.1 there through a
// bind-mounted hosts file, and runs the Debian mailbox server on
// 127.0.0.1:4000 of its own loopback. Nothing outside the namespaces is
// touched and no packet leaves the private loopback. Needs root.
#include <net/if.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/blob/blob_header.h"
#include "engine/doc/quib.h"
#include "src/cmd/sync.h"
#include "src/db/db.h"
#include "src/sync/handshake.h"
#include "src/wormhole/wormhole.h"
#include "tests/support/mailbox_server.h"
#include "tests/support/process.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A kiv process in its own process group with the given environment, its
// streams in `<log_base>.out` and `.err`; stopped by pid when it outlives
// its wait.
class Child : public testing::LoggedChild {
 public:
  // The command comes from a static helper because the base class needs it before this object
  // exists.
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env, const fs::path& cwd,
        const fs::path& log_base)
      : LoggedChild(command(argv, env, cwd), log_base) {}

  // The exit status, or none (after killing it) when it outlives `limit`.
  std::optional<int> wait(std::chrono::milliseconds limit) {
    auto exit = wait_for(limit);
    if (!exit) {
      // Records the failure without ending the test, since a fatal assertion needs a function
      // returning void. The caller gets no status and can still read the logs of both sides.
      ADD_FAILURE() << "process " << pid() << " did not finish; stderr: " << err();
      return std::nullopt;
    }
    return exit->code();
  }

 private:
  static testing::Command command(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                                  const fs::path& cwd) {
    testing::Command command;
    command.argv = argv;
    command.env = env;
    command.cwd = cwd;
    command.grouping = testing::Grouping::kOwnGroup;
    return command;
  }
};

// Private mount and network namespaces for the whole test process. Returns
// why it could not be set up, or the empty text.
std::string enter_private_namespaces(const fs::path& scratch) {
  if (geteuid() != 0) return "needs root";
  // unshare moves the calling thread, so this has to run before the suite starts other threads.
  // Threads and child processes created later inherit both namespaces, which is how kiv, the
  // mailbox server and the scripted peers come to share one loopback.
  if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) return std::string("unshare: ") + std::strerror(errno);
  // A new mount namespace can still share mount events with the one it was copied from. Making the
  // whole tree private first keeps the bind mount below from spreading to the machine's own
  // /etc/hosts.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::string("making / private: ") + std::strerror(errno);
  }
  fs::path hosts = scratch / "hosts";
  // The unnamed stream is destroyed at the end of this statement, so the text is flushed and the
  // file closed before it is mounted.
  std::ofstream(hosts) << "127.0.0.1 localhost\n::1 localhost\n127.0.0.1 relay.magic-wormhole.io\n";
  if (mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
    return std::string("bind-mounting the hosts file: ") + std::strerror(errno);
  }
  // A new network namespace starts with its loopback down.
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  // Zeroed, so copying at most IFNAMSIZ - 1 characters leaves the interface name terminated.
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  if (fd < 0 || ioctl(fd, SIOCGIFFLAGS, &request) != 0) return "reading the loopback's flags";
  // The flags are read first and added to, because SIOCSIFFLAGS sets the whole flag word and would
  // drop the ones left out. The cast undoes the promotion to int made by the | operator.
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
  if (ioctl(fd, SIOCSIFFLAGS, &request) != 0) return "bringing the loopback up";
  close(fd);
  return "";
}

// The namespaces belong to the process and are entered once for the suite. Each test then gets a
// directory of its own, holding the HOME folders of sides "a" and "b", and its own mailbox server.
// The servers all use port 4000, so TearDown drops one before the next test starts another.
class SyncProcessTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/kiv-sync-process-XXXXXX";
    suite_dir_ = mkdtemp(pattern);
    setup_problem_ = enter_private_namespaces(suite_dir_);
  }
  static void TearDownTestSuite() {
    umount("/etc/hosts");
    fs::remove_all(suite_dir_);
  }

  void SetUp() override {
    // The skip returns from SetUp before any directory or server is made and the test body does
    // not run. TearDown still does, and resetting the empty server pointer has no effect.
    if (!setup_problem_.empty()) GTEST_SKIP() << "private namespaces unavailable: " << setup_problem_;
    dir_ = suite_dir_ / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(dir_);
    // Each side has two working directories. Commands run in "work", where a project can be bound,
    // while "elsewhere" stays unbound so that a plain sync there selects no single project.
    for (const char* side : {"a", "b"}) {
      fs::create_directories(dir_ / side / "work");
      fs::create_directories(dir_ / side / "elsewhere");
    }
    start_server();
  }
  void TearDown() override { server_.reset(); }

  void start_server() {
    testing::MailboxServer::Options options;
    options.dir = dir_;
    options.port = 4000;
    options.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + dir_.string()};
    options.cwd = dir_;
    server_ = testing::MailboxServer::start(options);
    // A fatal assertion returns from this helper alone, but a fatal failure during SetUp also
    // keeps googletest from running the test body.
    ASSERT_TRUE(server_) << "mailbox server did not start: " << testing::read_file(dir_ / "mailbox-4000.err");
  }

  fs::path home(const std::string& side) const { return dir_ / side; }
  fs::path work(const std::string& side) const { return dir_ / side / "work"; }
  // The data root kiv uses under the side's HOME. Tests open, copy and delete projects here
  // directly, next to what the kiv processes do.
  fs::path root(const std::string& side) const { return home(side) / ".local/share/kiv"; }

  std::unique_ptr<Child> start(const std::string& side, const fs::path& cwd, const std::vector<std::string>& args) {
    std::vector<std::string> argv{KIV_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    // Numbers the logs across both sides and all tests of the process, so a later run does not
    // share a log with an earlier one: a first run on A logs to a-1.out and a-1.err, a following
    // one on B to b-2.out and b-2.err.
    static int counter = 0;
    return std::make_unique<Child>(argv, std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + home(side).string()},
                                   cwd, dir_ / (side + "-" + std::to_string(++counter)));
  }

  // What one finished process left behind. The status is -1 when it had to be killed for outliving
  // its limit, which no test expects, so a hang shows up as a wrong status.
  struct Run {
    int status = -1;
    std::string out, err;
  };
  Run kiv(const std::string& side, const std::vector<std::string>& args) { return kiv_in(side, work(side), args); }
  Run kiv_in(const std::string& side, const fs::path& cwd, const std::vector<std::string>& args) {
    auto child = start(side, cwd, args);
    Run run;
    run.status = child->wait(60s).value_or(-1);
    run.out = child->out();
    run.err = child->err();
    return run;
  }
  // For setup commands that have to succeed. The assertion returns from this helper and not from
  // the test, which is marked as failed but goes on with its next line.
  void ok(const std::string& side, const std::vector<std::string>& args) {
    Run run = kiv(side, args);
    ASSERT_EQ(run.status, 0) << run.err;
  }

  // The code the code-printing side shows, once it has shown it.
  static std::string wait_for_code(Child& child, bool json) {
    // Polls the growing log file, since the process keeps running and waits for its peer after
    // showing the code.
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      // With --json the code is in an object on stdout; otherwise it is in the command line
      // suggested on stderr.
      std::string text = json ? child.out() : child.err();
      std::string marker = json ? "{\"code\":\"" : "  kiv sync ";
      if (size_t at = text.find(marker); at != std::string::npos) {
        size_t start = at + marker.size();
        size_t end = text.find_first_of(json ? "\"" : "\n", start);
        // The log can be read while a line is half written, so a code counts once the character
        // after it is there. With {"code":"12-ab and no closing quote yet, the search gives npos
        // and the next round reads the file again.
        if (end != std::string::npos) return text.substr(start, end - start);
      }
      if (!child.running()) break;
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "no code shown: " << child.err();
    return "";
  }

  struct Pair {
    Run a, b;
    std::string code;
  };
  // `kiv sync` on A (showing the code) and `kiv sync CODE` on B.
  Pair sync(const fs::path& a_cwd, const fs::path& b_cwd, bool a_json = false, bool b_json = false) {
    // A has to run first and show its code, because B takes that code as an argument. Both
    // processes are then alive together, and the two waits below run one after the other.
    std::vector<std::string> a_args{"sync"};
    if (a_json) a_args.push_back("--json");
    auto a = start("a", a_cwd, a_args);
    Pair pair;
    pair.code = wait_for_code(*a, a_json);
    std::vector<std::string> b_args{"sync", pair.code};
    if (b_json) b_args.push_back("--json");
    auto b = start("b", b_cwd, b_args);
    // B is waited for first, and A then gets 30 s more, as the two should end at about the same
    // time. The logs are read after both waits, so they hold the complete output.
    pair.b.status = b->wait(90s).value_or(-1);
    pair.a.status = a->wait(30s).value_or(-1);
    pair.a.out = a->out();
    pair.a.err = a->err();
    pair.b.out = b->out();
    pair.b.err = b->err();
    return pair;
  }

  // Counts the entries of the project's changes folder. A missing folder counts as 0 and is
  // checked for first, because directory_iterator throws on a path that does not exist.
  static size_t delta_files(const fs::path& root, const std::string& name) {
    fs::path changes = root / "projects" / name / "changes";
    if (!fs::exists(changes)) return 0;
    return static_cast<size_t>(std::distance(fs::directory_iterator(changes), fs::directory_iterator()));
  }
  // Reads the id from the stored project within the test process. A project that does not open, or
  // has no readable id, gives the empty text.
  static std::string project_id(const fs::path& root, const std::string& name) {
    auto project = open_project(root, name);
    if (!project) return "";
    return read_project_id(*project->doc).value_or("");
  }

  fs::path dir_;
  std::unique_ptr<testing::MailboxServer> server_;
  static inline fs::path suite_dir_;
  static inline std::string setup_problem_;
};

// Three syncs in a row over the same two sides: B starts with nothing, then both have edits the
// other lacks, then neither has anything new.
TEST_F(SyncProcessTest, BootstrapThenConcurrentEditsConverge) {
  ok("a", {"project", "init", "p"});
  ok("a", {"create", "first task", "-p", "high"});
  ok("a", {"create", "second task", "--labels", "x"});

  Pair first = sync(work("a"), work("b"));
  ASSERT_EQ(first.a.status, 0) << first.a.err;
  ASSERT_EQ(first.b.status, 0) << first.b.err;
  // B has no history yet, so A must send everything. Exporting the updates since the empty version
  // gives that same blob, and its size is the byte count expected in both reports.
  std::string blob_size = std::to_string(
      open_project(root("a"), "p")->doc->export_blob(quib::ExportMode::updates({}))->size());
  EXPECT_EQ(first.a.err, "wormhole: run on the other machine:\n\n  kiv sync " + first.code +
                             "\n\nwaiting for peer...\nwormhole: connected, syncing...\n"
                             "synced: p (sent " + blob_size + " bytes, received 0 bytes)\n"
                             "info: peer had no new changes\n");
  // The mirror image of A's report: what A counts as sent, B counts as received, and B is the side
  // that imported something.
  EXPECT_EQ(first.b.err, "wormhole: connecting...\nwormhole: connected, bootstrapping from peer...\n"
                         "synced: p (sent 0 bytes, received " + blob_size + " bytes)\ninfo: imported peer changes\n");
  EXPECT_EQ(first.a.out + first.b.out, "");

  Run listed = kiv("b", {"--project", "p", "list"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_NE(listed.out.find("first task"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("second task"), std::string::npos) << listed.out;
  // Bootstrapping stores the project but does not bind B's working directory, so a command without
  // --project still fails until the bind below.
  Run unbound = kiv("b", {"list"});
  EXPECT_EQ(unbound.status, 1);
  EXPECT_NE(unbound.err.find("no project selected"), std::string::npos) << unbound.err;

  // Edits on both sides, the same task's title and labels included.
  ok("b", {"project", "bind", "p"});
  Run exported = kiv("a", {"export"});
  // Cuts the first id out of the export: 6 is the length of "id":" with its quotes and colon, and
  // 26 that of a ULID in text form.
  std::string shared_id = exported.out.substr(exported.out.find("\"id\":\"") + 6, 26);
  ok("a", {"create", "made on a"});
  ok("b", {"create", "made on b"});
  ok("a", {"update", shared_id, "--title", "title from a"});
  ok("b", {"update", shared_id, "--title", "title from b"});
  ok("a", {"label", "add", shared_id, "from-a"});
  ok("b", {"label", "add", shared_id, "from-b"});

  Pair second = sync(work("a"), work("b"));
  ASSERT_EQ(second.a.status, 0) << second.a.err;
  ASSERT_EQ(second.b.status, 0) << second.b.err;
  EXPECT_NE(second.a.err.find("info: imported peer changes"), std::string::npos);
  Run export_a = kiv("a", {"export"});
  Run export_b = kiv("b", {"export"});
  // Both sides changed the same title, and the test leaves open which one wins. It requires that
  // both made the same choice, by comparing the whole exports.
  EXPECT_EQ(export_a.out, export_b.out);
  EXPECT_NE(export_a.out.find("made on a"), std::string::npos);
  EXPECT_NE(export_a.out.find("made on b"), std::string::npos);
  // Labels merge instead of replacing each other: the one added on A and the one added on B are
  // both kept, in one order on both sides.
  EXPECT_NE(export_a.out.find("\"labels\":[\"from-a\",\"from-b\"]"), std::string::npos) << export_a.out;

  // With nothing left to exchange, another sync must succeed and leave both exports as they were.
  Pair third = sync(work("a"), work("b"));
  ASSERT_EQ(third.a.status, 0) << third.a.err;
  ASSERT_EQ(third.b.status, 0) << third.b.err;
  EXPECT_EQ(kiv("a", {"export"}).out, export_a.out);
  EXPECT_EQ(kiv("b", {"export"}).out, export_a.out);
}

TEST_F(SyncProcessTest, SameNameDifferentIdsFailsOnBothSides) {
  ok("a", {"project", "init", "p"});
  ok("b", {"project", "init", "p"});
  // Each init made an id of its own, so the equal names do not make these the same project.
  std::string id_a = project_id(root("a"), "p"), id_b = project_id(root("b"), "p");
  Pair pair = sync(work("a"), work("b"));
  EXPECT_EQ(pair.a.status, 1);
  EXPECT_EQ(pair.b.status, 1);
  const std::string tail =
      ". If this is the same logical project, remove the accidentally initted local copy and bootstrap with 'kiv "
      "sync' instead of running 'kiv project init <project>' on both machines\n";
  // Each side names its own id as local and the other's as peer, so the two messages carry the ids
  // in opposite order.
  EXPECT_NE(pair.a.err.find("error: project identity mismatch: local 'p' (" + id_a + ") vs peer 'p' (" + id_b +
                            ")" + tail),
            std::string::npos)
      << pair.a.err;
  EXPECT_NE(pair.b.err.find("error: project identity mismatch: local 'p' (" + id_b + ") vs peer 'p' (" + id_a +
                            ")" + tail),
            std::string::npos)
      << pair.b.err;
  // A project that was only initialized has no change files, so a count of 0 shows that nothing
  // from the peer was stored.
  EXPECT_EQ(delta_files(root("a"), "p"), 0u);
  EXPECT_EQ(delta_files(root("b"), "p"), 0u);
}

TEST_F(SyncProcessTest, AllSharedProjectsInIdOrder) {
  std::vector<std::string> names{"zeta", "alpha", "mid"};
  for (const auto& name : names) {
    ok("a", {"project", "init", name});
    ok("a", {"--project", name, "create", "task of " + name});
  }
  fs::create_directories(root("b") / "projects");
  for (const auto& name : names) {
    // Copying the folder carries the project id along, which is what makes the projects shared.
    // The copy of "mid" is called "other" on B, giving one id with two names.
    fs::copy(root("a") / "projects" / name, root("b") / "projects" / (name == "mid" ? "other" : name),
             fs::copy_options::recursive);
  }
  // A change that exists on B alone, looked for on A under the name "mid" at the end of the test.
  ok("b", {"--project", "other", "create", "made on b"});
  // The id comes first in the pair, so sorting orders by id. The names were picked out of
  // alphabetical order and do not affect the expected sequence.
  std::vector<std::pair<std::string, std::string>> by_id;
  for (const auto& name : names) by_id.emplace_back(project_id(root("a"), name), name);
  std::sort(by_id.begin(), by_id.end());

  // Neither directory is bound to a project and no --project is given, so both sides offer all
  // their projects.
  Pair pair = sync(dir_ / "a" / "elsewhere", dir_ / "b" / "elsewhere");
  ASSERT_EQ(pair.a.status, 0) << pair.a.err;
  ASSERT_EQ(pair.b.status, 0) << pair.b.err;
  std::vector<std::string> a_synced, b_synced;
  for (const auto& [side, text] : {std::pair{&a_synced, pair.a.err}, std::pair{&b_synced, pair.b.err}}) {
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      // Takes the project name out of a report line: "synced: " is 8 characters long and the name
      // ends at the next space. In "synced: zeta (sent", that space is at 12, so 12 - 8 = 4
      // characters are kept.
      if (line.rfind("synced: ", 0) == 0) side->push_back(line.substr(8, line.find(' ', 8) - 8));
    }
  }
  std::vector<std::string> expected_a, expected_b;
  for (const auto& [id, name] : by_id) {
    expected_a.push_back(name);
    // Each side reports its own local name, so B's list has "other" where A's has "mid", at the
    // same position.
    expected_b.push_back(name == "mid" ? "other" : name);
  }
  EXPECT_EQ(a_synced, expected_a) << pair.a.err;
  EXPECT_EQ(b_synced, expected_b) << pair.b.err;
  std::string warning = "warning: project name mismatch for id " + project_id(root("a"), "mid") +
                        ": local 'mid', peer 'other' \u2014 syncing by id\n";
  EXPECT_NE(pair.a.err.find(warning), std::string::npos) << pair.a.err;
  EXPECT_NE(pair.a.err.find("wormhole: connected, syncing all shared projects...\n"), std::string::npos);
  // The task made in B's "other" arrived in A's "mid", so the pairing went by id and the differing
  // name did not stop it.
  EXPECT_NE(kiv("a", {"--project", "mid", "list"}).out.find("made on b"), std::string::npos);
}

// A backup copy kept under projects/ holds the id of the project it copies.
// Syncing all projects with such a side would pair the two streams by
// entry, not by id: both sides refuse before any delta goes either way, and
// neither waits for the other.
TEST_F(SyncProcessTest, DuplicateProjectIdOnEitherSideIsRefusedOnBoth) {
  for (const std::string duplicated : {"a", "b"}) {
    SCOPED_TRACE("the copy is on " + duplicated);
    // Both rounds use the same HOME folders, so the data roots are cleared to start the second
    // round without the first one's copy.
    fs::remove_all(root("a"));
    fs::remove_all(root("b"));
    ok("a", {"project", "init", "p"});
    ok("a", {"--project", "p", "create", "task on a"});
    fs::create_directories(root("b") / "projects");
    fs::copy(root("a") / "projects" / "p", root("b") / "projects" / "p", fs::copy_options::recursive);
    // Made before the two tasks below, so the backup has the same id as its original but an older
    // history.
    fs::copy(root(duplicated) / "projects" / "p", root(duplicated) / "projects" / "p-backup",
             fs::copy_options::recursive);
    // Gives both sides something the other lacks. Had any delta been exchanged, it would show in
    // the file counts or in the task lists checked below.
    ok("a", {"--project", "p", "create", "newer on a"});
    ok("b", {"--project", "p", "create", "newer on b"});
    std::string id = project_id(root("a"), "p");
    // Keyed by side and name joined, such as "ap-backup". The side without the copy counts 0 for
    // it, and must still do so afterwards.
    std::map<std::string, size_t> before;
    for (const std::string side : {"a", "b"}) {
      for (const std::string name : {"p", "p-backup"}) before[side + name] = delta_files(root(side), name);
    }

    auto a = start("a", dir_ / "a" / "elsewhere", {"sync"});
    std::string code = wait_for_code(*a, false);
    auto b = start("b", dir_ / "b" / "elsewhere", {"sync", code});
    // Shorter limits than in sync(), because a refusal needs no long exchange. A side left waiting
    // for the other is killed and gives no status, which does not equal the expected 1.
    std::optional<int> b_status = b->wait(20s);
    std::optional<int> a_status = a->wait(10s);
    EXPECT_EQ(a_status, 1) << a->err();
    EXPECT_EQ(b_status, 1) << b->err();

    const std::string names = "projects 'p' and 'p-backup' have the same project id " + id;
    // The side holding the copy must blame its local projects and name the folder to clean up,
    // while the other must blame its peer. Which log is which changes with the round.
    std::string own = (duplicated == "a" ? a : b)->err(), peer = (duplicated == "a" ? b : a)->err();
    EXPECT_NE(own.find("error: local " + names + ": move one of them out of '" +
                       (root(duplicated) / "projects").string() + "' before syncing all projects\n"),
              std::string::npos)
        << own;
    EXPECT_NE(peer.find("error: peer's " + names +
                        ": the peer must move one of them away before syncing all projects\n"),
              std::string::npos)
        << peer;
    for (const auto& text : {own, peer}) EXPECT_EQ(text.find("synced:"), std::string::npos) << text;
    for (const std::string side : {"a", "b"}) {
      for (const std::string name : {"p", "p-backup"}) {
        EXPECT_EQ(delta_files(root(side), name), before[side + name]) << side << " " << name;
      }
    }
    EXPECT_EQ(kiv("b", {"--project", "p", "list"}).out.find("newer on a"), std::string::npos);
    EXPECT_EQ(kiv("a", {"--project", "p", "list"}).out.find("newer on b"), std::string::npos);
  }
}

TEST_F(SyncProcessTest, NoProjectsOnEitherSide) {
  Pair text = sync(work("a"), work("b"));
  ASSERT_EQ(text.a.status, 0) << text.a.err;
  ASSERT_EQ(text.b.status, 0) << text.b.err;
  // A's output begins with the code and the waiting text, so its end is searched for; B's has no
  // varying part and is compared whole.
  EXPECT_NE(text.a.err.find("wormhole: connected, bootstrapping from peer...\ninfo: no shared projects to sync\n"),
            std::string::npos)
      << text.a.err;
  EXPECT_EQ(text.b.err, "wormhole: connecting...\nwormhole: connected, bootstrapping from peer...\n"
                        "info: no shared projects to sync\n");

  Pair json = sync(work("a"), work("b"), true, true);
  ASSERT_EQ(json.a.status, 0) << json.a.err;
  ASSERT_EQ(json.b.status, 0) << json.b.err;
  // With --json, A prints two objects on separate lines, first the code and then the result. B was
  // given the code and prints the result alone.
  EXPECT_EQ(json.a.out, "{\"code\":\"" + json.code + "\"}\n{\"reason\":\"no_shared_projects\",\"synced\":false}\n");
  EXPECT_EQ(json.b.out, "{\"reason\":\"no_shared_projects\",\"synced\":false}\n");
  EXPECT_EQ(json.a.err, "");
  EXPECT_EQ(json.b.err, "");
}

TEST_F(SyncProcessTest, CodeIsCheckedAfterTheProjectOpensAndBeforeConnecting) {
  server_->stop();  // nothing may be contacted
  Run bad_code = kiv("a", {"sync", "nodash"});
  EXPECT_EQ(bad_code.status, 1);
  // rfind with position 0 can match at the start alone, so this checks that the output begins with
  // the error.
  EXPECT_EQ(bad_code.err.rfind("error: invalid wormhole code\ncaused by: ", 0), 0u) << bad_code.err;
  // The code is just as bad here, so the error that appears shows the order: the project is opened
  // first and its failure hides the one about the code.
  Run missing = kiv("a", {"--project", "nope", "sync", "nodash"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("project 'nope' is not initialized"), std::string::npos) << missing.err;
}

// kiv against a peer of this test's own making, over the same server.
class ScriptedPeer {
 public:
  // Opens the mailbox at once, so that code() can be handed to kiv before run() starts the
  // exchange. The configuration can be replaced to announce another version than the shipped one.
  explicit ScriptedPeer(const wormhole::AppConfig& config = wormhole_app_config()) {
    auto mailbox = wormhole::create_mailbox(config, 2);
    if (!mailbox) {
      ADD_FAILURE() << mailbox.error().message();
      return;
    }
    // Copied out before the mailbox is moved into the member on the next line.
    code_ = mailbox->code().text();
    mailbox_.emplace(std::move(*mailbox));
  }
  const std::string& code() const { return code_; }
  // Runs `script` with the connected wormhole on its own thread.
  template <class Script>
  std::future<void> run(Script script) {
    // Runs on a thread of its own because the test's thread blocks while it waits for kiv. The
    // lambda holds this, and the scripts refer to locals of the test, so these must outlive the
    // future.
    return std::async(std::launch::async, [this, script]() mutable {
      // Moves the mailbox out, so run() works once per peer and a further exchange needs a new
      // ScriptedPeer.
      auto connected = wormhole::key_exchange(std::move(*mailbox_));
      ASSERT_TRUE(connected) << connected.error().message();
      script(*connected);
    });
  }

 private:
  std::string code_;
  std::optional<wormhole::MailboxConnection> mailbox_;
};

TEST_F(SyncProcessTest, EmptySideSendsTheShortSyncAllAndRefusesAnOldPeer) {
  ScriptedPeer peer;
  std::string received;
  auto done = peer.run([&](wormhole::Wormhole& wormhole) {
    auto handshake = wormhole.receive_json();
    ASSERT_TRUE(handshake);
    received = *handshake;
    // Answers kiv's handshake with a plain Bootstrap, as a peer without SyncAll would.
    ASSERT_TRUE(wormhole.send_json(SyncHandshake{SyncHandshake::Bootstrap{}}.serialize()));
  });
  Run run = kiv("b", {"sync", peer.code()});
  // get() below has no time limit. If the script is still blocked after 20 s, stopping the server
  // takes away the connection it waits on.
  if (done.wait_for(20s) != std::future_status::ready) server_->stop();
  // Also makes the thread's writes to the captured locals visible here, so they must not be read
  // before this line.
  done.get();
  EXPECT_EQ(received, "{\"mode\":\"SyncAll\",\"projects\":[]}");
  EXPECT_EQ(received.size(), 32u);
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("error: peer is running an older version of kiv that does not support SyncAll. Upgrade kiv "
                         "on both machines and try again\n"),
            std::string::npos)
      << run.err;
}

// A peer whose application version is {"v":1} alone does not report
// imports: kiv sends it no import result and waits for none, and the sync
// goes through both ways.
TEST_F(SyncProcessTest, APeerOfTheFirstVersionSyncsWithoutImportResults) {
  ok("a", {"project", "init", "p"});
  ok("a", {"create", "made on a"});
  const std::string id = project_id(root("a"), "p");
  // The peer's change: a task made on a copy of the project under B's
  // device id.
  fs::create_directories(root("b") / "projects");
  fs::copy(root("a") / "projects" / "p", root("b") / "projects" / "p", fs::copy_options::recursive);
  // The name of the new change file is not known in advance. The folder is listed before the
  // create, and the file missing from that list afterwards is the peer's delta.
  std::set<fs::path> before;
  for (const auto& entry : fs::directory_iterator(root("b") / "projects/p/changes")) {
    before.insert(entry.path().filename());
  }
  ok("b", {"--project", "p", "create", "made by the old peer"});
  std::vector<std::uint8_t> peer_delta;
  for (const auto& entry : fs::directory_iterator(root("b") / "projects/p/changes")) {
    if (before.contains(entry.path().filename())) continue;
    std::string bytes = testing::read_file(entry.path());
    peer_delta.assign(bytes.begin(), bytes.end());
  }
  ASSERT_FALSE(peer_delta.empty());

  const wormhole::AppConfig shipped = wormhole_app_config();
  // Keeps the shipped application id and server address, so that both sides meet on the same
  // server, and replaces only the announced version.
  ScriptedPeer peer(wormhole::AppConfig{shipped.app_id, shipped.rendezvous_url, nlohmann::json{{"v", 1}}});
  nlohmann::json kiv_version;
  std::size_t received = 0;
  auto done = peer.run([&](wormhole::Wormhole& wormhole) {
    kiv_version = wormhole.peer_version();
    ASSERT_TRUE(wormhole.receive_json());
    ASSERT_TRUE(wormhole.send_json(SyncHandshake{SyncHandshake::Sync{"p", id, {}}}.serialize()));
    auto delta = wormhole.receive_bytes();
    ASSERT_TRUE(delta);
    received = delta->size();
    // The last message of this script: it sends no import result and reads none. If kiv waited for
    // one, its run would not end with the status 0 expected below.
    ASSERT_TRUE(wormhole.send_bytes(peer_delta));
    (void)wormhole.close(wormhole::Mood::kHappy);
  });
  Run run = kiv("a", {"sync", peer.code()});
  if (done.wait_for(20s) != std::future_status::ready) server_->stop();
  done.get();
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(kiv_version, (nlohmann::json{{"v", 1}, {"import_results", true}}));
  EXPECT_GT(received, 0u);
  // The counts are checked from the peer's side: what kiv says it sent is the size the script
  // received, and what it says it received is the size of the prepared delta.
  EXPECT_NE(run.err.find("synced: p (sent " + std::to_string(received) + " bytes, received " +
                         std::to_string(peer_delta.size()) + " bytes)\ninfo: imported peer changes\n"),
            std::string::npos)
      << run.err;
  Run listed = kiv("a", {"list"});
  EXPECT_NE(listed.out.find("made by the old peer"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("made on a"), std::string::npos) << listed.out;
}

// A peer that sends a hostile or damaged delta, in a sync and in a
// bootstrap: kiv writes nothing, fails, and tells the peer, which is still
// waiting for kiv's import result, instead of leaving it waiting.
TEST_F(SyncProcessTest, HostileDeltaFromAPeerWritesNothingAndThePeerIsTold) {
  ok("a", {"project", "init", "p"});
  ok("a", {"create", "task"});
  std::string id = project_id(root("a"), "p");
  auto history = *open_project(root("a"), "p")->doc->export_blob(quib::ExportMode::updates({}));
  // Cut short with its checksum made right again, so the body's decoders
  // must refuse it.
  std::vector<std::uint8_t> cut(history.begin(), history.end() - 9);
  quib::seal_blob(cut);
  // The first does not even have the form of a blob. The second passes the checksum and fails
  // later, so both stages of refusal are covered.
  const std::vector<std::vector<std::uint8_t>> deltas = {{'g', 'a', 'r', 'b', 'a', 'g', 'e', 0, 1, 2}, cut};

  // Two ways of syncing times two deltas make four runs against one server, each with a new peer
  // and code.
  for (bool bootstrap : {false, true}) {
    for (const auto& delta : deltas) {
      SCOPED_TRACE(bootstrap ? "bootstrap" : "sync");
      ScriptedPeer peer;
      std::string told;
      auto done = peer.run([&](wormhole::Wormhole& wormhole) {
        ASSERT_TRUE(wormhole.receive_json());
        ASSERT_TRUE(wormhole.send_json(SyncHandshake{SyncHandshake::Sync{"p", id, {}}}.serialize()));
        ASSERT_TRUE(wormhole.receive_bytes());
        ASSERT_TRUE(wormhole.send_bytes(delta));
        // Blocks until kiv reports its import. A kiv that failed silently would leave the script
        // here and the answer empty.
        auto answer = wormhole.receive_json();
        ASSERT_TRUE(answer);
        told = *answer;
        (void)wormhole.close(wormhole::Mood::kErrory);
      });
      // The bootstrapping side has no project and runs outside any binding.
      Run run = bootstrap ? kiv_in("b", dir_ / "b" / "elsewhere", {"sync", peer.code()})
                          : kiv("a", {"sync", peer.code()});
      if (done.wait_for(20s) != std::future_status::ready) server_->stop();
      done.get();
      EXPECT_EQ(run.status, 1) << run.err;
      const std::string failure = bootstrap ? "failed to import bootstrap delta from peer" : "failed to import peer delta";
      EXPECT_NE(run.err.find("error: " + failure + "\ncaused by: "), std::string::npos) << run.err;
      // The peer is told the same failure that kiv prints, followed by its cause, in an object
      // with the key "error".
      EXPECT_EQ(told.rfind("{\"error\":\"" + failure + ": ", 0), 0u) << told;
      EXPECT_EQ(delta_files(root("a"), "p"), 1u) << "only the create's delta";
      // A refused bootstrap must not leave a half-made project behind on B.
      EXPECT_FALSE(fs::exists(root("b") / "projects" / "p"));
    }
  }
  // The project on A still opens after the refused deltas.
  EXPECT_EQ(kiv("a", {"list"}).status, 0);
}

}  // namespace
}  // namespace kiv
