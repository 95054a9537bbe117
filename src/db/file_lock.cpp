#include "src/db/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "src/db/file_ops.h"
#include "src/db/paths.h"

namespace kiv {
namespace fs = std::filesystem;

Result<FileLock> FileLock::acquire(const fs::path& path, std::string_view lock_failure_message) {
  // A symbolic link or a FIFO put in the lock file's place is refused, not
  // followed or waited on.
  int fd = file_ops::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666);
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

}  // namespace kiv
