// What a sync tells the user, and the list of local projects that a side
// without a selected project offers its peer.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "src/db/project.h"
#include "src/error.h"
#include "src/sync/handshake.h"
#include "src/output/term_style.h"

namespace kiv {

// How sync opens the projects it exchanges: what it sends a peer is read
// from the whole image, so the image is checked whole first.
inline constexpr ReadPlan kSyncRead = {.check = quib::ImageCheck::Whole};

// Where a sync writes: results on `out`, notes, warnings and progress on
// `err` (styled with `style`); `json` is the command's --json flag.
struct SyncConsole {
  std::FILE* out = stdout;
  std::FILE* err = stderr;
  TermStyle style = kPlainStyle;
  bool json = false;
};

// The outcome of syncing one project.
struct SyncOutcome {
  std::uint64_t sent_bytes = 0;      // length of the delta this side sent
  std::uint64_t received_bytes = 0;  // length of the delta the peer sent
  bool imported = false;             // the peer's delta was taken in
};

// One entry per project under root/projects (in byte order of the names):
// name, meta.project_id and the op log's version vector right after
// opening. Opens one project at a time. The first project that cannot be
// listed, opened or identified fails the whole call with that error.
Result<std::vector<ProjectEntry>> collect_project_entries(const std::filesystem::path& root);

// Text form: "synced: {name} (sent N bytes, received M bytes)" and
// "info: imported peer changes" / "info: peer had no new changes" on
// console.err. JSON form: {"project":…,"received_bytes":…,"sent_bytes":…,
// "synced":true} on one line of console.out. Only the project's name is read.
Result<> report_sync_result(const Project& project, const SyncOutcome& outcome, const SyncConsole& console);

}  // namespace kiv
