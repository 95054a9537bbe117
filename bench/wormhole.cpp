// A full wormhole exchange through a local mailbox server: connect, allocate
// and join, key exchange, one message of the given size from one side to
// the other, close on both sides. Needs the Debian mailbox server (twist3);
// it is started on 127.0.0.1 at a free port and stopped by pid.
#include <future>
#include <string>

#include <benchmark/benchmark.h>
#include <sodium.h>

#include "src/wormhole/wormhole.h"
#include "tests/support/mailbox_server.h"

namespace {

using namespace kiv::wormhole;

void BM_FullExchange(benchmark::State& state) {
  static const auto server = kiv::testing::MailboxServer::start(kiv::testing::MailboxServer::Options{});
  if (!server) {
    state.SkipWithError("the mailbox server did not start");
    return;
  }
  static const std::string url = server->url();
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
