// Help screens and usage errors are part of kiv's interface: agents read
// them. Each file of tests/src/cli/help/ holds one command line and what
// the binary printed for it ("args: ", "status: ", then "--- stdout" and
// "--- stderr" followed by each stream's text); the binary must print the
// same bytes today.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/src/main/run_kiv.h"

namespace kiv {
namespace {

struct Golden {
  std::vector<std::string> args;
  int status = -1;
  std::string out;
  std::string err;
};

bool parse_golden(const std::string& text, Golden& golden) {
  constexpr std::string_view kOut = "--- stdout\n", kErr = "--- stderr\n";
  const std::size_t args_end = text.find('\n');
  const std::size_t status_end = text.find('\n', args_end + 1);
  const std::size_t out_at = text.find(kOut, status_end);
  const std::size_t err_at = text.rfind(kErr);
  if (!text.starts_with("args:") || status_end == std::string::npos || out_at != status_end + 1 ||
      err_at == std::string::npos || err_at < out_at + kOut.size()) {
    return false;
  }
  std::istringstream words(text.substr(5, args_end - 5));
  for (std::string word; words >> word;) golden.args.push_back(word);
  const std::string status = text.substr(args_end + 1, status_end - args_end - 1);
  if (!status.starts_with("status: ")) return false;
  golden.status = std::stoi(status.substr(8));
  golden.out = text.substr(out_at + kOut.size(), err_at - out_at - kOut.size());
  golden.err = text.substr(err_at + kErr.size());
  return true;
}

TEST(HelpGolden, EveryScreenAndUsageErrorIsUnchanged) {
  const std::filesystem::path dir = std::filesystem::path(KIV_SOURCE_DIR) / "tests/src/cli/help";
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  ASSERT_FALSE(files.empty());
  for (const auto& path : files) {
    std::ifstream in(path, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Golden golden;
    ASSERT_TRUE(parse_golden(text, golden)) << path;
    testing::KivProcess kiv;
    const testing::Outcome run = kiv.run(golden.args);
    EXPECT_EQ(run.status, golden.status) << path.filename();
    EXPECT_EQ(run.out, golden.out) << path.filename();
    EXPECT_EQ(run.err, golden.err) << path.filename();
  }
}

}  // namespace
}  // namespace kiv
