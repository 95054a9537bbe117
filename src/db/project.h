// An open project: its base snapshot and delta files loaded into one
// document, plus the project-level writers (creation, bootstrap from a
// peer, delta files, compaction).
//
// Locking. Every command that writes a project opens it with one of the
// *_for_write calls: they take an exclusive flock on
// projects/<name>/write.lock *before* the files are read and the Project
// keeps it until it is dropped, so two kiv processes never record edits
// under the machine's one peer id from two diverging copies. Writers wait for
// each other; readers (open_project, open_current_project) take no lock. The
// edits, write_delta_file and compact_deltas refuse a project that was not
// opened for writing. A process must not open one project for writing twice
// at once: the second open would wait for the first forever.
//
// Typical use by a writing command:
//   auto project = open_current_project_for_write(cwd, selected);  // lock, then load
//   if (!project) return std::unexpected(project.error());
//   auto path = close_task(*project, id, now_timestamp());  // one delta file
//   // the lock is released when `project` goes out of scope
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/version/version.h"
#include "src/error.h"

namespace quib {
class QuibDoc;
}

namespace kiv {

// An exclusive advisory lock on one file, released when the object is
// dropped. Move-only.
class FileLock {
 public:
  // Opens (creating when absent, never truncating) `path` and waits for an
  // exclusive flock on it. Failures: "failed to open lock file '{}'" and
  // `lock_failure_message`, each with the I/O error as cause.
  static Result<FileLock> acquire(const std::filesystem::path& path, std::string_view lock_failure_message);

  FileLock() = default;
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  bool held() const { return fd_ >= 0; }

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// The write lock of the project in `project_dir` (project_dir/write.lock).
// Failure: "failed to open lock file '{}'" or "failed to acquire exclusive
// lock on project '{}'".
Result<FileLock> acquire_project_lock(const std::filesystem::path& project_dir);

// What opening (or compaction) learnt about one delta file.
struct LoadedDelta {
  std::filesystem::path path;
  bool imported = false;  // read and imported without error
  // The end counters of the changes the file left waiting for missing
  // dependencies; empty when none were left waiting.
  quib::VersionVector pending;
  // Why it could not be read or imported; empty when it was imported.
  std::string failure;
};

// The imported changes of one peer that still wait for missing
// dependencies: a delta file they depend on is missing or unreadable.
struct WaitingChanges {
  std::uint64_t peer = 0;
  std::size_t count = 0;
  bool this_device = false;
};

struct Project {
  // Declared first so that it is released last, after the document.
  std::optional<FileLock> write_lock;
  std::filesystem::path root;
  std::string name;
  std::shared_ptr<quib::QuibDoc> doc;
  // The delta files imported when the project was opened, in import order.
  std::vector<LoadedDelta> deltas;
  // This machine's peer id (the document's own until a gap in the history
  // makes a writer take a fresh one).
  std::uint64_t device_peer = 0;

  // root/projects/name.
  std::filesystem::path dir() const;
  bool writable() const { return write_lock.has_value() && write_lock->held(); }
};

// Opens root/projects/<name>: base snapshot, the device's peer id, every
// delta file in ULID order (a delta that cannot be imported is skipped with
// "warning: skipping unreadable delta '{}': {}" on standard error; one that
// cannot be read fails with "failed to read quib delta '{}'"), then the
// schema check. Changes left waiting for missing dependencies are reported
// per peer: "warning: {n} change(s) from peer {peer} wait for missing
// dependencies". Takes no lock.
Result<Project> open_project(const std::filesystem::path& root, std::string_view name);
// The same, after taking the project's write lock; the Project holds it.
// When the history has a gap (a delta skipped, changes left waiting), this
// device's next counters may be taken already by changes that cannot be
// seen, so the document takes a fresh random peer id for the writes of this
// Project, with a warning.
Result<Project> open_project_for_write(const std::filesystem::path& root, std::string_view name);

// Selects the project for `dir` (`selected`, the name given by --project or
// KIV_PROJECT, else the nearest bound ancestor) and opens it. Fails with "no
// project selected. Use --project/KIV_PROJECT, run 'kiv project bind
// <name>', or run 'kiv project init <name>'" when nothing selects one.
Result<Project> open_current_project(const std::filesystem::path& dir, const std::optional<std::string>& selected);
Result<Project> open_current_project_for_write(const std::filesystem::path& dir,
                                               const std::optional<std::string>& selected);
// Like open_current_project, but none when no project is selected.
Result<std::optional<Project>> try_open_current_project(const std::filesystem::path& dir,
                                                        const std::optional<std::string>& selected);
Result<std::optional<Project>> try_open_current_project_for_write(const std::filesystem::path& dir,
                                                                  const std::optional<std::string>& selected);

// The changes of an open project that wait for missing dependencies, by
// peer in ascending order.
std::vector<WaitingChanges> waiting_changes(const Project& project);

// The delta files of a project directory (changes/ and every
// changes.compacting.* directory), unordered. Names must be a ULID (either
// case) followed by ".quib"; everything else is ignored.
Result<std::vector<std::filesystem::path>> list_delta_files(const std::filesystem::path& project_dir);
// Sorts delta paths by the ULID of their file names, stably.
void sort_delta_files(std::vector<std::filesystem::path>& paths);

// meta.project_id as text; "missing meta.project_id in project doc".
Result<std::string> read_project_id(const quib::QuibDoc& doc);
Result<std::string> read_project_id(const Project& project);
// meta.schema_version as an unsigned 32-bit value.
Result<std::uint32_t> read_schema_version(const quib::QuibDoc& doc);
// Succeeds for schema version 1 only.
Result<> check_schema_version(const quib::QuibDoc& doc);

// `project init`: creates the project and binds `dir` to it. The returned
// Project is open for writing.
Result<Project> init_project(const std::filesystem::path& dir, std::string_view name);
// Creates a new project (meta: schema_version 1, a fresh project_id,
// created_at; an empty tasks map). It is built in a temporary folder in the
// data root and renamed into place, so a failure leaves nothing behind and
// never blocks the name. Fails with "project '{}' already exists". The
// returned Project is open for writing.
Result<Project> create_project(const std::filesystem::path& root, std::string_view name);
// Creates a project from a peer's full delta (which must carry a text
// meta.project_id and schema version 1), built and renamed into place like
// create_project. The returned Project is open for writing.
Result<Project> create_project_from_delta(const std::filesystem::path& root, std::string_view name,
                                          std::span<const std::uint8_t> bytes);
// Sync's side without a copy: create_project_from_delta under the exclusive
// lock on root/.bindings.lock. Binds no directory.
Result<Project> bootstrap_project(const std::filesystem::path& root, std::string_view name,
                                  std::span<const std::uint8_t> bytes);

// Writes `bytes` as changes/<fresh ULID>.quib of the project and gives the
// path. Requires: the project was opened for writing.
Result<std::filesystem::path> write_delta_file(const Project& project, std::span<const std::uint8_t> bytes);

// `tidy`: folds every delta file into a new base snapshot and removes the
// delta files whose changes the snapshot holds; gives their number. A file
// that cannot be read or imported, or whose changes still wait for missing
// dependencies, is kept in changes/ with a warning naming it there; other
// files found beside the deltas are kept in changes/ too, and temporary
// files left by a killed write or tidy are removed. Requires: the project
// was opened for writing.
Result<std::size_t> compact_deltas(Project& project);

namespace test_hooks {
// Called by compact_deltas after each of its steps (1: changes moved aside,
// 2: fresh changes/ made, 3: base snapshot written, 4: kept files moved
// back, 5: compaction folders removed), so tests can stop the process there.
extern void (*compaction_step_hook)(int step);
}  // namespace test_hooks

}  // namespace kiv
