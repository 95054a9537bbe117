#include "src/db/compaction.h"

#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include "engine/doc/quib.h"
#include "src/db/delta_files.h"
#include "src/db/file_ops.h"
#include "src/db/paths.h"
#include "src/db/ulid.h"

namespace kiv {
namespace fs = std::filesystem;

namespace test_hooks {
void (*compaction_step_hook)(int step) = nullptr;
}  // namespace test_hooks

namespace {

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

void compaction_step(int step) {
  if (test_hooks::compaction_step_hook != nullptr) test_hooks::compaction_step_hook(step);
}

// Moves `path` into `dir` under its own name, unless that name is taken
// there; gives where it lies now.
fs::path move_back(const fs::path& path, const fs::path& dir) {
  fs::path back = dir / path.filename();
  if (stat_errno(back) == ENOENT && file_ops::rename(path.c_str(), back.c_str()) == 0) return back;
  return path;
}

// Whether every change counted in `pending` has reached the op log.
bool covered(const quib::VersionVector& pending, const quib::VersionVector& vv) {
  for (const auto& [peer, end] : pending) {
    if (vv.end_of(peer) < end) return false;
  }
  return true;
}

}  // namespace

Result<std::size_t> compact_deltas(Project& project) {
  KIV_TRY(require_writable(project));
  const fs::path dir = project.dir();
  const fs::path changes = dir / "changes";
  const fs::path compacting = dir / (std::string(kCompactingPrefix) + new_ulid_text());

  std::error_code ec;
  if (fs::exists(changes, ec)) {
    if (file_ops::rename(changes.c_str(), compacting.c_str()) != 0) {
      return std::unexpected(
          errno_error().context(fmt::format("failed to rename '{}' to '{}'", display(changes), display(compacting))));
    }
  }
  compaction_step(1);
  if (file_ops::mkdir(changes.c_str(), 0777) != 0) {
    return std::unexpected(errno_error().context("failed to create fresh changes/"));
  }
  compaction_step(2);

  // What opening learnt about each file, by file name; files it did not see
  // are imported now.
  std::multimap<std::string, const LoadedDelta*> seen;
  for (const LoadedDelta& loaded : project.deltas) seen.emplace(loaded.path.filename().native(), &loaded);

  auto files = list_delta_files(dir);
  KIV_RETURN_IF_ERROR(files);
  sort_delta_files(*files);
  std::vector<LoadedDelta> outcome;
  outcome.reserve(files->size());
  for (const fs::path& path : *files) {
    LoadedDelta result{path, false, {}, {}};
    auto [first, last] = seen.equal_range(path.filename().native());
    if (first != last) {
      result.imported = std::all_of(first, last, [](const auto& entry) { return entry.second->imported; });
      for (auto it = first; it != last; ++it) result.pending.merge(it->second->pending);
    } else if (auto bytes = read_file(path); !bytes) {
      // Skipped without a message of its own: it is kept below, with the
      // warning that says so.
    } else if (auto status = project.doc->import_with(as_bytes(*bytes), ""); !status) {
      print_warning(fmt::format("skipping unreadable delta '{}': {}", display(path), status.error().message()));
    } else {
      result.imported = true;
      result.pending = pending_ends(*status);
    }
    outcome.push_back(std::move(result));
  }

  auto snapshot = project.doc->export_blob(quib::ExportMode::snapshot());
  if (!snapshot) {
    // Nothing was written yet: the deltas go back where they were. The
    // fresh changes/ is still empty, as this writer holds the lock.
    if (fs::exists(compacting, ec) && file_ops::rmdir(changes.c_str()) == 0) {
      file_ops::rename(compacting.c_str(), changes.c_str());
    }
    return std::unexpected(Error(snapshot.error().message()).context("failed to export quib snapshot"));
  }
  KIV_TRY(atomic_write(dir / "base.quib", *snapshot));
  compaction_step(3);

  // Only delta files whose every change the new snapshot holds may go.
  // The others, and whatever else lies in a compaction folder, return to
  // changes/, where every later opening still finds them.
  const quib::VersionVector vv = project.doc->oplog_vv();
  std::vector<LoadedDelta> kept;
  std::vector<fs::path> folded;  // delta files in compaction folders the snapshot holds
  for (LoadedDelta& result : outcome) {
    const bool in_changes = result.path.parent_path() == changes;
    if (result.imported && covered(result.pending, vv)) {
      if (!in_changes) folded.push_back(result.path);
      continue;
    }
    if (!in_changes) result.path = move_back(result.path, changes);
    print_warning(fmt::format("keeping delta '{}': {}", display(result.path),
                     result.imported ? "its changes wait for missing dependencies" : "it could not be imported"));
    kept.push_back(std::move(result));
  }
  compaction_step(4);

  std::size_t removed = 0;
  for (const fs::path& path : folded) {
    if (file_ops::unlink(path.c_str()) == 0) ++removed;
  }
  fs::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(io_error(ec).context(fmt::format("failed to read project dir '{}'", display(dir))));
  std::vector<fs::path> folders;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(io_error(ec));
    const std::string name = it->path().filename().native();
    // No writer runs while the lock is held: a temporary file of the base
    // is left by a killed tidy.
    if (is_temporary_name(name)) {
      file_ops::unlink(it->path().c_str());
      continue;
    }
    std::error_code type_ec;
    if (is_compacting_dir_name(name) && fs::is_directory(it->path(), type_ec)) folders.push_back(it->path());
  }
  if (ec) return std::unexpected(io_error(ec));
  folders.push_back(changes);
  for (const fs::path& folder : folders) {
    std::vector<fs::path> rest;
    fs::directory_iterator entries(folder, ec);
    if (ec) return std::unexpected(io_error(ec).context(fmt::format("failed to read '{}'", display(folder))));
    for (; entries != fs::directory_iterator(); entries.increment(ec)) {
      if (ec) return std::unexpected(io_error(ec));
      rest.push_back(entries->path());
    }
    if (ec) return std::unexpected(io_error(ec));
    // A temporary file is what a killed write left; anything else is not
    // kiv's to remove and goes back to changes/.
    for (const fs::path& path : rest) {
      if (is_temporary_name(path.filename().native())) file_ops::unlink(path.c_str());
      else if (folder != changes) move_back(path, changes);
    }
    if (folder == changes) continue;
    // A folder that still holds something (a file whose name changes/
    // has already) stays, and opening keeps reading it.
    file_ops::remove(folder, ec);
    if (ec == std::errc::directory_not_empty) continue;
    if (ec) {
      return std::unexpected(io_error(ec).context(fmt::format("failed to remove compacting dir '{}'", display(folder))));
    }
  }
  fsync_dir(changes);
  fsync_dir(dir);
  compaction_step(5);
  project.deltas = std::move(kept);
  return removed;
}

}  // namespace kiv
