// Damaged base snapshots and delta files met by the kiv binary: each is an
// `error:` line and status 1 (or, for a delta, a warning while the rest of
// the project is read), never a signal, within a bounded address space, and
// no stored file is lost.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "fuzz/support/doc_fuzz.h"
#include "src/db/project.h"
#include "tests/engine/blob/hostile_inputs.h"
#include "tests/src/main/run_kiv.h"

namespace kiv::testing {
namespace {

namespace fs = std::filesystem;
using quib::hostile::Bytes;

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer reserves terabytes of address space up front.
constexpr bool kLimitAddressSpace = false;
#else
constexpr bool kLimitAddressSpace = true;
#endif

// The most address space one kiv run may take: far below the gigabytes that
// forged sections used to claim, far above what these small projects need.
constexpr long kAddressSpaceKiB = 1024 * 1024;

Bytes read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void write_bytes(const fs::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The files under `dir`, by path relative to it, with their bytes.
std::map<std::string, Bytes> files_under(const fs::path& dir) {
  std::map<std::string, Bytes> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file() && e.path().filename() != "lock") out[fs::relative(e.path(), dir).string()] = read_bytes(e.path());
  }
  return out;
}

// One HOME holding a copy of the template's data, where kiv runs under an
// address-space limit.
class Home {
 public:
  explicit Home(const fs::path& data) {
    fs::create_directories(fs::path(process_.home()) / ".local/share");
    fs::copy(data, fs::path(process_.home()) / ".local/share/kiv", fs::copy_options::recursive);
  }
  fs::path project() const { return fs::path(process_.home()) / ".local/share/kiv/projects/demo"; }

  Outcome kiv(const std::vector<std::string>& args) {
    Command line = process_.command(args);
    line.env = std::vector<std::string>{"HOME=" + process_.home(), "PATH=/usr/bin:/bin", "KIV_PROJECT=demo"};
    if (kLimitAddressSpace) {
      std::vector<std::string> argv{"/bin/sh", "-c", fmt::format("ulimit -v {} && exec \"$0\" \"$@\"", kAddressSpaceKiB)};
      argv.insert(argv.end(), line.argv.begin(), line.argv.end());
      line.argv = std::move(argv);
    }
    return run_captured(std::move(line), process_.home() + "/.out", process_.home() + "/.err");
  }

 private:
  KivProcess process_;
};

bool has_compacting_dir(const fs::path& project) {
  for (const auto& e : fs::directory_iterator(project))
    if (e.path().filename().string().starts_with("changes.compacting")) return true;
  return false;
}

// A run on a damaged project ends on its own: status 0, or 1 with an
// `error:` line, never a signal.
void expect_ends_cleanly(const Outcome& run) {
  EXPECT_EQ(run.signal, 0) << run.err;
  ASSERT_TRUE(run.status == 0 || run.status == 1) << run.status << ": " << run.err;
  if (run.status == 1) {
    EXPECT_NE(run.err.find("error:"), std::string::npos) << run.err;
  }
}

TEST(HostileFiles, KivReportsEachAndKeepsEveryFile) {
  // A real project, with the fixture's changes on top of its base.
  KivProcess maker;
  const fs::path data = fs::path(maker.home()) / ".local/share/kiv";
  {
    const char* saved = std::getenv("HOME");
    const std::string saved_home = saved ? saved : "";
    setenv("HOME", maker.home().c_str(), 1);
    auto project = init_project(maker.home(), "demo");
    if (saved) setenv("HOME", saved_home.c_str(), 1); else unsetenv("HOME");
    ASSERT_TRUE(project) << project.error().message();
  }
  const fs::path template_dir = data / "projects/demo";
  const Bytes real_base = read_bytes(template_dir / "base.quib");
  const quib::hostile::Project fixture = quib::hostile::make_project(&real_base);
  write_bytes(template_dir / "base.quib", fixture.base);
  std::string sound_list;
  {
    Home sound(data);
    Outcome listed = sound.kiv({"list"});
    ASSERT_EQ(listed.status, 0) << listed.err;
    sound_list = listed.out;
  }

  for (const quib::hostile::Case& c : quib::hostile::cases(fixture)) {
    SCOPED_TRACE(c.name);
    Home home(data);
    const fs::path project = home.project();
    if (c.is_snapshot) {
      write_bytes(project / "base.quib", c.blob);
    } else {
      fs::create_directories(project / "changes");
      write_bytes(project / "changes/01J00000000000000000000000.quib", c.blob);
    }
    const auto stored = files_under(project);

    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"list"}, {"create", "after the damage"}, {"tidy"}, {"list"}}) {
      SCOPED_TRACE(args[0]);
      Outcome run = home.kiv(args);
      ASSERT_NO_FATAL_FAILURE(expect_ends_cleanly(run));
      if (!c.is_snapshot) {
        // A damaged delta is set aside with a warning; the rest of the
        // project reads and writes as before.
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_NE(run.err.find("warning:"), std::string::npos) << run.err;
      } else if (c.history_only && args[0] == "list") {
        // The tasks' state alone is read while no delta needs the
        // history: it prints as it did before the damage.
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, sound_list);
      } else {
        // A damaged base fails every command that reads what is damaged
        // and is never written over.
        EXPECT_EQ(run.status, 1) << run.out;
      }
      EXPECT_FALSE(has_compacting_dir(project));
    }
    // Nothing stored is gone: a damaged base stays as it was, and so does
    // a damaged delta (tidy keeps it beside the new base).
    const auto now = files_under(project);
    for (const auto& [path, bytes] : stored) {
      if (!c.is_snapshot && path == "base.quib") continue;
      auto it = now.find(path);
      ASSERT_NE(it, now.end()) << path;
      EXPECT_EQ(it->second, bytes) << path;
    }
  }
}

TEST(HostileFiles, KivTidiesSoundButUnusualDeltas) {
  KivProcess maker;
  const fs::path data = fs::path(maker.home()) / ".local/share/kiv";
  {
    const char* saved = std::getenv("HOME");
    const std::string saved_home = saved ? saved : "";
    setenv("HOME", maker.home().c_str(), 1);
    auto project = init_project(maker.home(), "demo");
    if (saved) setenv("HOME", saved_home.c_str(), 1); else unsetenv("HOME");
    ASSERT_TRUE(project) << project.error().message();
  }
  const Bytes real_base = read_bytes(data / "projects/demo/base.quib");
  const quib::hostile::Project fixture = quib::hostile::make_project(&real_base);
  write_bytes(data / "projects/demo/base.quib", fixture.base);

  for (const quib::hostile::Case& c : quib::hostile::sound_cases(fixture)) {
    SCOPED_TRACE(c.name);
    Home home(data);
    fs::create_directories(home.project() / "changes");
    write_bytes(home.project() / "changes/01J00000000000000000000000.quib", c.blob);
    for (const char* command : {"list", "tidy", "list"}) {
      SCOPED_TRACE(command);
      Outcome run = home.kiv({command});
      EXPECT_EQ(run.signal, 0) << run.err;
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_FALSE(has_compacting_dir(home.project()));
    }
    // The delta's changes are in the new base.
    EXPECT_FALSE(fs::exists(home.project() / "changes/01J00000000000000000000000.quib"));
  }
}

// Projects the fuzzer wrote (a base and delta files, some refused on import
// after their changes had entered the history): every command ends with a
// status, and tidy keeps every change the project opened with. These used
// to stop the process when tidy encoded a snapshot whose state lagged
// behind its history.
TEST(HostileFiles, FuzzedProjectsNeverStopKiv) {
  const fs::path corpus = fs::path(KIV_SOURCE_DIR) / "fuzz/corpus/project_open";
  int seen = 0;
  for (const auto& input : fs::directory_iterator(corpus)) {
    if (!input.path().filename().string().starts_with("finding_crash_")) continue;
    SCOPED_TRACE(input.path().filename().string());
    ++seen;
    const Bytes bytes = read_bytes(input.path());
    const auto blobs = kiv::fuzz::read_blobs(bytes.data(), bytes.size(), 12);
    ASSERT_FALSE(blobs.empty());
    KivProcess maker;
    const fs::path data = fs::path(maker.home()) / "kiv";
    fs::create_directories(data / "projects/demo/changes");
    write_bytes(data / "projects/demo/base.quib", blobs[0]);
    for (std::size_t i = 1; i < blobs.size(); ++i) {
      write_bytes(data / "projects/demo/changes" / fmt::format("01J00000000000000000000{}.quib", 100 + i), blobs[i]);
    }
    Home home(data);
    const fs::path root = home.project().parent_path().parent_path();
    auto opened = open_project(root, "demo");
    ASSERT_TRUE(opened) << opened.error().message();
    const quib::VersionVector before = opened->doc->oplog_vv();

    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"list"}, {"create", "after the damage"}, {"tidy"}, {"list"}}) {
      SCOPED_TRACE(args[0]);
      Outcome run = home.kiv(args);
      ASSERT_NO_FATAL_FAILURE(expect_ends_cleanly(run));
      EXPECT_FALSE(has_compacting_dir(home.project()));
    }
    auto after = open_project(root, "demo");
    ASSERT_TRUE(after) << after.error().message();
    EXPECT_TRUE(after->doc->oplog_vv().partial_cmp(before) >= 0)
        << fmt::format("{:?} after, {:?} before", after->doc->oplog_vv(), before);
  }
  EXPECT_GT(seen, 0);
}

}  // namespace
}  // namespace kiv::testing
