// Child processes for the tests: a program started with the environment,
// folder, standard streams and process grouping a test asks for, watched
// by pid and stopped by pid. Nothing here reaches beyond the child it
// started (and, for a child in its own group, that group).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/files.h"

namespace kiv::testing {

// Where one of the child's standard streams goes.
struct Stream {
  enum class Kind { kNull, kFile, kDescriptor };

  // /dev/null.
  static Stream null() { return {}; }
  // A file: read for standard input; for output created (0600) or truncated.
  static Stream file(std::filesystem::path path) { return {Kind::kFile, std::move(path), -1}; }
  // A descriptor of the caller's, which stays open and the caller's.
  static Stream descriptor(int fd) { return {Kind::kDescriptor, {}, fd}; }

  Kind kind = Kind::kNull;
  std::filesystem::path path;
  int fd = -1;
};

enum class Grouping {
  kShared,      // stays in the caller's process group
  kOwnGroup,    // leads a new process group
  kOwnSession,  // leads a new session (and so a new group), with no terminal
};

struct Command {
  std::vector<std::string> argv;  // argv[0] is the program's path; no PATH search
  // NAME=VALUE entries, the child's whole environment; none: the caller's.
  std::optional<std::vector<std::string>> env;
  std::filesystem::path cwd;  // empty: the caller's
  Stream in, out, err;
  Grouping grouping = Grouping::kShared;
};

// How a child ended.
struct Exit {
  int status = -1;  // exit status; -1 when the process did not exit normally
  int signal = 0;   // the signal that ended it, if one did

  // The shell's number: the exit status, or 128 plus the signal.
  int code() const { return signal != 0 ? 128 + signal : status; }
};

// A started child. The child exits 126 when a stream or its folder cannot
// be opened and 127 when the program cannot be run. A child in its own
// group or session takes its group with it: once it has exited, whatever
// is left of the group is killed. The destructor stops a child still
// running. Not copyable: the object is the child's only owner.
class Child {
 public:
  explicit Child(const Command& command) : grouping_(command.grouping) {
    // Everything the child needs is prepared before fork: after it, only
    // async-signal-safe calls.
    std::vector<char*> argv, envp;
    for (const std::string& arg : command.argv) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    if (command.env) {
      for (const std::string& entry : *command.env) envp.push_back(const_cast<char*>(entry.c_str()));
      envp.push_back(nullptr);
    }
    const std::string cwd = command.cwd.string();
    const Stream* streams[3] = {&command.in, &command.out, &command.err};
    int fds[3];
    bool owned[3];
    for (int i = 0; i < 3; ++i) {
      owned[i] = streams[i]->kind != Stream::Kind::kDescriptor;
      fds[i] = open_stream(*streams[i], i == 0);
    }
    if (command.argv.empty()) {
      std::fputs("Child: no program to run\n", stderr);
      std::abort();
    }

    pid_ = fork();
    if (pid_ < 0) {
      std::perror("fork");
      std::abort();
    }
    if (pid_ == 0) {
      if (grouping_ == Grouping::kOwnGroup) setpgid(0, 0);
      if (grouping_ == Grouping::kOwnSession) setsid();
      // Lift the three above the standard numbers first, so that placing
      // one cannot close another that happens to sit there.
      int lifted[3];
      for (int i = 0; i < 3; ++i) {
        lifted[i] = fds[i] < 0 ? -1 : fcntl(fds[i], F_DUPFD_CLOEXEC, 3);
        if (lifted[i] < 0) _exit(126);
      }
      for (int i = 0; i < 3; ++i) {
        if (dup2(lifted[i], i) != i) _exit(126);
      }
      if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
      if (command.env) {
        execve(argv[0], argv.data(), envp.data());
      } else {
        execv(argv[0], argv.data());
      }
      _exit(127);
    }
    // Set on both sides, so that the group exists whichever runs first.
    // (A session leader must not be made a group leader beforehand: its
    // setsid would then fail.)
    if (grouping_ == Grouping::kOwnGroup) setpgid(pid_, pid_);
    for (int i = 0; i < 3; ++i) {
      if (owned[i] && fds[i] >= 0) close(fds[i]);
    }
  }

  ~Child() { stop(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }

  // Blocks until the child has exited.
  Exit wait() {
    auto exit = reap(true);
    if (!exit) {
      std::perror("waitpid");
      std::abort();
    }
    return *exit;
  }

  // How it ended; none, after stopping it, when it outlives `limit`.
  std::optional<Exit> wait_for(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto exit = reap(false)) return exit;
      if (std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    stop();
    return std::nullopt;
  }

  bool running() { return !reap(false); }

  // SIGTERM (to the group, for a child in its own), then SIGKILL if it has
  // not gone within five seconds.
  void stop() {
    if (exit_) return;
    signal_child(SIGTERM);
    for (int i = 0; i < 250; ++i) {
      if (reap(false)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    signal_child(SIGKILL);
    reap(true);
  }

 private:
  static int open_stream(const Stream& stream, bool input) {
    switch (stream.kind) {
      case Stream::Kind::kNull:
        return open("/dev/null", (input ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
      case Stream::Kind::kFile:
        return input ? open(stream.path.c_str(), O_RDONLY | O_CLOEXEC)
                     : open(stream.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      case Stream::Kind::kDescriptor:
        return stream.fd;
    }
    return -1;
  }

  bool leads_group() const { return grouping_ != Grouping::kShared; }

  void signal_child(int signal) { kill(leads_group() ? -pid_ : pid_, signal); }

  std::optional<Exit> reap(bool block) {
    if (exit_) return exit_;
    const int hang = block ? 0 : WNOHANG;
    if (leads_group()) {
      // Look without reaping first: while the exited leader is a zombie its
      // group id cannot be reused, so the group killed is still its own.
      siginfo_t info{};
      int looked;
      do {
        looked = waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT | hang);
      } while (looked != 0 && errno == EINTR);
      if (looked != 0 || info.si_pid != pid_) return std::nullopt;
      kill(-pid_, SIGKILL);
    }
    int raw = 0;
    pid_t done;
    do {
      done = waitpid(pid_, &raw, hang);
    } while (done < 0 && errno == EINTR);
    if (done != pid_) return std::nullopt;
    Exit exit;
    if (WIFEXITED(raw)) exit.status = WEXITSTATUS(raw);
    if (WIFSIGNALED(raw)) exit.signal = WTERMSIG(raw);
    exit_ = exit;
    return exit_;
  }

  Grouping grouping_;
  pid_t pid_ = -1;
  std::optional<Exit> exit_;
};

// A child whose standard output and error go to the files `<base>.out`
// and `<base>.err`, which can be read at any time.
class LoggedChild : public Child {
 public:
  LoggedChild(Command command, const std::filesystem::path& base)
      : Child(with_logs(std::move(command), base)),
        out_(base.string() + ".out"),
        err_(base.string() + ".err") {}

  std::string out() const { return read_file(out_); }
  std::string err() const { return read_file(err_); }

 private:
  static Command with_logs(Command command, const std::filesystem::path& base) {
    command.out = Stream::file(base.string() + ".out");
    command.err = Stream::file(base.string() + ".err");
    return command;
  }

  std::filesystem::path out_, err_;
};

// What a finished child wrote.
struct Outcome : Exit {
  std::string out;  // standard output (or a terminal's text)
  std::string err;  // standard error (or a terminal's text)
};

// Runs `command` to its end with standard output and standard error
// written to the files `out` and `err`, and gives both texts.
inline Outcome run_captured(Command command, const std::filesystem::path& out,
                            const std::filesystem::path& err) {
  command.out = Stream::file(out);
  command.err = Stream::file(err);
  Outcome outcome;
  static_cast<Exit&>(outcome) = Child(command).wait();
  outcome.out = read_file(out);
  outcome.err = read_file(err);
  return outcome;
}

}  // namespace kiv::testing
