#include "src/db/paths.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "src/db/ulid.h"
#include "tests/src/db/db_fixture.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using PathsTest = DbTest;

TEST_F(PathsTest, DataRootNeedsAnAbsoluteHome) {
  struct Case {
    std::optional<std::string> home;
    std::string expected;  // the root, or the error chain
  };
  const Case cases[] = {
      {"/home/u", "/home/u/.local/share/kiv"},
      {std::nullopt, "HOME is not set\nenvironment variable not found"},
      {"", "HOME is not set\nHOME is empty"},
      {"relative/dir", "HOME is not set\nHOME 'relative/dir' is not an absolute path"},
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
  EXPECT_EQ(entries(target.parent_path()), std::vector<std::string>{"file.json"});
}

TEST_F(PathsTest, AtomicWriteFailuresLeaveTargetAndNoDebris) {
  auto at_root = atomic_write("/", "x");
  ASSERT_FALSE(at_root);
  EXPECT_EQ(at_root.error().message(), "cannot atomically write root path '/'");

  // A non-empty directory in the target's place makes the rename fail.
  fs::path target = home() / "dir";
  spit(target / "inside", "keep");
  auto renamed = atomic_write(target, "x");
  ASSERT_FALSE(renamed);
  EXPECT_TRUE(renamed.error().message().starts_with("failed to atomically rename '" + (home() / "dir.").string()))
      << renamed.error().message();
  EXPECT_EQ(renamed.error().causes().size(), 1u);
  EXPECT_EQ(entries(home()), std::vector<std::string>{"dir"});
  EXPECT_EQ(slurp(target / "inside"), "keep");

  // A parent that is a file cannot be created: the error names it.
  spit(home() / "plain", "");
  auto blocked = atomic_write(home() / "plain" / "x", "x");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(chain(blocked.error()), "failed to create '" + (home() / "plain").string() + "'\nNot a directory");
}

TEST_F(PathsTest, AppendFileAtKeepsWhatCameBeforeAndLeavesItAloneOnError) {
  fs::create_directories(home());
  int dir = ::open(home().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  struct Case {
    const char* name;
    std::string content;
  };
  const Case cases[] = {{"empty", ""}, {"one", "x"}, {"large", std::string(200000, 'q') + "end"}};
  std::string out = "head";
  std::string expected = "head";
  for (const Case& c : cases) {
    spit(home() / c.name, c.content);
    ASSERT_TRUE(append_file_at(dir, c.name, out)) << c.name;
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
  EXPECT_EQ(out, expected);
  ::close(dir);
}

TEST_F(PathsTest, MapFileGivesTheFileBytesAndOutlivesTheFile) {
  fs::create_directories(home());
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
  EXPECT_EQ(Ulid::parse(text)->low(), *first);
  EXPECT_EQ(*load_or_create_device_id(root()), *first);

  spit(root() / "device_id", text + "\n");
  EXPECT_EQ(*load_or_create_device_id(root()), *first);

  fs::remove(root() / "device_id");
  auto renewed = load_or_create_device_id(root());
  ASSERT_TRUE(renewed);
  EXPECT_NE(*renewed, *first);
}

TEST_F(PathsTest, DamagedDeviceIdIsAnErrorAndIsNotReplaced) {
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
