/*
 * Puts a replaceable check in front of the storage code's file calls. Each wrapper first passes
 * its kind and path to refused(), and goes on to the real call only on 0. The wrappers share one
 * atomic hook pointer and keep no other state, so a hook that counts calls must hold its own
 * counter.
 */
#include "src/db/file_ops.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace kiv {

namespace test_hooks {
std::atomic<FileCallHook> file_call_hook{nullptr};
}  // namespace test_hooks

namespace file_ops {
namespace {

// The errno the hook makes this call fail with, or 0.
int refused(FileCall call, const char* path) {
  // Loaded once into a local, so a hook cleared by another thread after the null check cannot turn
  // the call below into a null call.
  test_hooks::FileCallHook hook = test_hooks::file_call_hook.load(std::memory_order_acquire);
  if (hook == nullptr) return 0;
  const int err = hook(call, path);
  if (err != 0) errno = err;
  return err;
}

}  // namespace

int open(const char* path, int flags, mode_t mode) {
  if (refused(FileCall::kOpen, path)) return -1;
  return ::open(path, flags, mode);
}

int openat(int dir_fd, const char* path, int flags, mode_t mode) {
  if (refused(FileCall::kOpen, path)) return -1;
  return ::openat(dir_fd, path, flags, mode);
}

ssize_t write(int fd, const void* data, std::size_t size) {
  if (refused(FileCall::kWrite, nullptr)) return -1;
  return ::write(fd, data, size);
}

int fsync(int fd) {
  // A hook answering EINTR here makes fsync_fd call again, and the hook is asked anew each time.
  if (refused(FileCall::kFsync, nullptr)) return -1;
  return ::fsync(fd);
}

int fsync_dir(int fd) {
  if (refused(FileCall::kDirFsync, nullptr)) return -1;
  return ::fsync(fd);
}

int rename(const char* from, const char* to) {
  if (refused(FileCall::kRename, from)) return -1;
  return ::rename(from, to);
}

int rename_noreplace(const char* from, const char* to) {
  // The hook sees only the source path, never the target.
  if (refused(FileCall::kRename, from)) return -1;
  return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
}

int unlink(const char* path) {
  if (refused(FileCall::kUnlink, path)) return -1;
  return ::unlink(path);
}

int rmdir(const char* path) {
  if (refused(FileCall::kUnlink, path)) return -1;
  return ::rmdir(path);
}

int mkdir(const char* path, mode_t mode) {
  if (refused(FileCall::kMkdir, path)) return -1;
  return ::mkdir(path, mode);
}

bool create_directories(const std::filesystem::path& path, std::error_code& ec) {
  if (int err = refused(FileCall::kMkdir, path.c_str())) {
    ec = std::error_code(err, std::generic_category());
    // False also means the directory already existed, so callers must test `ec` to detect failure.
    return false;
  }
  return std::filesystem::create_directories(path, ec);
}

std::uintmax_t remove_all(const std::filesystem::path& path, std::error_code& ec) {
  if (int err = refused(FileCall::kUnlink, path.c_str())) {
    ec = std::error_code(err, std::generic_category());
    // The same value std::filesystem::remove_all returns on error.
    return static_cast<std::uintmax_t>(-1);
  }
  return std::filesystem::remove_all(path, ec);
}

bool remove(const std::filesystem::path& path, std::error_code& ec) {
  if (int err = refused(FileCall::kUnlink, path.c_str())) {
    ec = std::error_code(err, std::generic_category());
    return false;
  }
  return std::filesystem::remove(path, ec);
}

}  // namespace file_ops
}  // namespace kiv
