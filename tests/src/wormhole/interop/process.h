// Child processes and a private mailbox server for the interop tests. Every
// process is started here, watched by pid and stopped by pid.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/loopback.h"
#include "tests/support/mailbox_server.h"
#include "tests/support/process.h"

namespace kiv::wormhole::testing {

using kiv::testing::accepts_connections;
using kiv::testing::free_port;
using kiv::testing::MailboxServer;
using kiv::testing::read_file;

// A fresh folder under the system's temporary directory, removed on exit.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

class ChildProcess : public kiv::testing::LoggedChild {
 public:
  using LoggedChild::LoggedChild;

  // Starts `argv` in its own process group, with this process's
  // environment, stdin from /dev/null and stdout and stderr written to
  // `<dir>/<name>.out` and `.err`.
  static std::unique_ptr<ChildProcess> start(const std::vector<std::string>& argv,
                                             const std::filesystem::path& dir,
                                             const std::string& name);

  // Waits for the exit status (128 plus the signal for a killed process);
  // on timeout kills the process and returns none.
  std::optional<int> wait(std::chrono::milliseconds timeout);
};

}  // namespace kiv::wormhole::testing
