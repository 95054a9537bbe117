#include "src/db/delta_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <new>
#include <thread>

#include "engine/doc/quib.h"
#include "src/db/file_ops.h"
#include "src/db/paths.h"
#include "src/db/project.h"
#include "src/db/ulid.h"
#include "src/text/utf8.h"

namespace kiv {
namespace fs = std::filesystem;

namespace {

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::optional<Ulid> delta_ulid(const fs::path& path) {
  std::string name = path.filename().native();
  if (name.size() < 5 || !name.ends_with(".quib")) return std::nullopt;
  auto id = Ulid::parse(std::string_view(name).substr(0, name.size() - 5));
  if (!id) return std::nullopt;
  return *id;
}

// Appends the delta files of one directory; a missing directory adds none.
Result<> collect_deltas(const fs::path& dir, std::vector<fs::path>& out,
                        std::size_t at_most = std::numeric_limits<std::size_t>::max()) {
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
    if (out.size() >= at_most) return {};
  }
  if (ec) return std::unexpected(path_error(ec, "read", dir));
  return {};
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
    int fd = file_ops::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    fds_.emplace_back(dir, fd);
    return fd >= 0 ? fd : AT_FDCWD;
  }

 private:
  std::vector<std::pair<fs::path, int>> fds_;
};

// Each file costs several system calls and next to no computation, so a
// large set is split into runs read on a few threads at once.
constexpr std::size_t kFilesPerReader = 256;
constexpr std::size_t kMaxReaders = 4;

constexpr std::string_view kDeviceCounterFile = "device_counter";

}  // namespace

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

namespace {

// Raises the record to `end` for `peer`. The record may only lag behind
// the files (a crash between the delta and the record loses nothing the
// files do not show), so it is written after the delta and needs no sync.
void note_device_counter(const fs::path& dir, std::uint64_t peer, std::int64_t end) {
  if (auto known = read_device_counter(dir); known && known->first == peer && known->second >= end) return;
  const std::string text = fmt::format("{} {}\n", peer, end);
  const fs::path path = dir / kDeviceCounterFile;
  const fs::path temp = dir / (std::string(kDeviceCounterFile) + "." + new_ulid_text() + ".tmp");
  int fd = file_ops::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return;
  const bool written = file_ops::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  if (!written || file_ops::rename(temp.c_str(), path.c_str()) != 0) file_ops::unlink(temp.c_str());
}

}  // namespace

bool is_temporary_name(std::string_view name) {
  constexpr std::size_t kTail = 1 + 26 + 4;
  if (name.size() < kTail + 1 || !name.ends_with(".tmp") || name[name.size() - kTail] != '.') return false;
  return Ulid::parse(name.substr(name.size() - kTail + 1, 26)).has_value();
}

bool is_compacting_dir_name(std::string_view name) {
  return name.size() >= kCompactingPrefix.size() && name.starts_with(kCompactingPrefix) && is_valid_utf8(name);
}

void DeltaRun::read(std::span<const fs::path> paths, std::size_t first_index) noexcept {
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

std::vector<std::span<const std::uint8_t>> DeltaBytes::views() const {
  std::vector<std::span<const std::uint8_t>> out;
  for (const DeltaRun& run : runs) {
    for (auto [offset, size] : run.ranges) out.push_back(as_bytes(std::string_view(run.buffer).substr(offset, size)));
  }
  return out;
}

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

Result<bool> has_delta_files(const fs::path& project_dir) {
  // The deltas of changes/ are most of them, and one is enough.
  std::vector<fs::path> files;
  KIV_TRY(collect_deltas(project_dir / "changes", files, 1));
  if (!files.empty()) return true;
  auto listed = list_delta_files(project_dir);
  KIV_RETURN_IF_ERROR(listed);
  return !listed->empty();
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

Result<fs::path> write_delta_file(const Project& project, std::span<const std::uint8_t> bytes) {
  KIV_TRY(require_writable(project));
  // changes/ may be made again, but never the project's folder: a project
  // that is gone stays gone.
  const fs::path changes = project.dir() / "changes";
  if (file_ops::mkdir(changes.c_str(), 0777) != 0 && errno != EEXIST) {
    return std::unexpected(errno_error());
  }
  fs::path path = changes / (new_ulid_text() + ".quib");
  KIV_TRY(atomic_write(path, bytes));
  if (project.doc) {
    note_device_counter(project.dir(), project.device_peer, project.doc->oplog_vv().end_of(project.device_peer));
  }
  return path;
}

quib::VersionVector pending_ends(const quib::ImportStatus& status) {
  quib::VersionVector ends;
  if (status.pending) {
    for (const auto& [peer, span] : *status.pending) ends.set_max(peer, span.end);
  }
  return ends;
}

}  // namespace kiv
