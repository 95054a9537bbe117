#include "src/sync/shared.h"

#include <algorithm>
#include <map>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "engine/doc/quib.h"
#include "src/db/bindings.h"
#include "src/db/paths.h"
#include "src/sync/import.h"
#include "src/sync/peer_status.h"
#include "src/text/utf8.h"

namespace kiv {

namespace {

void warn_name_mismatch(const SyncConsole& console, std::string_view id, std::string_view local,
                        std::string_view peer) {
  // The id and the peer's name come from the peer: no control character of
  // theirs reaches the terminal.
  fmt::print(console.err, "warning: project name mismatch for id {}: local '{}', peer '{}' \u2014 syncing by id\n",
             escape_controls(id, false), escape_controls(local, false), escape_controls(peer, false));
}

// One delta each way for a project that both sides hold.
struct Exchanged {
  std::vector<std::uint8_t> sent;
  std::vector<std::uint8_t> received;
};

// The messages of a side whose local copy of the peer's project is open.
// The error texts differ between the two callers, so they are passed in.
struct ExchangeErrors {
  std::string exporting, sending, receiving;
};

Result<Exchanged> exchange_delta(SyncChannel& channel, Project& project, const quib::VersionVector& peer_vv,
                                 const ExchangeErrors& errors) {
  Exchanged exchanged;
  auto delta = project.doc->export_blob(quib::ExportMode::updates(peer_vv));
  if (!delta) return std::unexpected(engine_error(delta.error()).context(errors.exporting));
  exchanged.sent = std::move(*delta);
  if (auto sent = channel.send_bytes(exchanged.sent); !sent) {
    return std::unexpected(std::move(sent.error()).context(errors.sending));
  }
  auto received = receive_delta(channel);
  if (!received) return std::unexpected(std::move(received.error()).context(errors.receiving));
  exchanged.received = std::move(*received);
  return exchanged;
}

// The sync of the peer's project into the local copy `name`.
Result<SyncResults> sync_into(SyncChannel& channel, Project project, const SyncHandshake::Sync& peer) {
  auto exchanged = exchange_delta(channel, project, peer.version_vector,
                                  {"failed to export delta for peer", "failed to send delta",
                                   "failed to receive delta from peer"});
  KIV_RETURN_IF_ERROR(exchanged);
  auto imported = import_peer_delta(project, exchanged->received);
  if (!imported) return std::unexpected(std::move(imported.error()).context("failed to import peer's delta"));
  KIV_TRY(exchange_import_results(channel));
  if (auto closed = channel.close(); !closed) {
    return std::unexpected(std::move(closed.error()).context("failed to close wormhole"));
  }
  SyncResults results;
  results.emplace_back(std::move(project),
                       SyncOutcome{exchanged->sent.size(), exchanged->received.size(), *imported});
  return results;
}

Result<Project> open_existing(const std::filesystem::path& root, std::string_view name) {
  auto project = open_project(root, name, kSyncRead);
  if (!project) {
    return std::unexpected(std::move(project.error()).context(fmt::format("failed to open existing project '{}'", name)));
  }
  return project;
}

// Two entries of one list that hold the same project id, or none. Both
// sides run this over both lists, so both refuse the same sessions before
// any delta is exchanged: a second entry for an id would send a delta the
// peer does not wait for, or import one project's delta into another.
std::optional<std::pair<const ProjectEntry*, const ProjectEntry*>> find_duplicate_id(
    const std::vector<ProjectEntry>& entries) {
  std::map<std::string_view, const ProjectEntry*> first_by_id;
  for (const ProjectEntry& entry : entries) {
    auto [found, inserted] = first_by_id.emplace(entry.project_id, &entry);
    if (!inserted) return std::pair{found->second, &entry};
  }
  return std::nullopt;
}

Result<> check_unique_ids(const std::filesystem::path& root, const std::vector<ProjectEntry>& local_entries,
                          const std::vector<ProjectEntry>& peer_entries) {
  if (auto local = find_duplicate_id(local_entries)) {
    return fail(
        "local projects '{}' and '{}' have the same project id {}: move one of them out of '{}' before syncing all "
        "projects",
        local->first->project_name, local->second->project_name, local->first->project_id,
        (root / "projects").string());
  }
  if (auto peer = find_duplicate_id(peer_entries)) {
    // The names and the id come from the peer: no control character of
    // theirs reaches the terminal.
    return fail("peer's projects '{}' and '{}' have the same project id {}: the peer must move one of them away "
                "before syncing all projects",
                escape_controls(peer->first->project_name, false), escape_controls(peer->second->project_name, false),
                escape_controls(peer->first->project_id, false));
  }
  return {};
}

}  // namespace

const ProjectEntry* find_entry_by_project_id(const std::vector<ProjectEntry>& entries, std::string_view project_id) {
  auto found = std::find_if(entries.begin(), entries.end(),
                            [&](const ProjectEntry& entry) { return entry.project_id == project_id; });
  return found == entries.end() ? nullptr : &*found;
}

Result<SyncResults> sync_shared_projects(SyncChannel& channel, const std::filesystem::path& root,
                                         const std::vector<ProjectEntry>& local_entries,
                                         const std::vector<ProjectEntry>& peer_entries, const SyncConsole& console) {
  if (auto unique = check_unique_ids(root, local_entries, peer_entries); !unique) {
    abandon_session(channel, unique.error());
    return std::unexpected(std::move(unique.error()));
  }
  std::map<std::string_view, const ProjectEntry*> peer_by_id;
  for (const ProjectEntry& entry : peer_entries) peer_by_id[entry.project_id] = &entry;

  std::vector<std::pair<const ProjectEntry*, const ProjectEntry*>> pairs;
  for (const ProjectEntry& local : local_entries) {
    if (auto found = peer_by_id.find(local.project_id); found != peer_by_id.end()) {
      pairs.emplace_back(&local, found->second);
    }
  }
  // Both sides walk the shared ids in the same order, which keeps the two
  // message streams in step.
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const auto& a, const auto& b) { return a.first->project_id < b.first->project_id; });

  SyncResults results;
  auto run = [&]() -> Result<> {
    for (const auto& [local, peer] : pairs) {
      const std::string& name = local->project_name;
      if (local->project_name != peer->project_name) {
        warn_name_mismatch(console, local->project_id, local->project_name, peer->project_name);
      }
      auto project = open_project(root, name, kSyncRead);
      if (!project) {
        return std::unexpected(std::move(project.error()).context(fmt::format("failed to open project '{}'", name)));
      }
      auto exchanged = exchange_delta(channel, *project, peer->version_vector,
                                      {fmt::format("failed to export delta for '{}'", name),
                                       fmt::format("failed to send delta for '{}'", name),
                                       fmt::format("failed to receive delta for '{}'", name)});
      KIV_RETURN_IF_ERROR(exchanged);
      auto imported = import_peer_delta(*project, exchanged->received);
      if (!imported) {
        return std::unexpected(
            std::move(imported.error()).context(fmt::format("failed to import delta for '{}'", name)));
      }
      if (auto reported = exchange_import_results(channel); !reported) return reported;
      results.emplace_back(std::move(*project),
                           SyncOutcome{exchanged->sent.size(), exchanged->received.size(), *imported});
    }
    return {};
  };
  Result<> outcome = run();
  // The peer may wait for this side's next delta or import result.
  if (!outcome) abandon_session(channel, outcome.error());
  KIV_RETURN_IF_ERROR(outcome);
  (void)channel.close();
  return results;
}

Result<SyncResults> sync_peer_project(SyncChannel& channel, const std::filesystem::path& root,
                                      const std::vector<ProjectEntry>& local_entries,
                                      const SyncHandshake::Sync& peer, const SyncConsole& console) {
  KIV_TRY(validate_project_name(peer.project_name));

  // The identity decides, not the name: a copy kept under another name is
  // synced as it is, and only a project that no local copy has is
  // bootstrapped (the peer exports a full history only then).
  if (const ProjectEntry* local = find_entry_by_project_id(local_entries, peer.project_id)) {
    if (local->project_name != peer.project_name) {
      warn_name_mismatch(console, local->project_id, local->project_name, peer.project_name);
    }
    auto project = open_existing(root, local->project_name);
    KIV_RETURN_IF_ERROR(project);
    return sync_into(channel, std::move(*project), peer);
  }

  std::error_code ec;
  auto status = std::filesystem::symlink_status(project_dir(root, peer.project_name), ec);
  if (std::filesystem::exists(status)) {
    auto project = open_existing(root, peer.project_name);
    KIV_RETURN_IF_ERROR(project);
    auto local_id = read_project_id(*project->doc);
    KIV_RETURN_IF_ERROR(local_id);
    if (*local_id != peer.project_id) {
      return fail(
          "project identity mismatch: local '{}' ({}) vs peer '{}' ({}). Remove the accidentally initted local "
          "copy and bootstrap with 'kiv sync'",
          peer.project_name, *local_id, peer.project_name, peer.project_id);
    }
    return sync_into(channel, std::move(*project), peer);
  }

  // Bootstrap: an empty message asks the peer for all of the project.
  if (auto sent = channel.send_bytes({}); !sent) {
    return std::unexpected(std::move(sent.error()).context("failed to send empty bootstrap delta"));
  }
  auto received = receive_delta(channel);
  if (!received) return std::unexpected(std::move(received.error()).context("failed to receive bootstrap delta from peer"));
  if (received->empty()) return fail("peer sent empty bootstrap delta");
  KIV_TRY(check_bootstrap_delta(*received, peer.project_id));
  auto project = bootstrap_project(root, peer.project_name, *received);
  KIV_RETURN_IF_ERROR(project);
  KIV_TRY(exchange_import_results(channel));
  if (auto closed = channel.close(); !closed) {
    return std::unexpected(std::move(closed.error()).context("failed to close wormhole"));
  }
  // Nothing is written to the new project later; its lock need not wait for
  // the report.
  project->write_lock.reset();
  SyncResults results;
  results.emplace_back(std::move(*project), SyncOutcome{0, received->size(), true});
  return results;
}

}  // namespace kiv
