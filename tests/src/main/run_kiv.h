// Runs the built kiv binary as a user would: a fresh temporary HOME, no
// standard input, and the output streams captured or sent where a test says.
#pragma once

#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace kiv::testing {

struct Outcome {
  int status = -1;  // exit status; -1 when the process did not exit normally
  int signal = 0;   // the signal that ended it, if one did
  std::string out;  // standard output (or the terminal's text)
  std::string err;  // standard error (or the terminal's text)
};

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
    std::string out = home_ + "/.stdout", err = home_ + "/.stderr";
    Outcome result = spawn(args, open_file(out), open_file(err));
    result.out = slurp(out);
    result.err = slurp(err);
    return result;
  }

  // Runs kiv with standard output on `out_fd` and standard error captured.
  Outcome run_with_stdout(const std::vector<std::string>& args, int out_fd) {
    std::string err = home_ + "/.stderr";
    Outcome result = spawn(args, dup(out_fd), open_file(err));
    result.err = slurp(err);
    return result;
  }

  // Runs kiv on a pseudo-terminal: each stream flagged goes to the terminal
  // (its text lands in `out`), the others to files (`err` holds standard
  // error's file when it is not on the terminal).
  Outcome run_on_terminal(const std::vector<std::string>& args, bool stdout_tty, bool stderr_tty) {
    int master = -1, slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) std::abort();
    std::string out_file = home_ + "/.stdout", err_file = home_ + "/.stderr";
    int out = stdout_tty ? dup(slave) : open_file(out_file);
    int err = stderr_tty ? dup(slave) : open_file(err_file);
    pid_t pid = start(args, out, err, slave, master);
    close(slave);
    std::string text;
    char buffer[4096];
    for (;;) {
      ssize_t n = read(master, buffer, sizeof buffer);
      if (n <= 0) break;  // EIO once the child's side is closed
      text.append(buffer, static_cast<size_t>(n));
    }
    close(master);
    Outcome result = wait_for(pid);
    result.out = text;
    if (!stderr_tty) result.err = slurp(err_file);
    return result;
  }

  const std::string& home() const { return home_; }

 private:
  static int open_file(const std::string& path) {
    return open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  }

  static std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
  }

  Outcome spawn(const std::vector<std::string>& args, int out, int err) {
    return wait_for(start(args, out, err, -1, -1));
  }

  // Starts the child with `out` and `err` as its streams (closing them
  // here); with a terminal `tty` the child gets it as controlling terminal.
  pid_t start(const std::vector<std::string>& args, int out, int err, int tty, int master) {
    std::vector<std::string> env{"HOME=" + home_, "PATH=/usr/bin:/bin"};
    env.insert(env.end(), extra_env_.begin(), extra_env_.end());
    std::vector<char*> argv{const_cast<char*>(KIV_BINARY)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    pid_t pid = fork();
    if (pid == 0) {
      if (tty >= 0) {
        setsid();
        close(master);
      }
      int in = open("/dev/null", O_RDONLY);
      dup2(in, 0);
      dup2(out, 1);
      dup2(err, 2);
      if (chdir(home_.c_str()) != 0) _exit(126);
      execve(KIV_BINARY, argv.data(), envp.data());
      _exit(127);
    }
    close(out);
    close(err);
    return pid;
  }

  static Outcome wait_for(pid_t pid) {
    int raw = 0;
    waitpid(pid, &raw, 0);
    Outcome result;
    if (WIFEXITED(raw)) result.status = WEXITSTATUS(raw);
    if (WIFSIGNALED(raw)) result.signal = WTERMSIG(raw);
    return result;
  }

  std::string home_;
  std::vector<std::string> extra_env_;
};

}  // namespace kiv::testing
