/*
 * Runs a sync from opening the selected project to the last report. The key exchange turns a
 * mailbox, created or joined by code, into a channel, and the exchange over that channel then
 * follows one of two paths: one selected project, or every local project. Both paths send their
 * handshake before reading the peer's and let the peer's kind choose the next step. A failure on
 * either path returns to one place, which tells the peer before handing the error on.
 */
#include "src/sync/session.h"

#include <utility>
#include <variant>

#include <fmt/format.h>

#include "engine/doc/quib.h"
#include "src/db/paths.h"
#include "src/json/json.h"
#include "src/sync/handshake.h"
#include "src/sync/import.h"
#include "src/sync/peer_status.h"
#include "src/sync/shared.h"

namespace kiv {

namespace {

void progress(const SyncConsole& console, std::string_view text) {
  // With --json these lines are dropped entirely, so the error stream carries no progress text
  // either.
  if (console.json) return;
  fmt::print(console.err, "{}wormhole:{} {}\n", console.style.blue, console.style.reset, text);
}

Result<SyncHandshake> receive_handshake(SyncChannel& channel) {
  auto text = channel.receive_json();
  if (!text) return std::unexpected(std::move(text.error()).context("failed to receive handshake"));
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text->data()), text->size());
  // The peer may send a failure message where its handshake was due. This test has to come before
  // the parse, or the peer's own error would be reported as an incompatible handshake.
  if (auto failure = peer_failure(bytes)) return std::unexpected(std::move(*failure));
  auto handshake = SyncHandshake::deserialize(*text);
  if (!handshake) {
    return std::unexpected(std::move(handshake.error())
                               .context("peer sent incompatible handshake (are both sides running the same "
                                        "version of kiv?)"));
  }
  return handshake;
}

// The side with a selected project.
Result<> sync_selected(SyncChannel& channel, Project project, const SyncConsole& console) {
  progress(console, "connected, syncing...");
  auto project_id = read_project_id(*project.doc);
  KIV_RETURN_IF_ERROR(project_id);
  // The version vector is taken before any import, so it tells the peer exactly what this side
  // lacks.
  SyncHandshake mine{SyncHandshake::Sync{project.name, *project_id, project.doc->oplog_vv()}};
  if (auto sent = channel.send_json(mine.serialize()); !sent) {
    return std::unexpected(std::move(sent.error()).context("failed to send handshake"));
  }
  auto peer = receive_handshake(channel);
  KIV_RETURN_IF_ERROR(peer);

  // Stays empty unless the peer's handshake supplies a vector; exporting updates from an empty
  // vector yields the full history.
  quib::VersionVector from;
  if (const auto* sync = std::get_if<SyncHandshake::Sync>(&peer->variant)) {
    // Only the ids are compared: two copies with different names but one id sync normally, while
    // equal names with different ids stop here, before any delta is sent.
    if (sync->project_id != *project_id) {
      (void)channel.close_failed();
      return fail(
          "project identity mismatch: local '{}' ({}) vs peer '{}' ({}). If this is the same logical project, "
          "remove the accidentally initted local copy and bootstrap with 'kiv sync' instead of running 'kiv "
          "project init <project>' on both machines",
          project.name, *project_id, sync->project_name, sync->project_id);
    }
    from = sync->version_vector;
  } else if (const auto* all = std::get_if<SyncHandshake::SyncAll>(&peer->variant)) {
    // A peer without our id gets the whole history.
    if (const ProjectEntry* entry = find_entry_by_project_id(all->projects, *project_id)) from = entry->version_vector;
  } else {
    // std::get throws if the variant holds anything but Bootstrap, so a further kind of handshake
    // would need its own branch above.
    from = std::get<SyncHandshake::Bootstrap>(peer->variant).version_vector;
  }

  // The delta is exported before the peer's is imported, so it holds this side's own changes and
  // does not send the peer's back.
  auto delta = project.doc->export_blob(quib::ExportMode::updates(std::move(from)));
  if (!delta) return std::unexpected(engine_error(delta.error()).context("failed to export delta for peer"));
  if (auto sent = channel.send_bytes(*delta); !sent) {
    return std::unexpected(std::move(sent.error()).context("failed to send delta"));
  }
  auto received = receive_delta(channel);
  if (!received) return std::unexpected(std::move(received.error()).context("failed to receive delta from peer"));
  // The delta is taken in before the close, so that a peer that reports
  // imports learns whether it was.
  auto imported = import_peer_delta(project, *received);
  if (!imported) return std::unexpected(std::move(imported.error()).context("failed to import peer delta"));
  KIV_TRY(exchange_import_results(channel));
  if (auto closed = channel.close(); !closed) {
    return std::unexpected(std::move(closed.error()).context("failed to close wormhole"));
  }
  // Both sizes are delta lengths in bytes; handshakes and import results are not counted.
  return report_sync_result(project, SyncOutcome{delta->size(), received->size(), *imported}, console);
}

// The side without a selected project.
Result<> sync_all(SyncChannel& channel, const std::filesystem::path& root, const SyncConsole& console) {
  // Every project is opened and identified before the handshake goes out, so one that cannot be
  // read ends the sync before any delta moves.
  auto entries = collect_project_entries(root);
  KIV_RETURN_IF_ERROR(entries);
  // The peer's handshake has not arrived yet, so this wording rests on the local list alone. If
  // both sides have no projects, the line still says bootstrapping, and the run ends with the note
  // about no shared projects.
  progress(console, entries->empty() ? "connected, bootstrapping from peer..."
                                     : "connected, syncing all shared projects...");
  // The entries are passed without a move because the exchange below still looks projects up in
  // them.
  SyncHandshake mine{SyncHandshake::SyncAll{*entries}};
  if (auto sent = channel.send_json(mine.serialize()); !sent) {
    return std::unexpected(std::move(sent.error()).context("failed to send SyncAll handshake"));
  }
  auto peer = receive_handshake(channel);
  KIV_RETURN_IF_ERROR(peer);

  Result<SyncResults> results;
  if (const auto* all = std::get_if<SyncHandshake::SyncAll>(&peer->variant)) {
    results = sync_shared_projects(channel, root, *entries, all->projects, console);
  } else if (const auto* sync = std::get_if<SyncHandshake::Sync>(&peer->variant)) {
    results = sync_peer_project(channel, root, *entries, *sync, console);
  } else {
    (void)channel.close_failed();
    return fail(
        "peer is running an older version of kiv that does not support SyncAll. Upgrade kiv on both machines and "
        "try again");
  }
  KIV_RETURN_IF_ERROR(results);

  // Two SyncAll lists without a common id lead here, since sync_peer_project returns one result
  // whenever it succeeds. This counts as success, so the peer is not sent an error.
  if (results->empty()) {
    if (console.json) {
      // The JSON is passed as an argument because fmt would read its braces as replacement fields
      // in a format string.
      fmt::print(console.out, "{}\n", R"({"reason":"no_shared_projects","synced":false})");
      std::fflush(console.out);
    } else {
      fmt::print(console.err, "{}info:{} no shared projects to sync\n", console.style.blue, console.style.reset);
    }
    return {};
  }
  // By now the channel is closed and the imports are done, so a failing report stops the later
  // reports but undoes no sync.
  for (const auto& [project, outcome] : *results) {
    if (auto reported = report_sync_result(project, outcome, console); !reported) return reported;
  }
  return {};
}

}  // namespace

Result<> run_sync_exchange(SyncChannel& channel, std::optional<Project> selected, const std::filesystem::path& root,
                           const SyncConsole& console) {
  // An empty optional is what selects the all-projects path. The selected project is moved into
  // the call and must not be used afterwards.
  Result<> result = selected ? sync_selected(channel, std::move(*selected), console) : sync_all(channel, root, console);
  // A peer still waiting for a message learns that none will come.
  if (!result) abandon_session(channel, result.error());
  return result;
}

Result<> sync_session(const std::filesystem::path& current_dir, const std::optional<std::string>& selected,
                      std::optional<std::string_view> code,
                      const wormhole::AppConfig& config, const SyncConsole& console) {
  // Opened before any mailbox exists, so a bad selection fails before a code is shown or joined.
  // Success with an empty optional means that no project is selected, which is not an error.
  auto opened = try_open_current_project(current_dir, selected, kSyncRead);
  KIV_RETURN_IF_ERROR(opened);

  std::optional<wormhole::MailboxConnection> mailbox;
  if (!code) {
    auto created = wormhole::create_mailbox(config, 2);
    if (!created) return std::unexpected(std::move(created.error()).context("failed to create wormhole mailbox"));
    // This may refer to a string inside the connection, so the code is printed before the
    // connection is moved out below.
    const std::string& text = created->code().text();
    if (console.json) {
      std::string line = "{\"code\":";
      write_json_string(text, line);
      line += "}\n";
      std::fwrite(line.data(), 1, line.size(), console.out);
      // The key exchange below waits for the peer, and the peer needs this code to join. Left in a
      // buffer, the line would not reach a program reading the pipe, and both sides would wait.
      std::fflush(console.out);
    } else {
      const TermStyle& s = console.style;
      fmt::print(console.err, "{}wormhole:{} run on the other machine:\n\n  kiv sync {}{}{}\n\nwaiting for peer...\n",
                 s.blue, s.reset, s.bold, text, s.reset);
    }
    mailbox = std::move(*created);
  } else {
    auto parsed = wormhole::parse_code(*code);
    if (!parsed) return std::unexpected(std::move(parsed.error()).context("invalid wormhole code"));
    auto joined = wormhole::connect_to_mailbox(config, *parsed);
    if (!joined) return std::unexpected(std::move(joined.error()).context("failed to connect to wormhole mailbox"));
    progress(console, "connecting...");
    mailbox = std::move(*joined);
  }
  // The next call can block for long, so the instructions or the progress line must be visible
  // first, even where the error stream is a buffered file.
  std::fflush(console.err);

  auto connected = wormhole::key_exchange(std::move(*mailbox));
  if (!connected) return std::unexpected(std::move(connected.error()).context("wormhole key exchange failed"));
  WormholeChannel channel(std::move(*connected));

  std::filesystem::path root;
  // The root is copied out before the project is moved into the call below. Without a project, the
  // data root decides where projects are listed and created.
  if (*opened) {
    root = (*opened)->root;
  } else {
    auto found = data_root();
    KIV_RETURN_IF_ERROR(found);
    root = std::move(*found);
  }
  return run_sync_exchange(channel, std::move(*opened), root, console);
}

}  // namespace kiv
