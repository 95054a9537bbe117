// The file calls through which the project storage opens, writes, syncs,
// renames and removes files and makes directories. Each is the system call
// of its name (same arguments, same result, errno set on failure), made
// only after the test hook below has let it through, so that a test can
// fail any one of them midway through a command and check what the
// command leaves on disk.
//
// Typical use in a test:
//   test_hooks::file_call_hook = [](FileCall, const char*) { return ++calls == 3 ? EIO : 0; };
//   auto done = run_done(ctx, ids);  // the third file call fails with EIO
//   test_hooks::file_call_hook = nullptr;
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <system_error>

namespace kiv {

enum class FileCall { kOpen, kWrite, kFsync, kDirFsync, kRename, kUnlink, kMkdir };

namespace test_hooks {
// Asked before every call below with the call's kind and its path (null
// for the calls on a descriptor). A nonzero answer is the errno the call
// then fails with, without being made. Null (the default) lets every call
// through. May be asked from several threads at once.
using FileCallHook = int (*)(FileCall call, const char* path);
extern std::atomic<FileCallHook> file_call_hook;
}  // namespace test_hooks

namespace file_ops {

int open(const char* path, int flags, mode_t mode = 0);
int openat(int dir_fd, const char* path, int flags, mode_t mode = 0);
ssize_t write(int fd, const void* data, std::size_t size);
// fsync of a file.
int fsync(int fd);
// fsync of a directory opened read-only, which makes the renames in it last.
int fsync_dir(int fd);
int rename(const char* from, const char* to);
// rename that fails with EEXIST (or ENOTEMPTY) instead of replacing `to`.
int rename_noreplace(const char* from, const char* to);
int unlink(const char* path);
int rmdir(const char* path);
int mkdir(const char* path, mode_t mode);
// std::filesystem::create_directories, asked of the hook once as kMkdir.
bool create_directories(const std::filesystem::path& path, std::error_code& ec);
// std::filesystem::remove_all, asked of the hook once as kUnlink.
std::uintmax_t remove_all(const std::filesystem::path& path, std::error_code& ec);
// std::filesystem::remove, asked of the hook once as kUnlink.
bool remove(const std::filesystem::path& path, std::error_code& ec);

}  // namespace file_ops
}  // namespace kiv
