// Exclusive advisory locks on files: a project's write lock and the
// bindings lock.
#pragma once

#include <filesystem>
#include <string_view>

#include "src/error.h"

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

}  // namespace kiv
