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

namespace kiv::wormhole::testing {

// A fresh folder under the system's temporary directory, removed on exit.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

class ChildProcess {
 public:
  // Starts `argv` in its own process group with stdin from /dev/null and
  // stdout and stderr written to `<dir>/<name>.out` and `.err`.
  static std::unique_ptr<ChildProcess> start(const std::vector<std::string>& argv,
                                             const std::filesystem::path& dir,
                                             const std::string& name);
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  // Waits for the exit status; on timeout kills the process and returns none.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  bool running();
  // SIGTERM, then SIGKILL if it has not gone within a few seconds.
  void stop();

  std::string out() const;
  std::string err() const;

 private:
  ChildProcess(pid_t pid, std::filesystem::path out, std::filesystem::path err)
      : pid_(pid), out_(std::move(out)), err_(std::move(err)) {}
  std::optional<int> reap(bool block);

  pid_t pid_;
  std::filesystem::path out_;
  std::filesystem::path err_;
  std::optional<int> status_;
};

// The Debian mailbox server on 127.0.0.1 at a free port, with an in-memory
// database.
class MailboxServer {
 public:
  static std::unique_ptr<MailboxServer> start(const std::filesystem::path& dir,
                                              const std::vector<std::string>& extra_args = {});
  ~MailboxServer() { stop(); }
  std::string url() const;
  void stop();
  std::string log() const;

 private:
  MailboxServer(std::unique_ptr<ChildProcess> process, int port, std::filesystem::path log)
      : process_(std::move(process)), port_(port), log_(std::move(log)) {}
  std::unique_ptr<ChildProcess> process_;
  int port_;
  std::filesystem::path log_;
};

// A TCP port on 127.0.0.1 that nothing listened on a moment ago.
int free_port();
bool accepts_connections(int port);
std::string read_file(const std::filesystem::path& path);

}  // namespace kiv::wormhole::testing
