// The body of `kiv sync`: connect to one peer machine, exchange handshakes,
// send each side the changes the other lacks, import and persist what
// arrives, close, and report each project.
//
// Which handshake this side sends depends on its own selection only: Sync
// for the selected project, else SyncAll listing every local project (maybe
// none). The pairing decides the rest:
//   Sync / Sync (same id), Sync / SyncAll, Sync / Bootstrap: one delta each way
//   Sync / Sync (other id): close, identity-mismatch error
//   SyncAll / SyncAll: one delta each way per shared project, by id order
//   SyncAll / Sync: sync_peer_project (shared.h), maybe a bootstrap
//   SyncAll / Bootstrap: close, older-version error
// Every side sends its delta before it waits for the peer's, so neither
// waits on the other to speak first. A side takes the peer's delta in before
// it closes; with a peer that reports imports (both kiv versions that do
// say so in their application version) the two then exchange import
// results, so that a side whose delta the peer refused fails as well. A side
// that fails after the key exchange sends the peer an error message and
// closes as failed (src/sync/peer_status.h): a peer waiting for any message
// ends at once instead of waiting for ever.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "src/db/project.h"
#include "src/error.h"
#include "src/sync/channel.h"
#include "src/sync/report.h"
#include "src/wormhole/wormhole.h"

namespace kiv {

// Everything after the key exchange, over any channel; on failure the peer
// is told (abandon_session). `selected` is the
// project this side selected, or none; `root` is the data root, used only
// when none is selected. Writes reports and the no-shared-projects note;
// progress lines only without --json.
Result<> run_sync_exchange(SyncChannel& channel, std::optional<Project> selected, const std::filesystem::path& root,
                           const SyncConsole& console);

// The whole session: opens the selected project of `current_dir` (`selected`
// names it, else its binding), creates a
// mailbox and shows its code (no `code`) or joins the mailbox of `code`,
// performs the key exchange under `config`, then run_sync_exchange.
Result<> sync_session(const std::filesystem::path& current_dir, const std::optional<std::string>& selected,
                      std::optional<std::string_view> code,
                      const wormhole::AppConfig& config, const SyncConsole& console);

}  // namespace kiv
