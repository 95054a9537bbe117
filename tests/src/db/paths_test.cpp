/*
 * Exercises the file layer on real folders: finding the data root from HOME, replacing files
 * atomically, appending and mapping reads, and keeping a device id. Failures come either from the
 * state of the disk, such as a directory in a file's place, or from `test_hooks::file_call_hook`,
 * which sees each FileCall and returns an errno, or 0 to let it go ahead. The hook is shared by
 * the whole process, so a test sets it just before the call it examines and clears it right after.
 * Checks cover both the error text and what is left on disk.
 */
#include "src/db/paths.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <regex>

#include "src/db/delta_files.h"
#include "src/db/file_ops.h"
#include "src/db/ulid.h"
#include "tests/src/db/db_fixture.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using PathsTest = DbTest;

TEST_F(PathsTest, DataRootIsUnderHomeAsItIs) {
  struct Case {
    std::optional<std::string> home;
    std::string expected;  // the root, or the error chain
  };
  // HOME is joined as it stands, so an empty one gives a relative root and is not the same as an
  // unset one. The byte 0xff occurs in no valid UTF-8 text, which gives the last row its own
  // cause.
  const Case cases[] = {
      {"/home/u", "/home/u/.local/share/kiv"},
      {"", ".local/share/kiv"},
      {"relative/dir", "relative/dir/.local/share/kiv"},
      {std::nullopt, "HOME is not set\nenvironment variable not found"},
      {"/home/\xff", "HOME is not set\nenvironment variable was not valid unicode"},
  };
  for (const Case& c : cases) {
    ScopedEnv env("HOME", c.home);
    auto root = data_root();
    EXPECT_EQ(root ? root->string() : chain(root.error()), c.expected) << c.home.value_or("<unset>");
  }
}

TEST_F(PathsTest, AtomicWriteCreatesParentsAndLeavesNoTemporaryFile) {
  fs::path target = root() / "a" / "b" / "file.json";
  ASSERT_TRUE(atomic_write(target, "first"));
  ASSERT_TRUE(atomic_write(target, "second"));
  EXPECT_EQ(slurp(target), "second");
  // Had either write left its temporary file beside the target, the listing would hold a second
  // name.
  EXPECT_EQ(entries(target.parent_path()), std::vector<std::string>{"file.json"});
}

TEST_F(PathsTest, AtomicWriteFailuresLeaveTheTargetAndTheTemporaryFile) {
  auto at_root = atomic_write("/", "x");
  ASSERT_FALSE(at_root);
  EXPECT_EQ(at_root.error().message(), "cannot atomically write root path '/'");

  // A non-empty directory in the target's place makes the rename fail; the
  // temporary file stays beside it.
  fs::path target = home() / "dir";
  spit(target / "inside", "keep");
  auto renamed = atomic_write(target, "x");
  ASSERT_FALSE(renamed);
  EXPECT_TRUE(renamed.error().message().starts_with("failed to atomically rename '" + (home() / "dir.").string()))
      << renamed.error().message();
  EXPECT_EQ(renamed.error().causes(), std::vector<std::string>{"Is a directory"});
  const std::vector<std::string> left = entries(home());
  // The checks by index need the names sorted: "dir" comes before "dir." followed by a ULID.
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0], "dir");
  EXPECT_TRUE(is_temporary_name(left[1]) && left[1].starts_with("dir.")) << left[1];
  EXPECT_EQ(slurp(home() / left[1]), "x");
  EXPECT_EQ(slurp(target / "inside"), "keep");

  // A parent that is a file cannot be created: the operating system's error
  // as it is.
  spit(home() / "plain", "");
  auto blocked = atomic_write(home() / "plain" / "x", "x");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(chain(blocked.error()), "Not a directory");
}

// Each file call of a write failing in turn: what the error says and what
// the target and its folder hold afterwards.
TEST_F(PathsTest, AtomicWriteReportsEveryFailedCall) {
  struct Case {
    FileCall call;
    std::string expected;  // {temp} and {dir} stand for the paths
    std::string content;   // of the target afterwards
    bool temporary_left;
  };
  // What is left depends on how far the write got. Up to the rename the target still reads "old",
  // and the temporary file stays once it has been opened. The folder is synced after the rename,
  // so that failure is reported although "new" is already in place and no temporary file remains.
  const Case cases[] = {
      {FileCall::kMkdir, "Input/output error", "old", false},
      {FileCall::kOpen, "failed to open temp file '{temp}'\nInput/output error", "old", false},
      {FileCall::kWrite, "Input/output error", "old", true},
      {FileCall::kFsync, "Input/output error", "old", true},
      {FileCall::kRename, "failed to atomically rename '{temp}' to '{dir}/file'\nInput/output error", "old", true},
      {FileCall::kDirFsync, "failed fsync on dir '{dir}'\nInput/output error", "new", false},
  };
  // The hook's lambda captures nothing, so what it compares against is kept in statics.
  static std::atomic<FileCall> failing;
  static std::atomic<int> opens;
  for (const Case& c : cases) {
    const fs::path dir = home() / "d";
    // Temporary files left by the round before would spoil the count of names below.
    fs::remove_all(dir);
    spit(dir / "file", "old");
    failing = c.call;
    test_hooks::file_call_hook = [](FileCall call, const char*) { return call == failing.load() ? EIO : 0; };
    auto written = atomic_write(dir / "file", "new");
    test_hooks::file_call_hook = nullptr;
    ASSERT_FALSE(written) << static_cast<int>(c.call);
    std::vector<std::string> names = entries(dir);
    std::string expected = c.expected;
    // The real name holds a fresh ULID, so both sides are brought to the same text: the expected
    // path is built with <ULID> in it, and the 26 characters in the actual message are replaced by
    // the same mark.
    if (auto at = expected.find("{temp}"); at != std::string::npos) expected.replace(at, 6, (dir / "file.<ULID>.tmp").string());
    if (auto at = expected.find("{dir}"); at != std::string::npos) expected.replace(at, 5, dir.string());
    EXPECT_EQ(std::regex_replace(chain(written.error()), std::regex("[0-9A-Z]{26}"), "<ULID>"), expected)
        << static_cast<int>(c.call);
    EXPECT_EQ(slurp(dir / "file"), c.content) << static_cast<int>(c.call);
    EXPECT_EQ(names.size(), c.temporary_left ? 2u : 1u) << static_cast<int>(c.call);
  }

  // The folder's open for its sync is the second open of the write.
  spit(home() / "d" / "file", "old");
  opens = 0;
  // The count goes up for opens alone, since && stops at other calls: the first open, of the
  // temporary file, passes and the second gets EIO.
  test_hooks::file_call_hook = [](FileCall call, const char*) { return call == FileCall::kOpen && ++opens == 2 ? EIO : 0; };
  auto written = atomic_write(home() / "d" / "file", "new");
  test_hooks::file_call_hook = nullptr;
  ASSERT_FALSE(written);
  EXPECT_EQ(chain(written.error()), "failed opening dir '" + (home() / "d").string() + "'\nInput/output error");
  EXPECT_EQ(slurp(home() / "d" / "file"), "new");
}

TEST_F(PathsTest, AppendFileAtKeepsWhatCameBeforeAndLeavesItAloneOnError) {
  fs::create_directories(home());
  int dir = ::open(home().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  struct Case {
    const char* name;
    std::string content;
  };
  // The "end" after 200000 equal bytes would show a last piece that was lost or put in the wrong
  // place.
  const Case cases[] = {{"empty", ""}, {"one", "x"}, {"large", std::string(200000, 'q') + "end"}};
  std::string out = "head";
  std::string expected = "head";
  for (const Case& c : cases) {
    spit(home() / c.name, c.content);
    ASSERT_TRUE(append_file_at(dir, c.name, out)) << c.name;
    // `out` is carried from round to round, so each append must also keep the contents of the
    // files before it.
    expected += c.content;
    EXPECT_EQ(out, expected) << c.name;
    EXPECT_EQ(*read_file(home() / c.name), c.content) << c.name;
  }

  auto missing = append_file_at(dir, "absent", out);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
  // A file that opens but fails to read.
  auto failed = append_file_at(AT_FDCWD, "/proc/self/mem", out);
  ASSERT_FALSE(failed);
  // Both failed appends, one at the open and one at the read, must leave no partial bytes in
  // `out`.
  EXPECT_EQ(out, expected);
  ::close(dir);
}

TEST_F(PathsTest, MapFileGivesTheFileBytesAndOutlivesTheFile) {
  fs::create_directories(home());
  // mmap refuses a length of zero, so the empty file is a case of its own that must still succeed.
  const std::string cases[] = {"", "x", std::string(200000, 'q') + "end"};
  for (const std::string& content : cases) {
    fs::path path = home() / "mapped";
    spit(path, content);
    auto mapped = map_file(path);
    ASSERT_TRUE(mapped) << content.size();
    // Files are replaced by rename: the bytes mapped stay those read.
    spit(home() / "next", "replaced");
    fs::rename(home() / "next", path);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(mapped->data()), mapped->size()), content);
  }
  auto missing = map_file(home() / "absent");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
  // A file that tells no size: read, not mapped.
  auto piped = map_file("/proc/self/status");
  ASSERT_TRUE(piped);
  EXPECT_FALSE(piped->empty());
}

TEST_F(PathsTest, AMappedFileCutShortStopsWithAReport) {
  fs::create_directories(home());
  fs::path path = home() / "cut";
  // All 65536 bytes are mapped before the file is cut to nothing, so touching the last one raises
  // SIGBUS. This happens in a child process, where status 2 would mean that mapping failed and 0
  // that the read went through; the expected status 1 comes with the report. The volatile read
  // keeps the compiler from dropping the access.
  spit(path, std::string(1 << 16, 'z'));
  EXPECT_EXIT(
      {
        auto mapped = map_file(path);
        if (!mapped) std::_Exit(2);
        ::truncate(path.c_str(), 0);
        volatile std::uint8_t last = (*mapped)[mapped->size() - 1];
        (void)last;
        std::_Exit(0);
      },
      testing::ExitedWithCode(1), "error: a file kiv was reading was cut short by another program");
}

TEST_F(PathsTest, DeviceIdIsCreatedOnceAndReadBack) {
  auto first = load_or_create_device_id(root());
  ASSERT_TRUE(first) << chain(first.error());
  std::string text = slurp(root() / "device_id");
  ASSERT_EQ(text.size(), 26u);
  // The file holds the whole ULID as text, while callers get its low part.
  EXPECT_EQ(Ulid::parse(text)->low(), *first);
  EXPECT_EQ(*load_or_create_device_id(root()), *first);

  // A line end after the 26 characters is accepted and does not change the id.
  spit(root() / "device_id", text + "\n");
  EXPECT_EQ(*load_or_create_device_id(root()), *first);

  fs::remove(root() / "device_id");
  auto renewed = load_or_create_device_id(root());
  ASSERT_TRUE(renewed);
  EXPECT_NE(*renewed, *first);
}

TEST_F(PathsTest, DamagedDeviceIdIsAnErrorAndIsNotReplaced) {
  // One character short of a ULID: 25 in place of 26.
  spit(root() / "device_id", "01ARZ3NDEKTSV4RRFFQ69G5FA");
  auto short_id = load_or_create_device_id(root());
  ASSERT_FALSE(short_id);
  EXPECT_EQ(chain(short_id.error()), "invalid persisted device id ULID\ninvalid length 25, expected 26");
  EXPECT_EQ(slurp(root() / "device_id"), "01ARZ3NDEKTSV4RRFFQ69G5FA");

  // Something that exists but cannot be read is not "absent": no new id
  // may be written over it.
  fs::remove(root() / "device_id");
  fs::create_directories(root() / "device_id");
  auto unreadable = load_or_create_device_id(root());
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().message(), "failed reading device id from '" + (root() / "device_id").string() + "'");
  EXPECT_TRUE(fs::is_directory(root() / "device_id"));
}

}  // namespace
}  // namespace kiv
