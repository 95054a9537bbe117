/*
 * Starts a sync session with a peer and returns its result. `run_sync` builds a thread pool, fills
 * in the console settings and calls `sync_session`, which blocks until the session is over; the
 * pool is joined before the result goes back. Both the code given on the command line and the
 * settings from `wormhole_app_config` are passed straight to the session.
 */
#include "src/cmd/sync.h"

#include <exception>
#include <memory>
#include <system_error>

#include <boost/asio/thread_pool.hpp>

#include "src/sync/peer_status.h"
#include "src/sync/report.h"
#include "src/sync/session.h"
#include "src/output/term_style.h"

namespace kiv {

namespace {

// Wormhole codes are matched within one app id on one rendezvous server, so two peers can meet
// only if both use the same pair of values. Changing either one cuts this program off from copies
// that still use the old value.
constexpr std::string_view kAppId = "kiv.sync.v1";
constexpr std::string_view kRendezvousUrl = "ws://relay.magic-wormhole.io:4000/v1";

}  // namespace

wormhole::AppConfig wormhole_app_config() {
  // Each inner brace pair starts with a string, so the library builds a JSON object from them and
  // not an array.
  return wormhole::AppConfig{kAppId, kRendezvousUrl, nlohmann::json{{"v", 1}, {kImportResultsKey, true}}};
}

Result<> run_sync(const CommandContext& ctx, std::optional<std::string_view> code) {
  // The runtime's workers get no work: the session runs on this thread and
  // the wormhole client drives its connection on its own event loop.
  std::unique_ptr<boost::asio::thread_pool> runtime;
  // Starting the worker threads can fail when the system refuses more of them, and the constructor
  // reports that by throwing. It is turned into a `Result` here, before the session has begun.
  try {
    // The more specific handler has to stand first, since `std::system_error` derives from
    // `std::exception`. It uses the code's message alone, because `what()` may put extra text
    // before it.
    runtime = std::make_unique<boost::asio::thread_pool>();
  } catch (const std::system_error& e) {
    return std::unexpected(Error(e.code().message()).context("failed to create async runtime"));
  } catch (const std::exception& e) {
    return std::unexpected(Error(e.what()).context("failed to create async runtime"));
  }

  SyncConsole console;
  // Styled for standard error, not standard output.
  console.style = stderr_style();
  console.json = ctx.json;
  Result<> result = sync_session(ctx.dir, ctx.project, code, wormhole_app_config(), console);

  // The result is held back until the workers have ended, for a failed session as well as a
  // successful one. The pool has no queued work, so there is nothing to wait for but the threads
  // themselves.
  runtime->join();
  return result;
}

}  // namespace kiv

namespace kiv::cmd {

cli::CommandSpec Sync::spec() {
  return cli::command(
      kName, "", "Sync project state with a peer via magic wormhole",
      {cli::optional_positional("code", "CODE",
                                "Wormhole code to connect to a peer (omit to generate one)")});
}

// An omitted code stays absent all the way to the session, which then makes one.
Sync Sync::read(cli::Fields& f) { return Sync{f.optional_text("code")}; }

Result<> Sync::run(const CommandContext& ctx) const { return run_sync(ctx, view(code)); }

}  // namespace kiv::cmd
