/*
 * Gives the interop tests scratch folders and logged child processes, built on the shared process
 * support.
 */
#include "tests/src/wormhole/interop/process.h"

#include <unistd.h>

#include <cstdlib>
#include <system_error>

namespace kiv::wormhole::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "kiv-wormhole-XXXXXX").string();
  // mkdtemp fills in the X's in place, so pattern then names the created folder.
  if (mkdtemp(pattern.data()) == nullptr) std::abort();
  path_ = pattern;
}

TempDir::~TempDir() {
  // With an error code, a failed removal does not throw from the destructor.
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

std::unique_ptr<ChildProcess> ChildProcess::start(const std::vector<std::string>& argv,
                                                  const fs::path& dir, const std::string& name) {
  kiv::testing::Command command;
  command.argv = argv;
  // Stopping the child then also signals whatever it spawned into that group.
  command.grouping = kiv::testing::Grouping::kOwnGroup;
  return std::unique_ptr<ChildProcess>(new ChildProcess(std::move(command), dir / name));
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
  auto exit = wait_for(timeout);
  if (!exit) return std::nullopt;
  // A child ended by SIGKILL (9) gives 128 + 9 = 137.
  return exit->code();
}

}  // namespace kiv::wormhole::testing
