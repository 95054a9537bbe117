#include "src/db/project.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <new>
#include <system_error>
#include <thread>

#include "engine/doc/quib.h"
#include "src/db/bindings.h"
#include "src/db/paths.h"
#include "src/db/tasks.h"
#include "src/ulid.h"
#include "src/utf8.h"

namespace kiv {
namespace fs = std::filesystem;

namespace test_hooks {
void (*compaction_step_hook)(int step) = nullptr;
}  // namespace test_hooks

namespace {

constexpr std::uint32_t kSchemaVersion = 1;
constexpr std::string_view kCompactingPrefix = "changes.compacting.";

Error engine_error(const quib::QuibError& error) { return Error(error.message()); }

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

void compaction_step(int step) {
  if (test_hooks::compaction_step_hook != nullptr) test_hooks::compaction_step_hook(step);
}

// Warnings quote paths and engine messages: each stays one line, with no
// control character sent to the terminal.
void warn(const std::string& line) { std::fprintf(stderr, "warning: %s\n", escape_controls(line, false).c_str()); }

// Errno of a stat of `path`, 0 when it succeeds.
int stat_errno(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? 0 : errno;
}

std::optional<Ulid> delta_ulid(const fs::path& path) {
  std::string name = path.filename().native();
  if (name.size() < 5 || !name.ends_with(".quib")) return std::nullopt;
  auto id = Ulid::parse(std::string_view(name).substr(0, name.size() - 5));
  if (!id) return std::nullopt;
  return *id;
}

// Appends the delta files of one directory; a missing directory adds none.
Result<> collect_deltas(const fs::path& dir, std::vector<fs::path>& out) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return {};
    return std::unexpected(path_error(ec, "read", dir));
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(path_error(ec, "read", dir));
    const fs::path& path = it->path();
    std::string name = path.filename().native();
    if (!is_valid_utf8(name) || name.size() < 5 || name.ends_with(".tmp") || !name.ends_with(".quib")) continue;
    // The entry's type comes from the directory listing when the file
    // system gives it; symbolic links are followed.
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec)) continue;
    if (!delta_ulid(path)) continue;
    out.push_back(path);
  }
  if (ec) return std::unexpected(path_error(ec, "read", dir));
  return {};
}

// Whether `name` is that of a temporary file of atomic_write:
// "<name>.<ULID>.tmp".
bool is_temporary_name(std::string_view name) {
  constexpr std::size_t kTail = 1 + 26 + 4;
  if (name.size() < kTail + 1 || !name.ends_with(".tmp") || name[name.size() - kTail] != '.') return false;
  return Ulid::parse(name.substr(name.size() - kTail + 1, 26)).has_value();
}

// Moves `path` into `dir` under its own name, unless that name is taken
// there; gives where it lies now.
fs::path move_back(const fs::path& path, const fs::path& dir) {
  fs::path back = dir / path.filename();
  if (stat_errno(back) == ENOENT && ::rename(path.c_str(), back.c_str()) == 0) return back;
  return path;
}

bool is_compacting_dir_name(std::string_view name) {
  return name.size() >= kCompactingPrefix.size() && name.starts_with(kCompactingPrefix) && is_valid_utf8(name);
}

void fsync_dir(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// projects/<name>/device_counter holds "<peer> <end>": how far this
// device's own changes reached when it last wrote a delta. A delta of this
// device that is later lost or damaged leaves no other trace when it was the
// newest, and the next write would take its counters again; this record
// shows the gap. A missing or unreadable record tells nothing.
constexpr std::string_view kDeviceCounterFile = "device_counter";

std::optional<std::pair<std::uint64_t, std::int64_t>> read_device_counter(const fs::path& dir) {
  auto bytes = read_file(dir / kDeviceCounterFile);
  if (!bytes) return std::nullopt;
  unsigned long long peer = 0;
  long long end = 0;
  char tail = 0;
  if (std::sscanf(bytes->c_str(), "%llu %lld%c", &peer, &end, &tail) < 2 || (tail != 0 && tail != '\n')) {
    return std::nullopt;
  }
  if (bytes->find('\0') != std::string::npos) return std::nullopt;
  return std::pair<std::uint64_t, std::int64_t>(peer, end);
}

// Raises the record to `end` for `peer`. The record may only lag behind
// the files (a crash between the delta and the record loses nothing the
// files do not show), so it is written after the delta and needs no sync.
void note_device_counter(const fs::path& dir, std::uint64_t peer, std::int64_t end) {
  if (auto known = read_device_counter(dir); known && known->first == peer && known->second >= end) return;
  const std::string text = fmt::format("{} {}\n", peer, end);
  const fs::path path = dir / kDeviceCounterFile;
  const fs::path temp = dir / (std::string(kDeviceCounterFile) + "." + new_ulid_text() + ".tmp");
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return;
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  if (!written || ::rename(temp.c_str(), path.c_str()) != 0) ::unlink(temp.c_str());
}

// The pending ranges of an import as end counters.
quib::VersionVector pending_ends(const quib::ImportStatus& status) {
  quib::VersionVector ends;
  if (status.pending) {
    for (const auto& [peer, span] : *status.pending) ends.set_max(peer, span.end);
  }
  return ends;
}

// Whether every change counted in `pending` has reached the op log.
bool covered(const quib::VersionVector& pending, const quib::VersionVector& vv) {
  for (const auto& [peer, end] : pending) {
    if (vv.end_of(peer) < end) return false;
  }
  return true;
}

// Directories opened once for the files read from them.
class DirFds {
 public:
  DirFds() = default;
  DirFds(const DirFds&) = delete;
  DirFds& operator=(const DirFds&) = delete;
  ~DirFds() {
    for (const auto& [dir, fd] : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }

  // The descriptor of `dir`, or AT_FDCWD when it cannot be opened, so the
  // caller reads by full path and meets the error there.
  int get(const fs::path& dir) {
    for (const auto& [known, fd] : fds_) {
      if (known == dir) return fd >= 0 ? fd : AT_FDCWD;
    }
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    fds_.emplace_back(dir, fd);
    return fd >= 0 ? fd : AT_FDCWD;
  }

 private:
  std::vector<std::pair<fs::path, int>> fds_;
};

// A run of consecutive delta files read back to back into one buffer.
struct DeltaRun {
  std::string buffer;
  std::vector<std::pair<std::size_t, std::size_t>> ranges;  // offset and size of each file
  // The first file of the run that could not be read, and why; the run
  // ends before it.
  std::optional<std::pair<std::size_t, std::error_code>> failure;

  // Runs on a thread of its own: every failure, running out of memory
  // included, ends up in `failure`, and nothing is thrown.
  void read(std::span<const fs::path> paths, std::size_t first_index) noexcept {
    std::size_t i = 0;
    try {
      ranges.reserve(paths.size());
      DirFds dirs;
      for (; i < paths.size(); ++i) {
        const fs::path& path = paths[i];
        int dir = dirs.get(path.parent_path());
        fs::path name = dir == AT_FDCWD ? path : path.filename();
        std::size_t offset = buffer.size();
        if (auto read = append_file_at(dir, name.c_str(), buffer); !read) {
          failure.emplace(first_index + i, read.error());
          return;
        }
        ranges.emplace_back(offset, buffer.size() - offset);
      }
    } catch (const std::bad_alloc&) {
      failure.emplace(first_index + std::min(i, paths.size() - 1),
                      std::make_error_code(std::errc::not_enough_memory));
    }
  }
};

// The contents of every delta file, in file order.
struct DeltaBytes {
  std::vector<DeltaRun> runs;

  // Valid while the runs are not changed.
  std::vector<std::span<const std::uint8_t>> views() const {
    std::vector<std::span<const std::uint8_t>> out;
    for (const DeltaRun& run : runs) {
      for (auto [offset, size] : run.ranges) out.push_back(as_bytes(std::string_view(run.buffer).substr(offset, size)));
    }
    return out;
  }
};

// Each file costs several system calls and next to no computation, so a
// large set is split into runs read on a few threads at once.
constexpr std::size_t kFilesPerReader = 256;
constexpr std::size_t kMaxReaders = 4;

// How often opening reads a project again that tidy changed meanwhile.
constexpr int kReadAttempts = 50;

// Reads `paths` in order. Fails with "failed to read quib delta '{}'" at the
// first file that cannot be read; `vanished` tells whether that file was
// gone.
Result<DeltaBytes> read_delta_files(const std::vector<fs::path>& paths, bool& vanished) {
  std::size_t readers = std::clamp<std::size_t>(paths.size() / kFilesPerReader, 1, kMaxReaders);
  readers = std::min<std::size_t>(readers, std::max(1u, std::thread::hardware_concurrency()));
  DeltaBytes out;
  out.runs.resize(readers);
  const std::size_t per_run = (paths.size() + readers - 1) / readers;
  auto read_run = [&](std::size_t k) {
    std::size_t begin = std::min(paths.size(), k * per_run);
    std::size_t end = std::min(paths.size(), begin + per_run);
    out.runs[k].read(std::span(paths).subspan(begin, end - begin), begin);
  };
  std::vector<std::thread> threads;
  std::size_t spawned = 1;  // runs [1, spawned) have a thread of their own
  for (; spawned < readers; ++spawned) {
    try {
      threads.emplace_back(read_run, spawned);
    } catch (const std::system_error&) {
      break;  // no thread to spare: the remaining runs are read here
    }
  }
  read_run(0);
  for (std::size_t k = spawned; k < readers; ++k) read_run(k);
  for (std::thread& t : threads) t.join();

  for (const DeltaRun& run : out.runs) {
    if (run.failure) {
      auto [index, ec] = *run.failure;
      vanished = ec == std::errc::no_such_file_or_directory;
      return std::unexpected(io_error(ec).context(fmt::format("failed to read quib delta '{}'", display(paths[index]))));
    }
  }
  return out;
}

Result<> require_writable(const Project& project) {
  if (!project.writable()) return fail("project '{}' is not open for writing", project.name);
  return {};
}

Result<Project> open_project_impl(const fs::path& root, std::string_view name, bool for_write,
                                  bool name_checked = false) {
  if (!name_checked) KIV_TRY(validate_project_name(name));
  fs::path dir = project_dir(root, name);
  fs::path base = dir / "base.quib";
  if (stat_errno(base) == ENOENT) return fail("project '{}' is not initialized. Run 'kiv project init {}'", name, name);

  Project project;
  project.root = root;
  project.name = std::string(name);
  if (for_write) {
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

  // Readers take no lock, so tidy may write a new base and remove the
  // deltas it folded in while they are being read. tidy writes the base
  // before it removes anything, so when the base is still the file read
  // first once every listed delta has been read, nothing was missed;
  // otherwise (or when a listed delta vanished) the reading starts again.
  quib::SharedBytes snapshot;
  std::optional<std::uint64_t> peer;
  std::vector<fs::path> deltas;
  DeltaBytes contents;
  for (int attempt = 1;; ++attempt) {
    FileId base_id;
    // The document shares the mapped bytes instead of copying them.
    auto mapped = map_file(base, &base_id);
    if (!mapped) {
      return std::unexpected(
          io_error(mapped.error()).context(fmt::format("failed to read quib snapshot '{}'", display(base))));
    }
    snapshot = std::move(*mapped);
    auto doc = quib::QuibDoc::from_snapshot(snapshot);
    if (!doc) return std::unexpected(engine_error(doc.error()).context("failed to load quib snapshot"));
    project.doc = std::make_shared<quib::QuibDoc>(std::move(*doc));

    if (!peer) {
      auto loaded = load_or_create_device_id(root);
      KIV_RETURN_IF_ERROR(loaded);
      peer = *loaded;
    }
    if (auto set = project.doc->set_peer_id(*peer); !set) return std::unexpected(engine_error(set.error()));

    auto listed = list_delta_files(dir);
    KIV_RETURN_IF_ERROR(listed);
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
    deltas = std::move(*listed);
    contents = std::move(*read);
    break;
  }
  const std::vector<std::span<const std::uint8_t>> blobs = contents.views();

  std::vector<quib::QuibResult<quib::ImportStatus>> results;
  if (auto batch = project.doc->import_batch(blobs)) {
    results = std::move(*batch);
  } else {
    // The state could not follow the op log: start again from the snapshot
    // and import the files one at a time.
    auto again = quib::QuibDoc::from_snapshot(snapshot);
    if (!again) return std::unexpected(engine_error(again.error()).context("failed to load quib snapshot"));
    project.doc = std::make_shared<quib::QuibDoc>(std::move(*again));
    if (auto set = project.doc->set_peer_id(*peer); !set) return std::unexpected(engine_error(set.error()));
    results.reserve(blobs.size());
    for (std::span<const std::uint8_t> blob : blobs) results.push_back(project.doc->import_with(blob, ""));
  }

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
      warn(fmt::format("skipping unreadable delta '{}': {}", display(path), loaded.failure));
      skipped = true;
    }
    project.deltas.push_back(std::move(loaded));
  }
  project.device_peer = *peer;
  const std::vector<WaitingChanges> waiting = waiting_changes(project);
  for (const WaitingChanges& w : waiting) {
    warn(fmt::format("{} change(s) from peer {}{} wait for missing dependencies", w.count, w.peer,
                     w.this_device ? " (this device)" : ""));
  }

  KIV_TRY(check_schema_version(*project.doc));
  // This device's changes reached further than the files show: its newest
  // delta is gone.
  bool own_missing = false;
  if (auto known = read_device_counter(dir); known && known->first == *peer) {
    const std::int64_t seen = project.doc->oplog_vv().end_of(*peer);
    own_missing = seen < known->second;
    if (own_missing) {
      warn(fmt::format("the newest {} op(s) of this device (peer {}) are missing from the project's files",
                       known->second - seen, *peer));
    }
  }
  if (for_write && (skipped || !waiting.empty() || own_missing)) {
    // The changes of this device that cannot be seen may hold the counters
    // the next write would take; a fresh peer id cannot meet them.
    project.doc->renew_peer_id();
    warn(fmt::format("the project's history has a gap: this write is recorded under the fresh peer id {}",
                     project.doc->peer_id()));
  }
  return project;
}

Result<std::optional<Project>> try_open_current_impl(const fs::path& dir, const std::optional<std::string>& selected,
                                                     bool for_write) {
  auto root = data_root();
  KIV_RETURN_IF_ERROR(root);
  auto name = resolve_project_name(dir, *root, selected);
  KIV_RETURN_IF_ERROR(name);
  if (!*name) return std::optional<Project>();
  // resolve_project_name checked the name.
  auto project = open_project_impl(*root, **name, for_write, true);
  KIV_RETURN_IF_ERROR(project);
  return std::optional<Project>(std::move(*project));
}

Result<Project> open_current_impl(const fs::path& dir, const std::optional<std::string>& selected, bool for_write) {
  auto project = try_open_current_impl(dir, selected, for_write);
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
    fs::create_directories(target.parent_path(), ec);
    if (ec) return std::unexpected(path_error(ec, "create", target.parent_path()));
    ProjectBuild build(root, name, root / (".creating." + new_ulid_text()));
    fs::create_directories(build.temp_ / "changes", ec);
    if (ec) return std::unexpected(path_error(ec, "create", build.temp_ / "changes"));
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
      fs::remove_all(temp_, ec);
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
    if (::renameat2(AT_FDCWD, temp_.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
      if (errno == EEXIST || errno == ENOTEMPTY) return fail("project '{}' already exists", name_);
      return std::unexpected(
          errno_error().context(fmt::format("failed to rename '{}' to '{}'", display(temp_), display(target))));
    }
    temp_.clear();
    fsync_dir(target.parent_path());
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

// ---- Locks. ----

Result<FileLock> FileLock::acquire(const fs::path& path, std::string_view lock_failure_message) {
  // A symbolic link or a FIFO put in the lock file's place is refused, not
  // followed or waited on.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666);
  if (fd < 0) return std::unexpected(errno_error().context(fmt::format("failed to open lock file '{}'", display(path))));
  struct stat st;
  const bool stated = ::fstat(fd, &st) == 0;
  if (!stated || !S_ISREG(st.st_mode)) {
    Error error = stated ? io_error(not_regular_file_error()) : errno_error();
    ::close(fd);
    return std::unexpected(std::move(error).context(fmt::format("failed to open lock file '{}'", display(path))));
  }
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    Error error = errno_error().context(std::string(lock_failure_message));
    ::close(fd);
    return std::unexpected(std::move(error));
  }
  // The lock counts only while the file is still the one at `path`: a
  // project deleted (its folder renamed away) while this process waited
  // leaves it holding the lock of a file nobody else will see.
  struct stat now;
  if (::stat(path.c_str(), &now) != 0 || now.st_ino != st.st_ino || now.st_dev != st.st_dev) {
    ::close(fd);
    return acquire(path, lock_failure_message);
  }
  return FileLock(fd);
}

FileLock::FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
}

Result<FileLock> acquire_project_lock(const fs::path& project_dir) {
  return FileLock::acquire(project_dir / "write.lock",
                           fmt::format("failed to acquire exclusive lock on project '{}'", display(project_dir)));
}

// ---- Opening. ----

fs::path Project::dir() const { return project_dir(root, name); }

Result<Project> open_project(const fs::path& root, std::string_view name) {
  return open_project_impl(root, name, false);
}
Result<Project> open_project_for_write(const fs::path& root, std::string_view name) {
  return open_project_impl(root, name, true);
}
Result<Project> open_current_project(const fs::path& dir, const std::optional<std::string>& selected) {
  return open_current_impl(dir, selected, false);
}
Result<Project> open_current_project_for_write(const fs::path& dir, const std::optional<std::string>& selected) {
  return open_current_impl(dir, selected, true);
}
Result<std::optional<Project>> try_open_current_project(const fs::path& dir,
                                                        const std::optional<std::string>& selected) {
  return try_open_current_impl(dir, selected, false);
}
Result<std::optional<Project>> try_open_current_project_for_write(const fs::path& dir,
                                                                  const std::optional<std::string>& selected) {
  return try_open_current_impl(dir, selected, true);
}

Result<std::vector<fs::path>> list_delta_files(const fs::path& project_dir) {
  std::vector<fs::path> files;
  if (auto collected = collect_deltas(project_dir / "changes", files); !collected) {
    return std::unexpected(collected.error());
  }
  std::error_code ec;
  fs::directory_iterator it(project_dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return files;
    return std::unexpected(path_error(ec, "read", project_dir));
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(path_error(ec, "read", project_dir));
    if (!is_compacting_dir_name(it->path().filename().native())) continue;
    std::error_code type_ec;
    if (!fs::is_directory(it->path(), type_ec)) continue;
    KIV_TRY(collect_deltas(it->path(), files));
  }
  if (ec) return std::unexpected(path_error(ec, "read", project_dir));
  return files;
}

std::vector<WaitingChanges> waiting_changes(const Project& project) {
  std::vector<WaitingChanges> out;
  for (const auto& [peer, count] : project.doc->pending_change_counts()) {
    out.push_back({peer, count, peer == project.device_peer});
  }
  return out;
}

void sort_delta_files(std::vector<fs::path>& paths) {
  // changes/ is listed before the compaction folders, so with a stable sort
  // a file found in both keeps its changes/ copy first.
  // Each name is parsed once; names that are not ULIDs sort first.
  std::vector<std::pair<std::optional<Ulid>, fs::path>> keyed;
  keyed.reserve(paths.size());
  for (fs::path& path : paths) {
    auto id = delta_ulid(path);
    keyed.emplace_back(id, std::move(path));
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (std::size_t i = 0; i < keyed.size(); ++i) paths[i] = std::move(keyed[i].second);
}

Result<std::string> read_project_id(const quib::QuibDoc& doc) {
  quib::QuibDoc handle = doc;
  auto value = handle.get_map("meta").get_value("project_id");
  if (!value || value->as_string() == nullptr) return fail("missing meta.project_id in project doc");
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
  fs::create_directories(*root / "projects", ec);
  if (ec) return std::unexpected(path_error(ec, "create", *root / "projects"));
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
  auto snapshot = doc->export_blob(quib::ExportMode::snapshot());
  if (!snapshot) {
    return std::unexpected(engine_error(snapshot.error()).context("failed to export bootstrap quib snapshot"));
  }
  return build->publish(std::move(*doc), *snapshot);
}

Result<Project> bootstrap_project(const fs::path& root, std::string_view name, std::span<const std::uint8_t> bytes) {
  std::error_code ec;
  fs::create_directories(root / "projects", ec);
  if (ec) return std::unexpected(path_error(ec, "create", root / "projects"));
  KIV_TRY(validate_project_name(name));
  auto lock = FileLock::acquire(root / ".bindings.lock", "failed to acquire exclusive lock on bindings");
  KIV_RETURN_IF_ERROR(lock);
  return create_project_from_delta(root, name, bytes);
}

// ---- Writing. ----

Result<fs::path> write_delta_file(const Project& project, std::span<const std::uint8_t> bytes) {
  KIV_TRY(require_writable(project));
  // changes/ may be made again, but never the project's folder: a project
  // that is gone stays gone.
  const fs::path changes = project.dir() / "changes";
  if (::mkdir(changes.c_str(), 0777) != 0 && errno != EEXIST) {
    return std::unexpected(errno_error().context(fmt::format("failed to create '{}'", display(changes))));
  }
  fs::path path = changes / (new_ulid_text() + ".quib");
  KIV_TRY(atomic_write(path, bytes));
  if (project.doc) {
    note_device_counter(project.dir(), project.device_peer, project.doc->oplog_vv().end_of(project.device_peer));
  }
  return path;
}

Result<std::size_t> compact_deltas(Project& project) {
  KIV_TRY(require_writable(project));
  const fs::path dir = project.dir();
  const fs::path changes = dir / "changes";
  const fs::path compacting = dir / (std::string(kCompactingPrefix) + new_ulid_text());

  std::error_code ec;
  if (fs::exists(changes, ec)) {
    if (::rename(changes.c_str(), compacting.c_str()) != 0) {
      return std::unexpected(
          errno_error().context(fmt::format("failed to rename '{}' to '{}'", display(changes), display(compacting))));
    }
  }
  compaction_step(1);
  if (::mkdir(changes.c_str(), 0777) != 0) {
    return std::unexpected(errno_error().context(fmt::format("failed to create '{}'", display(changes))));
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
      warn(fmt::format("skipping unreadable delta '{}': {}", display(path), io_error(bytes.error()).message()));
    } else if (auto status = project.doc->import_with(as_bytes(*bytes), ""); !status) {
      warn(fmt::format("skipping unreadable delta '{}': {}", display(path), status.error().message()));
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
    if (fs::exists(compacting, ec) && ::rmdir(changes.c_str()) == 0) ::rename(compacting.c_str(), changes.c_str());
    return std::unexpected(engine_error(snapshot.error()).context("failed to export quib snapshot"));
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
    warn(fmt::format("keeping delta '{}': {}", display(result.path),
                     result.imported ? "its changes wait for missing dependencies" : "it could not be imported"));
    kept.push_back(std::move(result));
  }
  compaction_step(4);

  std::size_t removed = 0;
  for (const fs::path& path : folded) {
    if (::unlink(path.c_str()) == 0) ++removed;
  }
  fs::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(io_error(ec).context(fmt::format("failed to read project dir '{}'", display(dir))));
  std::vector<fs::path> folders;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(path_error(ec, "read", dir));
    const std::string name = it->path().filename().native();
    // No writer runs while the lock is held: a temporary file of the base
    // is left by a killed tidy.
    if (is_temporary_name(name)) {
      ::unlink(it->path().c_str());
      continue;
    }
    std::error_code type_ec;
    if (is_compacting_dir_name(name) && fs::is_directory(it->path(), type_ec)) folders.push_back(it->path());
  }
  if (ec) return std::unexpected(path_error(ec, "read", dir));
  folders.push_back(changes);
  for (const fs::path& folder : folders) {
    std::vector<fs::path> rest;
    fs::directory_iterator entries(folder, ec);
    if (ec) return std::unexpected(io_error(ec).context(fmt::format("failed to read '{}'", display(folder))));
    for (; entries != fs::directory_iterator(); entries.increment(ec)) {
      if (ec) return std::unexpected(path_error(ec, "read", folder));
      rest.push_back(entries->path());
    }
    if (ec) return std::unexpected(path_error(ec, "read", folder));
    // A temporary file is what a killed write left; anything else is not
    // kiv's to remove and goes back to changes/.
    for (const fs::path& path : rest) {
      if (is_temporary_name(path.filename().native())) ::unlink(path.c_str());
      else if (folder != changes) move_back(path, changes);
    }
    if (folder == changes) continue;
    // A folder that still holds something (a file whose name changes/
    // has already) stays, and opening keeps reading it.
    fs::remove(folder, ec);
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
