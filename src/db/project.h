// An open project: its base snapshot and delta files loaded into one
// document, and the writers that create a project (init, bootstrap from a
// peer). Its delta files are in delta_files.h, its lock in file_lock.h,
// compaction in compaction.h.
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
#include <utility>
#include <vector>

#include "engine/version/version.h"
#include "src/db/delta_files.h"
#include "src/db/file_lock.h"
#include "src/db/read_plan.h"
#include "src/error.h"

namespace quib {
class QuibDoc;
}

namespace kiv {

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
  // The peer this machine's writes to the project go under: the device's
  // own, or for a writer, a fresh one taken after a gap in the history and
  // kept (through the project's device_counter record) while every change
  // made under it is seen.
  std::uint64_t device_peer = 0;

  // root/projects/name.
  std::filesystem::path dir() const;
  bool writable() const { return write_lock.has_value() && write_lock->held(); }
};

// Fails with "project '{}' is not open for writing" unless `project` holds
// its write lock.
Result<> require_writable(const Project& project);

// A project opened to read its tasks' state alone, never its history: the
// reads take it as a const Project, and no edit, import, export, sync or
// compaction can take it. Without delta files to import, the base's op log
// is not read beyond its versions (quib::HistoryLoad::Unread): the commands
// that read the history find what is wrong with it.
class ReadOnlyProject {
 public:
  explicit ReadOnlyProject(Project project) : project_(std::move(project)) {}

  const Project& project() const { return project_; }
  operator const Project&() const { return project_; }  // NOLINT: a read takes it as a Project

 private:
  Project project_;
};

// Opens root/projects/<name>: base snapshot, the device's peer id, every
// delta file in ULID order (a delta that cannot be imported is skipped with
// "warning: skipping unreadable delta '{}': {}" on standard error; one that
// cannot be read fails with "failed to read quib delta '{}'"), then the
// schema check. Changes left waiting for missing dependencies are reported
// per peer: "warning: {n} change(s) from peer {peer} wait for missing
// dependencies". Takes no lock. `plan` says how much of the base image is
// checked at once and whether helper threads may serve the read.
Result<Project> open_project(const std::filesystem::path& root, std::string_view name, const ReadPlan& plan = {});
// The same, after taking the project's write lock; the Project holds it.
// When the history has a gap (a delta skipped, changes left waiting), this
// device's next counters may be taken already by changes that cannot be
// seen, so the document takes a fresh random peer id for the writes of this
// Project, with a warning. Later writers keep that peer while every change
// recorded under it is seen, whatever else stays damaged.
Result<Project> open_project_for_write(const std::filesystem::path& root, std::string_view name,
                                       const ReadPlan& plan = {});

// Selects the project for `dir` (`selected`, the name given by --project or
// KIV_PROJECT, else the nearest bound ancestor) and opens it. Fails with "no
// project selected. Use --project/KIV_PROJECT, run 'kiv project bind
// <name>', or run 'kiv project init <name>'" when nothing selects one.
Result<Project> open_current_project(const std::filesystem::path& dir, const std::optional<std::string>& selected,
                                     const ReadPlan& plan = {});
Result<Project> open_current_project_for_write(const std::filesystem::path& dir,
                                               const std::optional<std::string>& selected, const ReadPlan& plan = {});
// open_current_project for a command that reads the tasks' state alone.
Result<ReadOnlyProject> open_current_project_to_read(const std::filesystem::path& dir,
                                                     const std::optional<std::string>& selected,
                                                     const ReadPlan& plan = {});
// Like open_current_project, but none when no project is selected.
Result<std::optional<Project>> try_open_current_project(const std::filesystem::path& dir,
                                                        const std::optional<std::string>& selected,
                                                        const ReadPlan& plan = {});

// The changes of an open project that wait for missing dependencies, by
// peer in ascending order.
std::vector<WaitingChanges> waiting_changes(const Project& project);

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

}  // namespace kiv
