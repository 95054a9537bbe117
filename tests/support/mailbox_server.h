// The Debian wormhole mailbox server (twist3) on 127.0.0.1, with an
// in-memory database, started by the test and stopped by pid.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/loopback.h"
#include "tests/support/process.h"

namespace kiv::testing {

class MailboxServer {
 public:
  struct Options {
    // Where its log and streams go, as mailbox-<port>.log, .out and .err;
    // empty: nowhere.
    std::filesystem::path dir;
    int port = 0;  // 0: a free port
    std::vector<std::string> extra_args;
    std::optional<std::vector<std::string>> env;  // none: the caller's
    std::filesystem::path cwd;                    // empty: the caller's
  };

  // The server once it accepts connections; none when it did not come up
  // within 30 seconds (its .err file says why). On a free port, a server
  // that dies because another process took the port first is tried again
  // on another.
  static std::unique_ptr<MailboxServer> start(const Options& options) {
    using namespace std::chrono_literals;
    const int attempts = options.port == 0 ? 5 : 1;
    for (int attempt = 0; attempt < attempts; ++attempt) {
      const int port = options.port == 0 ? free_port() : options.port;
      const std::string base = "mailbox-" + std::to_string(port);
      std::filesystem::path log = options.dir.empty() ? "/dev/null" : options.dir / (base + ".log");
      Command command;
      command.argv = {"/usr/bin/twist3", "--log-format=text", "--log-file=" + log.string(),
                      "wormhole-mailbox", "--port=tcp:" + std::to_string(port) + ":interface=127.0.0.1",
                      "--channel-db=:memory:"};
      command.argv.insert(command.argv.end(), options.extra_args.begin(), options.extra_args.end());
      command.env = options.env;
      command.cwd = options.cwd;
      if (!options.dir.empty()) {
        command.out = Stream::file(options.dir / (base + ".out"));
        command.err = Stream::file(options.dir / (base + ".err"));
      }
      command.grouping = Grouping::kOwnGroup;
      auto process = std::make_unique<Child>(command);
      auto deadline = std::chrono::steady_clock::now() + 30s;
      while (std::chrono::steady_clock::now() < deadline && process->running()) {
        if (accepts_connections(port)) {
          return std::unique_ptr<MailboxServer>(new MailboxServer(std::move(process), port, std::move(log)));
        }
        std::this_thread::sleep_for(50ms);
      }
      process->stop();
    }
    return nullptr;
  }

  // On a free port, with its files in `dir`.
  static std::unique_ptr<MailboxServer> start(const std::filesystem::path& dir,
                                              const std::vector<std::string>& extra_args = {}) {
    Options options;
    options.dir = dir;
    options.extra_args = extra_args;
    return start(options);
  }

  ~MailboxServer() { stop(); }
  MailboxServer(const MailboxServer&) = delete;
  MailboxServer& operator=(const MailboxServer&) = delete;

  int port() const { return port_; }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/v1"; }
  void stop() { process_->stop(); }
  std::string log() const { return read_file(log_); }

 private:
  MailboxServer(std::unique_ptr<Child> process, int port, std::filesystem::path log)
      : process_(std::move(process)), port_(port), log_(std::move(log)) {}

  std::unique_ptr<Child> process_;
  int port_;
  std::filesystem::path log_;
};

}  // namespace kiv::testing
