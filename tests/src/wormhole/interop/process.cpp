#include "tests/src/wormhole/interop/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace kiv::wormhole::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "kiv-wormhole-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) std::abort();
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::unique_ptr<ChildProcess> ChildProcess::start(const std::vector<std::string>& argv,
                                                  const fs::path& dir, const std::string& name) {
  fs::path out = dir / (name + ".out");
  fs::path err = dir / (name + ".err");
  // Everything the child needs is prepared before fork: after it, only
  // async-signal-safe calls.
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  std::string out_path = out.string(), err_path = err.string();
  pid_t pid = fork();
  if (pid < 0) std::abort();
  if (pid == 0) {
    setpgid(0, 0);
    int in_fd = open("/dev/null", O_RDONLY);
    int out_fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err_fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in_fd < 0 || out_fd < 0 || err_fd < 0) _exit(126);
    dup2(in_fd, 0);
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    execv(args[0], args.data());
    _exit(127);
  }
  setpgid(pid, pid);
  return std::unique_ptr<ChildProcess>(new ChildProcess(pid, out, err));
}

ChildProcess::~ChildProcess() { stop(); }

std::optional<int> ChildProcess::reap(bool block) {
  if (status_) return status_;
  // Look without reaping first: while the exited leader is a zombie its
  // group id cannot be reused, so the group we kill is still ours.
  siginfo_t info{};
  if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT | (block ? 0 : WNOHANG)) != 0 ||
      info.si_pid != pid_) {
    return std::nullopt;
  }
  kill(-pid_, SIGKILL);
  int status = 0;
  waitpid(pid_, &status, 0);
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return status_;
}

bool ChildProcess::running() { return !reap(false); }

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto status = reap(false)) return status;
    std::this_thread::sleep_for(20ms);
  }
  stop();
  return std::nullopt;
}

void ChildProcess::stop() {
  if (status_) return;
  kill(-pid_, SIGTERM);
  for (int i = 0; i < 250; ++i) {
    if (reap(false)) return;
    std::this_thread::sleep_for(20ms);
  }
  kill(-pid_, SIGKILL);
  reap(true);
}

std::string ChildProcess::out() const { return read_file(out_); }
std::string ChildProcess::err() const { return read_file(err_); }

int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::abort();
  }
  close(fd);
  return ntohs(address.sin_port);
}

bool accepts_connections(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  if (fd >= 0) close(fd);
  return ok;
}

std::unique_ptr<MailboxServer> MailboxServer::start(const fs::path& dir,
                                                    const std::vector<std::string>& extra_args) {
  // Another process may take the chosen port before the server binds it;
  // then the server dies and another port is tried.
  for (int attempt = 0; attempt < 5; ++attempt) {
    int port = free_port();
    fs::path log = dir / ("mailbox-" + std::to_string(port) + ".log");
    std::vector<std::string> argv = {"/usr/bin/twist3", "--log-format=text",
                                     "--log-file=" + log.string(), "wormhole-mailbox",
                                     "--port=tcp:" + std::to_string(port) + ":interface=127.0.0.1",
                                     "--channel-db=:memory:"};
    argv.insert(argv.end(), extra_args.begin(), extra_args.end());
    auto process = ChildProcess::start(argv, dir, "mailbox-" + std::to_string(port));
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline && process->running()) {
      if (accepts_connections(port)) {
        return std::unique_ptr<MailboxServer>(new MailboxServer(std::move(process), port, log));
      }
      std::this_thread::sleep_for(50ms);
    }
    process->stop();
  }
  return nullptr;
}

std::string MailboxServer::url() const {
  return "ws://127.0.0.1:" + std::to_string(port_) + "/v1";
}

void MailboxServer::stop() {
  if (process_) process_->stop();
}

std::string MailboxServer::log() const { return read_file(log_); }

}  // namespace kiv::wormhole::testing
