// The `sync` command. Syncs projects with a peer over a Magic Wormhole connection.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "src/cmd/command.h"
#include "src/cmd/context.h"
#include "src/error.h"
#include "src/wormhole/wormhole.h"

namespace kiv {

// Runs the sync session (src/sync/session.h) to completion on the calling
// thread, inside an asynchronous runtime that lives for this call only.
// `code` is the peer's wormhole code, none to make one; `ctx.json` is --json.
// Fails with "failed to create async runtime" when the runtime cannot be
// built; otherwise returns the session's result unchanged.
Result<> run_sync(const CommandContext& ctx, std::optional<std::string_view> code);

// The fixed wormhole settings of every sync: app id "kiv.sync.v1", the
// public rendezvous server on port 4000 at /v1, and the version
// {"v":1,"import_results":true} (the second member tells the peer that this
// side reports each import, see src/sync/peer_status.h).
wormhole::AppConfig wormhole_app_config();

namespace cmd {

// The parsed arguments of `sync` (a command record, see src/cmd/command.h).
struct Sync {
  static constexpr std::string_view kName = "sync";
  std::optional<std::string> code{};
  bool operator==(const Sync&) const = default;

  static cli::CommandSpec spec();
  static Sync read(cli::Fields& fields);
  Result<> run(const CommandContext& ctx) const;
};

}  // namespace cmd

}  // namespace kiv
