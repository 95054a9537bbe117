// Runs the built kiv binary as a user would: a fresh temporary HOME, no
// standard input, and the output streams captured or sent where a test says.
#pragma once

#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "tests/support/process.h"

namespace kiv::testing {

class KivProcess {
 public:
  KivProcess() {
    char pattern[] = "/tmp/kiv-home-XXXXXX";
    home_ = mkdtemp(pattern);
  }
  ~KivProcess() {
    std::error_code ignored;
    std::filesystem::remove_all(home_, ignored);
  }
  KivProcess(const KivProcess&) = delete;
  KivProcess& operator=(const KivProcess&) = delete;

  // Adds NAME=VALUE to the child's environment (HOME and PATH are given).
  void set_env(std::string name, std::string value) {
    extra_env_.push_back(std::move(name) + "=" + std::move(value));
  }

  // Runs kiv with both streams captured in files.
  Outcome run(const std::vector<std::string>& args) {
    return run_captured(command(args), home_ + "/.stdout", home_ + "/.stderr");
  }

  // Runs kiv with standard output on `out_fd` and standard error captured.
  Outcome run_with_stdout(const std::vector<std::string>& args, int out_fd) {
    std::string err = home_ + "/.stderr";
    Command line = command(args);
    line.out = Stream::descriptor(out_fd);
    line.err = Stream::file(err);
    Outcome result;
    static_cast<Exit&>(result) = Child(line).wait();
    result.err = read_file(err);
    return result;
  }

  // Runs kiv in a session of its own with a pseudo-terminal's end as each
  // stream flagged (its text lands in `out`), the others in files (`err`
  // holds standard error's file when it is not on the terminal). The
  // terminal is not made the session's controlling terminal.
  Outcome run_on_terminal(const std::vector<std::string>& args, bool stdout_tty, bool stderr_tty) {
    int master = -1, slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) std::abort();
    fcntl(master, F_SETFD, FD_CLOEXEC);
    std::string out_file = home_ + "/.stdout", err_file = home_ + "/.stderr";
    Command line = command(args);
    line.out = stdout_tty ? Stream::descriptor(slave) : Stream::file(out_file);
    line.err = stderr_tty ? Stream::descriptor(slave) : Stream::file(err_file);
    line.grouping = Grouping::kOwnSession;
    Child child(line);
    close(slave);
    std::string text;
    char buffer[4096];
    for (;;) {
      ssize_t n = read(master, buffer, sizeof buffer);
      if (n <= 0) break;  // EIO once the child's side is closed
      text.append(buffer, static_cast<size_t>(n));
    }
    close(master);
    Outcome result;
    static_cast<Exit&>(result) = child.wait();
    result.out = text;
    if (!stderr_tty) result.err = read_file(err_file);
    return result;
  }

  const std::string& home() const { return home_; }

  // kiv with `args`, in HOME, with the environment HOME, PATH and what
  // set_env added, in that order.
  Command command(const std::vector<std::string>& args) const {
    Command line;
    line.argv = {KIV_BINARY};
    line.argv.insert(line.argv.end(), args.begin(), args.end());
    line.env = std::vector<std::string>{"HOME=" + home_, "PATH=/usr/bin:/bin"};
    line.env->insert(line.env->end(), extra_env_.begin(), extra_env_.end());
    line.cwd = home_;
    return line;
  }

 private:
  std::string home_;
  std::vector<std::string> extra_env_;
};

}  // namespace kiv::testing
