#include "src/db/project.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "engine/doc/quib.h"
#include "src/db/bindings.h"
#include "src/db/file_ops.h"
#include "src/db/paths.h"
#include "src/db/tasks.h"
#include "src/db/ulid.h"
#include "src/heap.h"

namespace kiv {
namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kSchemaVersion = 1;

// How often opening reads a project again that tidy changed meanwhile.
constexpr int kReadAttempts = 50;

Error engine_error(const quib::QuibError& error) { return Error(error.message()); }
Error engine_error(const quib::QuibEncodeError& error) { return Error(error.message()); }

// From this size of base snapshot on, a read of every task has enough
// containers to decode that helper threads pay for themselves (a project of
// 10,000 tasks has a snapshot of about 4 MiB, one of 1,000 tasks about
// 350 KiB); below it their start costs more than they save.
constexpr std::uintmax_t kLargeSnapshot = std::uintmax_t{1} << 20;

// How one open loads its project: the command's plan, for writing or not,
// and how much of the base's history it reads.
struct OpenRequest {
  ReadPlan plan;
  bool for_write = false;
  quib::HistoryLoad history = quib::HistoryLoad::Checked;
};

// The base's document. Checked on read, the parts of it that every command
// reads are checked now, so that damage there fails the open as the whole
// check fails it.
Result<quib::QuibDoc> load_base(const quib::SharedBytes& snapshot, const quib::LoadOptions& options) {
  auto doc = quib::QuibDoc::from_snapshot(snapshot, options);
  if (!doc) return std::unexpected(engine_error(doc.error()).context("failed to load quib snapshot"));
  if (options.check == quib::ImageCheck::OnRead) {
    for (std::string_view root : {"meta", "tasks"}) {
      auto checked = doc->check_stored(quib::ContainerID::new_root(root, quib::ContainerType::Map));
      if (!checked) return std::unexpected(engine_error(checked.error()).context("failed to load quib snapshot"));
    }
  }
  return std::move(*doc);
}

// What one consistent read of a project's files gave: the base loaded, its
// delta files listed and read.
struct ProjectFiles {
  quib::SharedBytes snapshot;
  quib::LoadOptions options;
  std::uint64_t peer = 0;
  std::optional<quib::QuibDoc> doc;
  std::vector<fs::path> deltas;
  DeltaBytes contents;
};

// Reads the base and the delta files as one consistent set. Readers take
// no lock, so tidy may write a new base and remove the deltas it folded in
// while they are being read. tidy writes the base before it removes
// anything, so when the base is still the file read first once every listed
// delta has been read, nothing was missed; otherwise (or when a listed
// delta vanished) the reading starts again. A delta's changes go into the
// history, which must then be read whole; the listing below is the one that
// counts.
Result<ProjectFiles> read_project_files(const fs::path& root, const fs::path& dir, std::string_view name,
                                        const OpenRequest& request) {
  const fs::path base = dir / "base.quib";
  ProjectFiles files;
  files.options = {.check = request.plan.check, .history = request.history};
  if (files.options.history == quib::HistoryLoad::Unread) {
    auto any = has_delta_files(dir);
    if (!any || *any) files.options.history = quib::HistoryLoad::Checked;
  }
  std::optional<std::uint64_t> peer;
  for (int attempt = 1;; ++attempt) {
    FileId base_id;
    // The document shares the mapped bytes instead of copying them.
    auto mapped = map_file(base, &base_id);
    if (!mapped) {
      return std::unexpected(
          io_error(mapped.error()).context(fmt::format("failed to read quib snapshot '{}'", display(base))));
    }
    files.snapshot = std::move(*mapped);
    prefer_large_heap_pages();
    files.options.threads = load_threads(request.plan, files.snapshot.size());
    auto doc = load_base(files.snapshot, files.options);
    KIV_RETURN_IF_ERROR(doc);
    if (!peer) {
      auto loaded = load_or_create_device_id(root);
      KIV_RETURN_IF_ERROR(loaded);
      peer = *loaded;
    }
    if (auto set = doc->set_peer_id(*peer); !set) return std::unexpected(engine_error(set.error()));
    files.doc = std::move(*doc);

    auto listed = list_delta_files(dir);
    KIV_RETURN_IF_ERROR(listed);
    if (files.options.history == quib::HistoryLoad::Unread && !listed->empty()) {
      // A delta was written since the first look: the base is read again,
      // its history too.
      files.options.history = quib::HistoryLoad::Checked;
      continue;
    }
    sort_delta_files(*listed);
    bool vanished = false;
    auto read = read_delta_files(*listed, vanished);
    auto base_now = file_id(base);
    const bool moved = vanished || !base_now || *base_now != base_id;
    if (moved && attempt < kReadAttempts) {
      std::this_thread::sleep_for(std::chrono::milliseconds(attempt));
      continue;
    }
    KIV_RETURN_IF_ERROR(read);
    if (moved) return fail("project '{}' kept changing while it was read; try again", name);
    files.peer = *peer;
    files.deltas = std::move(*listed);
    files.contents = std::move(*read);
    return files;
  }
}

// Imports the delta files into the base's document, one result per file.
Result<std::vector<quib::QuibResult<quib::ImportStatus>>> import_deltas(ProjectFiles& files, Project& project) {
  const std::vector<std::span<const std::uint8_t>> blobs = files.contents.views();
  std::vector<quib::QuibResult<quib::ImportStatus>> results;
  project.doc = std::make_shared<quib::QuibDoc>(std::move(*files.doc));
  files.doc.reset();
  if (auto batch = project.doc->import_batch(blobs)) {
    results = std::move(*batch);
  } else {
    // The state could not follow the op log: start again from the snapshot
    // and import the files one at a time.
    auto again = load_base(files.snapshot, {.check = files.options.check, .threads = files.options.threads});
    KIV_RETURN_IF_ERROR(again);
    project.doc = std::make_shared<quib::QuibDoc>(std::move(*again));
    if (auto set = project.doc->set_peer_id(files.peer); !set) return std::unexpected(engine_error(set.error()));
    results.reserve(blobs.size());
    for (std::span<const std::uint8_t> blob : blobs) results.push_back(project.doc->import_with(blob, ""));
  }
  // Checked on read, damage in the part of the base that a delta writes
  // into fails that delta's import. It is the base that is unreadable, not
  // the delta, and a whole check says so as an open that checks everything
  // would; only a delta that fails over a sound base is skipped.
  if (files.options.check == quib::ImageCheck::OnRead &&
      std::ranges::any_of(results, [](const auto& r) { return !r; })) {
    auto whole = load_base(files.snapshot, {.check = quib::ImageCheck::Whole, .threads = files.options.threads});
    KIV_RETURN_IF_ERROR(whole);
  }
  return results;
}

// Records what each delta file gave and warns of those skipped; true when
// one was.
bool record_deltas(const std::vector<fs::path>& deltas,
                   const std::vector<quib::QuibResult<quib::ImportStatus>>& results, Project& project) {
  project.deltas.reserve(deltas.size());
  bool skipped = false;
  for (std::size_t i = 0; i < deltas.size(); ++i) {
    const fs::path& path = deltas[i];
    LoadedDelta loaded{path, false, {}, {}};
    if (const auto& status = results[i]) {
      loaded.imported = true;
      loaded.pending = pending_ends(*status);
    } else {
      loaded.failure = status.error().message();
      print_warning(fmt::format("skipping unreadable delta '{}': {}", display(path), loaded.failure));
      skipped = true;
    }
    project.deltas.push_back(std::move(loaded));
  }
  return skipped;
}

// Checks the device's own record against the history, and for a writer
// picks the peer its writes go under. The record names the peer this
// device's writes to the project went under last (its own, or a fresh one
// taken after a gap) and how far they reached. When its newest delta is
// gone, no other file shows it.
Result<> settle_device_peer(Project& project, bool for_write, bool skipped,
                            const std::vector<WaitingChanges>& waiting) {
  const auto known = read_device_counter(project.dir());
  bool own_missing = false;
  bool own_waiting = false;
  if (known) {
    const std::int64_t seen = project.doc->oplog_vv().end_of(known->first);
    own_missing = seen < known->second;
    own_waiting = std::ranges::any_of(waiting, [&](const WaitingChanges& w) { return w.peer == known->first; });
    if (own_missing) {
      print_warning(fmt::format("the newest {} op(s) of this device (peer {}) are missing from the project's files",
                       known->second - seen, known->first));
    }
  }
  if (!for_write) return {};
  const bool own_whole = known && !own_missing && !own_waiting;
  if (known && known->first != project.device_peer && own_whole) {
    // A fresh peer taken after an earlier gap is kept while every change
    // made under it is seen, so that the document gains a peer per damage
    // and not per write.
    if (auto set = project.doc->set_peer_id(known->first); !set) return std::unexpected(engine_error(set.error()));
    project.device_peer = known->first;
  } else if (skipped || !waiting.empty() || own_missing) {
    // The changes of this device that cannot be seen may hold the counters
    // the next write would take; a fresh peer id cannot meet them.
    project.doc->renew_peer_id();
    project.device_peer = project.doc->peer_id();
    print_warning(fmt::format("the project's history has a gap: this write is recorded under the fresh peer id {}",
                     project.device_peer));
  }
  return {};
}

Result<Project> open_project_impl(const fs::path& root, std::string_view name, const OpenRequest& request,
                                  bool name_checked = false) {
  if (!name_checked) KIV_TRY(validate_project_name(name));
  fs::path dir = project_dir(root, name);
  fs::path base = dir / "base.quib";
  if (stat_errno(base) == ENOENT) return fail("project '{}' is not initialized. Run 'kiv project init {}'", name, name);

  Project project;
  project.root = root;
  project.name = std::string(name);
  if (request.for_write) {
    // Before anything is read: a writer must see every delta of the writer
    // before it, or both would record different changes under one peer id.
    auto lock = acquire_project_lock(dir);
    if (!lock) {
      // The project was deleted while this process waited for its lock.
      if (stat_errno(base) == ENOENT) {
        return fail("project '{}' is not initialized. Run 'kiv project init {}'", name, name);
      }
      return std::unexpected(lock.error());
    }
    project.write_lock = std::move(*lock);
  }

  auto files = read_project_files(root, dir, name, request);
  KIV_RETURN_IF_ERROR(files);
  auto results = import_deltas(*files, project);
  KIV_RETURN_IF_ERROR(results);
  const bool skipped = record_deltas(files->deltas, *results, project);
  project.device_peer = files->peer;
  const std::vector<WaitingChanges> waiting = waiting_changes(project);
  for (const WaitingChanges& w : waiting) {
    print_warning(fmt::format("{} change(s) from peer {}{} wait for missing dependencies", w.count, w.peer,
                     w.this_device ? " (this device)" : ""));
  }
  KIV_TRY(check_schema_version(*project.doc));
  KIV_TRY(settle_device_peer(project, request.for_write, skipped, waiting));
  return project;
}

Result<std::optional<Project>> try_open_current_impl(const fs::path& dir, const std::optional<std::string>& selected,
                                                     const OpenRequest& request) {
  auto root = data_root();
  KIV_RETURN_IF_ERROR(root);
  auto name = resolve_project_name(dir, *root, selected);
  KIV_RETURN_IF_ERROR(name);
  if (!*name) return std::optional<Project>();
  // resolve_project_name checked the name.
  auto project = open_project_impl(*root, **name, request, true);
  KIV_RETURN_IF_ERROR(project);
  return std::optional<Project>(std::move(*project));
}

Result<Project> open_current_impl(const fs::path& dir, const std::optional<std::string>& selected,
                                  const OpenRequest& request) {
  auto project = try_open_current_impl(dir, selected, request);
  KIV_RETURN_IF_ERROR(project);
  if (!*project) {
    return fail(
        "no project selected. Use --project/KIV_PROJECT, run 'kiv project bind <name>', or run 'kiv project init "
        "<name>'");
  }
  return std::move(**project);
}

// A new project folder built under a temporary name in the data root and
// renamed into place by publish(), so a failure at any step leaves nothing
// that blocks the name. The folder is removed unless published.
class ProjectBuild {
 public:
  static Result<ProjectBuild> start(const fs::path& root, std::string_view name) {
    KIV_TRY(validate_project_name(name));
    fs::path target = project_dir(root, name);
    int err = stat_errno(target);
    if (err == 0) return fail("project '{}' already exists", name);
    if (err != ENOENT) return std::unexpected(path_error(std::error_code(err, std::generic_category()), "read", target));
    std::error_code ec;
    file_ops::create_directories(target.parent_path(), ec);
    if (ec) return std::unexpected(io_error(ec));
    ProjectBuild build(root, name, root / (".creating." + new_ulid_text()));
    file_ops::create_directories(build.temp_ / "changes", ec);
    if (ec) return std::unexpected(io_error(ec));
    return build;
  }

  ProjectBuild(ProjectBuild&& other) noexcept
      : root_(std::move(other.root_)), name_(std::move(other.name_)), temp_(std::move(other.temp_)) {
    other.temp_.clear();
  }
  ProjectBuild(const ProjectBuild&) = delete;
  ProjectBuild& operator=(const ProjectBuild&) = delete;
  ProjectBuild& operator=(ProjectBuild&&) = delete;
  ~ProjectBuild() {
    if (!temp_.empty()) {
      std::error_code ec;
      file_ops::remove_all(temp_, ec);
    }
  }

  // A new document carrying this machine's peer id.
  Result<quib::QuibDoc> new_document() {
    quib::QuibDoc doc = quib::QuibDoc::new_doc();
    doc.start_auto_commit();
    auto peer = load_or_create_device_id(root_);
    KIV_RETURN_IF_ERROR(peer);
    if (auto set = doc.set_peer_id(*peer); !set) return std::unexpected(engine_error(set.error()));
    return doc;
  }

  // Writes base.quib, takes the write lock (its inode moves with the
  // folder) and renames the folder into place.
  Result<Project> publish(quib::QuibDoc doc, std::span<const std::uint8_t> snapshot) {
    KIV_TRY(atomic_write(temp_ / "base.quib", snapshot));
    auto lock = acquire_project_lock(temp_);
    KIV_RETURN_IF_ERROR(lock);
    fs::path target = project_dir(root_, name_);
    if (file_ops::rename_noreplace(temp_.c_str(), target.c_str()) != 0) {
      if (errno == EEXIST || errno == ENOTEMPTY) return fail("project '{}' already exists", name_);
      return std::unexpected(
          errno_error().context(fmt::format("failed to rename '{}' to '{}'", display(temp_), display(target))));
    }
    temp_.clear();
    // The project is in place; until its folder's rename is synced it may
    // not survive a crash, and creating it is not done.
    KIV_TRY(sync_dir(target.parent_path()));
    Project project;
    project.write_lock = std::move(*lock);
    project.root = root_;
    project.name = name_;
    project.device_peer = doc.peer_id();
    project.doc = std::make_shared<quib::QuibDoc>(std::move(doc));
    return project;
  }

 private:
  ProjectBuild(fs::path root, std::string_view name, fs::path temp)
      : root_(std::move(root)), name_(name), temp_(std::move(temp)) {}

  fs::path root_;
  std::string name_;
  fs::path temp_;
};

}  // namespace

Result<> require_writable(const Project& project) {
  if (!project.writable()) return fail("project '{}' is not open for writing", project.name);
  return {};
}

fs::path Project::dir() const { return project_dir(root, name); }

unsigned load_threads(const ReadPlan& plan, std::uintmax_t snapshot_bytes) {
  return plan.tasks == StateRead::kFewTasks || snapshot_bytes < kLargeSnapshot ? 1 : 0;
}

Result<Project> open_project(const fs::path& root, std::string_view name, const ReadPlan& plan) {
  return open_project_impl(root, name, {.plan = plan});
}
Result<Project> open_project_for_write(const fs::path& root, std::string_view name, const ReadPlan& plan) {
  return open_project_impl(root, name, {.plan = plan, .for_write = true});
}
Result<Project> open_current_project(const fs::path& dir, const std::optional<std::string>& selected,
                                     const ReadPlan& plan) {
  return open_current_impl(dir, selected, {.plan = plan});
}
Result<Project> open_current_project_for_write(const fs::path& dir, const std::optional<std::string>& selected,
                                               const ReadPlan& plan) {
  return open_current_impl(dir, selected, {.plan = plan, .for_write = true});
}

Result<ReadOnlyProject> open_current_project_to_read(const fs::path& dir, const std::optional<std::string>& selected,
                                                     const ReadPlan& plan) {
  auto project = open_current_impl(dir, selected, {.plan = plan, .history = quib::HistoryLoad::Unread});
  KIV_RETURN_IF_ERROR(project);
  return ReadOnlyProject(std::move(*project));
}

Result<std::optional<Project>> try_open_current_project(const fs::path& dir,
                                                        const std::optional<std::string>& selected,
                                                        const ReadPlan& plan) {
  return try_open_current_impl(dir, selected, {.plan = plan});
}

std::vector<WaitingChanges> waiting_changes(const Project& project) {
  std::vector<WaitingChanges> out;
  for (const auto& [peer, count] : project.doc->pending_change_counts()) {
    out.push_back({peer, count, peer == project.device_peer});
  }
  return out;
}

Result<std::string> read_project_id(const quib::QuibDoc& doc) {
  quib::QuibDoc handle = doc;
  // A child Text shows its text in the document's value, as a string does.
  auto entry = handle.get_map("meta").get("project_id");
  if (entry && entry->as_text() != nullptr) return entry->as_text()->to_string();
  const quib::QuibValue* value = entry ? entry->as_value() : nullptr;
  if (value == nullptr || value->as_string() == nullptr) return fail("missing meta.project_id in project doc");
  return value->as_string()->get();
}

Result<std::string> read_project_id(const Project& project) { return read_project_id(*project.doc); }

Result<std::uint32_t> read_schema_version(const quib::QuibDoc& doc) {
  quib::QuibDoc handle = doc;
  auto entry = handle.get_map("meta").get("schema_version");
  if (!entry) return fail("invalid or missing meta.schema_version");
  const quib::QuibValue* value = entry->as_value();
  if (value == nullptr || value->as_i64() == nullptr) return fail("meta.schema_version has unexpected type");
  std::int64_t version = *value->as_i64();
  if (version < 0 || version > 0xFFFF'FFFFll) return fail("meta.schema_version out of u32 range: {}", version);
  return static_cast<std::uint32_t>(version);
}

Result<> check_schema_version(const quib::QuibDoc& doc) {
  auto version = read_schema_version(doc);
  KIV_RETURN_IF_ERROR(version);
  if (*version == kSchemaVersion) return {};
  if (*version < kSchemaVersion) {
    return fail("no upgrader registered for schema version {} \u2192 {}", *version, kSchemaVersion);
  }
  return fail("document schema version {} is newer than supported ({}); please upgrade kiv", *version,
              kSchemaVersion);
}

// ---- Creating. ----

Result<Project> init_project(const fs::path& dir, std::string_view name) {
  auto root = data_root();
  KIV_RETURN_IF_ERROR(root);
  std::error_code ec;
  file_ops::create_directories(*root / "projects", ec);
  if (ec) return std::unexpected(io_error(ec));
  auto project = create_project(*root, name);
  if (!project) return project;
  KIV_TRY(bind_current_dir(dir, name));
  return project;
}

Result<Project> create_project(const fs::path& root, std::string_view name) {
  auto build = ProjectBuild::start(root, name);
  KIV_RETURN_IF_ERROR(build);
  auto doc = build->new_document();
  KIV_RETURN_IF_ERROR(doc);

  doc->get_map("tasks");
  quib::MapHandler meta = doc->get_map("meta");
  if (auto r = meta.insert("schema_version", static_cast<std::int64_t>(kSchemaVersion)); !r) {
    return std::unexpected(engine_error(r.error()));
  }
  if (auto r = meta.insert("project_id", new_ulid_text()); !r) return std::unexpected(engine_error(r.error()));
  if (auto r = meta.insert("created_at", now_timestamp()); !r) return std::unexpected(engine_error(r.error()));

  auto snapshot = doc->export_blob(quib::ExportMode::snapshot());
  if (!snapshot) return std::unexpected(engine_error(snapshot.error()).context("failed to export initial quib snapshot"));
  return build->publish(std::move(*doc), *snapshot);
}

Result<Project> create_project_from_delta(const fs::path& root, std::string_view name,
                                          std::span<const std::uint8_t> bytes) {
  auto build = ProjectBuild::start(root, name);
  KIV_RETURN_IF_ERROR(build);
  auto doc = build->new_document();
  KIV_RETURN_IF_ERROR(doc);

  if (auto imported = doc->import_with(bytes, ""); !imported) {
    return std::unexpected(engine_error(imported.error()).context("failed to import bootstrap delta from peer"));
  }
  doc->commit();
  if (auto id = read_project_id(*doc); !id) {
    return std::unexpected(std::move(id.error()).context("bootstrap delta is missing required project identity"));
  }
  KIV_TRY(check_schema_version(*doc));
  doc->commit();
  // The snapshot holds the op log only: changes that wait for dependencies
  // the peer did not send end up in no file.
  std::size_t waiting = 0;
  for (const auto& [peer, count] : doc->pending_change_counts()) waiting += count;
  auto snapshot = doc->export_blob(quib::ExportMode::snapshot());
  if (!snapshot) {
    return std::unexpected(engine_error(snapshot.error()).context("failed to export bootstrap quib snapshot"));
  }
  auto project = build->publish(std::move(*doc), *snapshot);
  if (project && waiting > 0) {
    print_warning(fmt::format(
        "{} change(s) of the bootstrap delta wait for missing dependencies and are not kept in project '{}'", waiting,
        name));
  }
  return project;
}

Result<Project> bootstrap_project(const fs::path& root, std::string_view name, std::span<const std::uint8_t> bytes) {
  std::error_code ec;
  file_ops::create_directories(root / "projects", ec);
  if (ec) return std::unexpected(io_error(ec));
  KIV_TRY(validate_project_name(name));
  auto lock = FileLock::acquire(root / ".bindings.lock", "failed to acquire exclusive lock on bindings");
  KIV_RETURN_IF_ERROR(lock);
  return create_project_from_delta(root, name, bytes);
}

}  // namespace kiv
