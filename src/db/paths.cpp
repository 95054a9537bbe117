#include "src/db/paths.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <stdexcept>
#include <mutex>

#include "src/db/file_ops.h"
#include "src/db/ulid.h"
#include "src/text/utf8.h"

namespace kiv {
namespace fs = std::filesystem;

namespace {

// Closes `fd`, retrying nothing: a failed close after fsync loses nothing.
void close_fd(int fd) {
  if (fd >= 0) ::close(fd);
}

Result<> write_all(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = file_ops::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_error());
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Result<> fsync_fd(int fd, int (*sync)(int) = file_ops::fsync) {
  while (sync(fd) != 0) {
    if (errno != EINTR) return std::unexpected(errno_error());
  }
  return {};
}

}  // namespace

Error io_error(std::error_code ec) { return Error(ec.message()); }

namespace {

class FileKindCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "kiv.file"; }
  std::string message(int) const override { return "not a regular file"; }
};

std::error_code last_errno() { return std::error_code(errno, std::generic_category()); }

// Opens `name` under `dir_fd` for reading without blocking and makes sure it
// is a regular file; fills `st`.
std::expected<int, std::error_code> open_regular(int dir_fd, const char* name, struct stat& st) {
  int fd = file_ops::openat(dir_fd, name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_errno());
  if (::fstat(fd, &st) != 0) {
    std::error_code ec = last_errno();
    ::close(fd);
    return std::unexpected(ec);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(not_regular_file_error());
  }
  return fd;
}

// Appends what is left of the open regular file `fd`, `size` bytes long
// by its fstat, to `out`. On error `out` is left as it was.
std::expected<void, std::error_code> append_fd(int fd, std::size_t size, std::string& out) {
  // Reads into the string directly, sized from fstat plus one byte, so a
  // file that did not grow takes one read and the short read ends it.
  const std::size_t start = out.size();
  std::size_t want = size > 0 ? size + 1 : 65536;
  for (;;) {
    std::size_t used = out.size();
    ssize_t n = 0;
    int err = 0;
    // The new bytes are read in place, never zeroed first. A file too large
    // for the memory left is an error like any other failed read.
    try {
      out.resize_and_overwrite(used + want, [&](char* data, std::size_t) {
        n = ::read(fd, data + used, want);
        if (n < 0) err = errno;
        return used + static_cast<std::size_t>(std::max<ssize_t>(n, 0));
      });
    } catch (const std::bad_alloc&) {
      out.resize(start);
      return std::unexpected(std::make_error_code(std::errc::not_enough_memory));
    } catch (const std::length_error&) {
      out.resize(start);
      return std::unexpected(std::make_error_code(std::errc::not_enough_memory));
    }
    if (n < 0) {
      if (err == EINTR) continue;
      out.resize(start);
      return std::unexpected(std::error_code(err, std::generic_category()));
    }
    if (n == 0 || static_cast<std::size_t>(n) < want) break;
    want = 65536;
  }
  return {};
}

}  // namespace

std::error_code not_regular_file_error() {
  static const FileKindCategory category;
  return std::error_code(1, category);
}

std::expected<FileId, std::error_code> file_id(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(last_errno());
  return FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

Error errno_error() { return io_error(std::error_code(errno, std::generic_category())); }

Error path_error(std::error_code ec, std::string_view action, const fs::path& path) {
  return io_error(ec).context(fmt::format("failed to {} '{}'", action, display(path)));
}

std::string display(const fs::path& path) { return path.string(); }

std::expected<std::string, std::error_code> read_file(const fs::path& path) {
  std::string out;
  KIV_TRY(append_file_at(AT_FDCWD, path.c_str(), out));
  return out;
}

namespace {

extern "C" void on_cut_short_mapping(int) {
  static constexpr char kMessage[] = "error: a file kiv was reading was cut short by another program\n";
  (void)!::write(STDERR_FILENO, kMessage, sizeof kMessage - 1);
  ::_exit(1);
}

// A mapped file's pages past a new, shorter end raise SIGBUS when touched.
void report_cut_short_mappings() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction action {};
    action.sa_handler = on_cut_short_mapping;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGBUS, &action, nullptr);
  });
}

}  // namespace

std::expected<quib::SharedBytes, std::error_code> map_file(const fs::path& path, FileId* id) {
  struct stat st;
  auto opened = open_regular(AT_FDCWD, path.c_str(), st);
  KIV_RETURN_IF_ERROR(opened);
  const int fd = *opened;
  if (id != nullptr) *id = FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  if (st.st_size > 0) {
    const auto size = static_cast<std::size_t>(st.st_size);
    report_cut_short_mappings();
    // The pages are in the page cache already, most often: mapping them all
    // at once costs less than a fault for each, and far less than copying.
    void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
    if (mapped != MAP_FAILED) {
      ::close(fd);
      std::shared_ptr<const void> owner(mapped, [size](const void* p) { ::munmap(const_cast<void*>(p), size); });
      return quib::SharedBytes::adopt(std::move(owner), {static_cast<const std::uint8_t*>(mapped), size});
    }
  }
  std::string bytes;
  auto read = append_fd(fd, static_cast<std::size_t>(st.st_size), bytes);
  ::close(fd);
  KIV_RETURN_IF_ERROR(read);
  return quib::SharedBytes::from_string(std::move(bytes));
}

std::expected<void, std::error_code> append_file_at(int dir_fd, const char* name, std::string& out) {
  struct stat st;
  auto opened = open_regular(dir_fd, name, st);
  KIV_RETURN_IF_ERROR(opened);
  auto read = append_fd(*opened, static_cast<std::size_t>(st.st_size), out);
  ::close(*opened);
  return read;
}

Result<fs::path> data_root() {
  const char* home = std::getenv("HOME");
  if (home == nullptr) return std::unexpected(Error("environment variable not found").context("HOME is not set"));
  std::string_view text(home);
  if (!is_valid_utf8(text)) {
    return std::unexpected(Error("environment variable was not valid unicode").context("HOME is not set"));
  }
  // HOME is taken as it is: an empty one makes the root the relative path
  // .local/share/kiv.
  return fs::path(text) / ".local" / "share" / "kiv";
}

fs::path project_dir(const fs::path& root, std::string_view name) { return root / "projects" / fs::path(name); }

Result<> atomic_write(const fs::path& path, std::string_view bytes) {
  return atomic_write(path, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

Result<> atomic_write(const fs::path& path, std::span<const std::uint8_t> bytes) {
  fs::path parent = path.parent_path();
  if (parent.empty() || !path.has_filename() || path == path.root_path()) {
    return fail("cannot atomically write root path '{}'", display(path));
  }
  std::error_code ec;
  file_ops::create_directories(parent, ec);
  if (ec) return std::unexpected(io_error(ec));

  std::string name = path.filename().string();
  if (name.empty() || !is_valid_utf8(name)) name = "write";
  fs::path temp = parent / (name + "." + new_ulid_text() + ".tmp");

  int fd = file_ops::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(errno_error().context(fmt::format("failed to open temp file '{}'", display(temp))));

  // A temporary file that could not be completed stays where it is: its
  // name marks it as no delta, and tidy removes it later.
  auto written = write_all(fd, bytes);
  if (written) written = fsync_fd(fd);
  close_fd(fd);
  if (!written) return std::unexpected(std::move(written.error()));
  if (file_ops::rename(temp.c_str(), path.c_str()) != 0) {
    return std::unexpected(
        errno_error().context(fmt::format("failed to atomically rename '{}' to '{}'", display(temp), display(path))));
  }

  // The new content is in place, but until the directory is synced the
  // rename may not survive a crash: a command must not call the write done.
  return sync_dir(parent);
}

Result<> sync_dir(const fs::path& dir) {
  int fd = file_ops::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno_error().context(fmt::format("failed opening dir '{}'", display(dir))));
  auto synced = fsync_fd(fd, file_ops::fsync_dir);
  close_fd(fd);
  if (!synced) {
    return std::unexpected(std::move(synced.error()).context(fmt::format("failed fsync on dir '{}'", display(dir))));
  }
  return {};
}

Result<std::uint64_t> load_or_create_device_id(const fs::path& root) {
  std::error_code ec;
  file_ops::create_directories(root, ec);
  if (ec) return std::unexpected(io_error(ec));

  fs::path path = root / "device_id";
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      return std::unexpected(errno_error().context(fmt::format("failed reading device id from '{}'", display(path))));
    }
    Ulid id = Ulid::generate();
    KIV_TRY(atomic_write(path, id.to_string()));
    return id.low();
  }

  auto bytes = read_file(path);
  if (!bytes) {
    return std::unexpected(io_error(bytes.error()).context(fmt::format("failed reading device id from '{}'", display(path))));
  }
  std::string& text = *bytes;
  if (!is_valid_utf8(text)) {
    return std::unexpected(
        Error("stream did not contain valid UTF-8").context(fmt::format("failed reading device id from '{}'", display(path))));
  }
  auto first = text.find_first_not_of(" \t\n\r\f\v");
  auto last = text.find_last_not_of(" \t\n\r\f\v");
  std::string_view trimmed =
      first == std::string::npos ? std::string_view() : std::string_view(text).substr(first, last - first + 1);
  auto id = Ulid::parse(trimmed);
  if (!id) return std::unexpected(std::move(id.error()).context("invalid persisted device id ULID"));
  return id->low();
}

int stat_errno(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? 0 : errno;
}

void fsync_dir(const fs::path& dir) {
  int fd = file_ops::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  file_ops::fsync_dir(fd);
  ::close(fd);
}

void print_warning(std::string_view line) {
  std::fprintf(stderr, "warning: %s\n", escape_controls(line, false).c_str());
}

}  // namespace kiv
