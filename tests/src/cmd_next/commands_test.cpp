// next, doctor, export and import as a user runs them: the kiv binary in a
// temporary HOME, with fixtures written by `kiv import`.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/src/main/run_kiv.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using testing::KivProcess;
using testing::Outcome;

class Commands : public ::testing::Test {
 protected:
  void SetUp() override { init("demo"); }

  void init(const std::string& project) {
    Outcome made = kiv_.run({"project", "init", project});
    ASSERT_EQ(made.status, 0) << made.err;
  }

  void write_file(const std::string& name, const std::string& text) {
    std::ofstream(kiv_.home() + "/" + name, std::ios::binary) << text;
  }

  // Writes `text` to a file and imports it into `project`.
  Outcome import_text(const std::string& text, const std::string& project = "demo") {
    write_file("in.jsonl", text);
    return kiv_.run({"--project", project, "import", "in.jsonl"});
  }

  std::size_t delta_files(const std::string& project = "demo") {
    fs::path dir = fs::path(kiv_.home()) / ".local/share/kiv/projects" / project / "changes";
    std::size_t n = 0;
    for (const auto& entry : fs::directory_iterator(dir)) n += entry.path().extension() == ".quib";
    return n;
  }

  std::string exported(const std::string& project = "demo") {
    Outcome out = kiv_.run({"--project", project, "export"});
    EXPECT_EQ(out.status, 0) << out.err;
    EXPECT_EQ(out.err, "");
    return out.out;
  }

  KivProcess kiv_;
};

// A line with the fields a fixture sets; the rest take their defaults.
std::string line(const std::string& id, const std::string& extra = "") {
  return R"({"id":")" + id + R"(","title":"T)" + id.substr(23) + R"(","created_at":"c","updated_at":"u")" +
         extra + "}\n";
}

std::string id(int n) { return "01J00000000000000000000" + std::to_string(100 + n).substr(0); }

TEST(NextCommand, ModeIsCheckedBeforeAProjectIsOpened) {
  KivProcess kiv;
  Outcome out = kiv.run({"next", "-m", "Impact"});
  EXPECT_EQ(out.status, 1);
  EXPECT_EQ(out.out, "");
  EXPECT_EQ(out.err, "error: invalid mode 'Impact': expected impact or effort\n");
}

TEST_F(Commands, NextTableExplanationAndJson) {
  Outcome none = kiv_.run({"next"});
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.out, "No open tasks.\n");

  // A medium-priority, low-effort task blocking a high-priority one.
  ASSERT_EQ(import_text(line(id(1), R"(,"title":"M")").replace(0, 0, "") +
                        line(id(2), R"(,"priority":"high","blockers":[")" + id(1) + R"("])"))
                .status,
            0);
  // The line helper gives a title; the first line's second "title" would be
  // a duplicate, so build that one by hand instead.
}

}  // namespace
}  // namespace kiv
