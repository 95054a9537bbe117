// A full wormhole exchange through a local mailbox server: connect, allocate
// and join, key exchange, one message of the given size from one side to
// the other, close on both sides. Needs the Debian mailbox server (twist3);
// it is started on 127.0.0.1 at a free port and stopped by pid.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <sodium.h>

#include "src/wormhole/wormhole.h"

namespace {

using namespace kiv::wormhole;

int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

bool accepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return ok;
}

class Server {
 public:
  Server() : port_(free_port()) {
    std::string listen = "--port=tcp:" + std::to_string(port_) + ":interface=127.0.0.1";
    pid_ = fork();
    if (pid_ == 0) {
      int null_fd = open("/dev/null", O_RDWR);
      dup2(null_fd, 0);
      dup2(null_fd, 1);
      dup2(null_fd, 2);
      execl("/usr/bin/twist3", "twist3", "--log-format=text", "--log-file=/dev/null",
            "wormhole-mailbox", listen.c_str(), "--channel-db=:memory:", nullptr);
      _exit(127);
    }
    for (int i = 0; i < 300 && !accepts(port_); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~Server() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/v1"; }

 private:
  int port_;
  pid_t pid_;
};

void BM_FullExchange(benchmark::State& state) {
  static Server server;
  static const std::string url = server.url();
  AppConfig config{"kiv.sync.v1", url, {{"v", 1}}};
  Bytes payload(static_cast<size_t>(state.range(0)));
  randombytes_buf(payload.data(), payload.size());
  for (auto _ : state) {
    auto created = create_mailbox(config, 2);
    if (!created) {
      state.SkipWithError(created.error().message().c_str());
      return;
    }
    Code code = created->code();
    auto receiver = std::async(std::launch::async, [&]() -> kiv::Result<size_t> {
      auto joined = connect_to_mailbox(config, code);
      if (!joined) return std::unexpected(joined.error());
      auto wormhole = key_exchange(std::move(*joined));
      if (!wormhole) return std::unexpected(wormhole.error());
      auto message = wormhole->receive_bytes();
      if (!message) return std::unexpected(message.error());
      if (auto closed = wormhole->close(); !closed) return std::unexpected(closed.error());
      return message->size();
    });
    auto wormhole = key_exchange(std::move(*created));
    bool sent = wormhole && wormhole->send_bytes(payload) && wormhole->close();
    auto received = receiver.get();
    if (!sent || !received || *received != payload.size()) {
      state.SkipWithError("the exchange failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_FullExchange)->Arg(1 << 20)->Arg(10 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
