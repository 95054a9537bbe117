// The exchanges of a sync side that has no project selected and so offered
// every local project in a SyncAll handshake.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "src/db/project.h"
#include "src/error.h"
#include "src/sync/channel.h"
#include "src/sync/handshake.h"
#include "src/sync/report.h"

namespace kiv {

// The projects a sync brought up to date, in the order they were synced,
// each still open for its report.
using SyncResults = std::vector<std::pair<Project, SyncOutcome>>;

// The first entry whose project_id equals `project_id` byte for byte.
const ProjectEntry* find_entry_by_project_id(const std::vector<ProjectEntry>& entries, std::string_view project_id);

// SyncAll meets SyncAll: an id that either list holds twice is refused
// before any delta goes either way ("local projects '{a}' and '{b}' have the
// same project id {id}: ..." or "peer's projects '{a}' and '{b}' ..."); the
// peer makes the same check and is told (abandon_session). Otherwise, for
// every project id both lists hold, in ascending id order, one delta each way, imported and persisted at once (and the
// import results exchanged with a peer that reports them). Closes the
// channel once after the loop (a failing close is ignored); after a failure
// it first tells the peer, which may be waiting for the next message
// (abandon_session). A name that differs between the sides gets a warning on
// console.err. Errors name the local project: "failed to open project
// '{name}'", "failed to export delta for '{name}'", "failed to send delta
// for '{name}'", "failed to receive delta for '{name}'", "failed to import
// delta for '{name}'".
Result<SyncResults> sync_shared_projects(SyncChannel& channel, const std::filesystem::path& root,
                                         const std::vector<ProjectEntry>& local_entries,
                                         const std::vector<ProjectEntry>& peer_entries, const SyncConsole& console);

// SyncAll meets Sync: the peer's project is found among `local_entries` by
// its id and synced; failing that, a local project of the peer's name (which
// must then have the peer's id, else the identity-mismatch error) is synced;
// failing that, the project is created from the peer's full history, which
// must carry the handshake's project id, and no directory is bound. Returns
// exactly one result.
Result<SyncResults> sync_peer_project(SyncChannel& channel, const std::filesystem::path& root,
                                      const std::vector<ProjectEntry>& local_entries,
                                      const SyncHandshake::Sync& peer, const SyncConsole& console);

}  // namespace kiv
