// The data root, the one way every persistent file is written, and the
// machine's device identity.
//
// Layout under the data root ($HOME/.local/share/kiv):
//   bindings.json                       working directories -> project names
//   .bindings.lock                      held while a project is created from a peer
//   device_id                           this machine's ULID; its low 64 bits are the peer id
//   projects/<name>/base.quib           the base snapshot
//   projects/<name>/changes/<ULID>.quib one updates blob per write
//   projects/<name>/changes.compacting.<ULID>/  deltas being folded by `tidy`
//   projects/<name>/write.lock          held by every command that writes the project
//   projects/<name>/device_counter      the peer this device's writes go under, and how far they reached
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "engine/kv_store/shared_bytes.h"
#include "src/error.h"

namespace kiv {

// The data root, HOME/.local/share/kiv. Fails with "HOME is not set" when
// HOME is absent or not valid UTF-8; the reason is the cause. An empty HOME
// gives the relative path .local/share/kiv. Creates nothing.
Result<std::filesystem::path> data_root();

// root/projects/name. Checks nothing: callers validate the name first.
std::filesystem::path project_dir(const std::filesystem::path& root, std::string_view name);

// Replaces the file at `path` by `bytes`: a temporary sibling
// "<file name>.<ULID>.tmp" (or "write.<ULID>.tmp" when the name is not UTF-8)
// is created exclusively, written, fsynced and renamed over `path`, then the
// parent directory is fsynced. Missing parent directories are created.
// Errors: "cannot atomically write root path '{}'"; the bare I/O error of
// creating a directory, writing or syncing the temporary file; "failed to
// open temp file '{}'"; "failed to atomically rename '{}' to '{}'"; "failed
// opening dir '{}'" and "failed fsync on dir '{}'" (the parent). After a
// failure before the rename the target is unchanged and a temporary file
// that was created stays beside it; after a failed directory sync the
// target holds the new content, but the rename may not survive a crash.
Result<> atomic_write(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);
Result<> atomic_write(const std::filesystem::path& path, std::string_view bytes);

// This machine's peer id: the low 64 bits of the ULID in root/device_id,
// which is created on first use. Only a missing file counts as absent; any
// other failure to read it is an error ("failed reading device id from
// '{}'"), and a file that does not hold a ULID fails with "invalid persisted
// device id ULID".
Result<std::uint64_t> load_or_create_device_id(const std::filesystem::path& root);

// An error holding the operating system's description of `ec`.
Error io_error(std::error_code ec);
// The error code of a file that is not a regular file where one is needed:
// "not a regular file".
std::error_code not_regular_file_error();
// An error for the current errno.
Error errno_error();
// The error of one file operation: "failed to {action} '{path}'", with the
// operating system's description of `ec` as the cause.
Error path_error(std::error_code ec, std::string_view action, const std::filesystem::path& path);

// The display form of a path in messages.
std::string display(const std::filesystem::path& path);
// Errno of a stat of `path`, 0 when it succeeds.
int stat_errno(const std::filesystem::path& path);
// Syncs the directory `dir` so that the renames in it last: "failed opening
// dir '{}'" or "failed fsync on dir '{}'", with the operating system's error
// as the cause.
Result<> sync_dir(const std::filesystem::path& dir);
// The same, a failure ignored. For the callers whose files stand without it (a removal, a file
// that may lag behind others).
void fsync_dir(const std::filesystem::path& dir);
// Prints "warning: {line}" on standard error. Warnings quote paths and
// engine messages: each stays one line, with no control character sent to
// the terminal.
void print_warning(std::string_view line);


// Which file a path named when it was opened: its device and inode.
struct FileId {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  friend bool operator==(const FileId&, const FileId&) = default;
};
// The FileId of the file `path` names now; the error of stat otherwise.
std::expected<FileId, std::error_code> file_id(const std::filesystem::path& path);

// The files kiv reads are its own regular files. Each is opened without
// blocking, so a FIFO or device put in a file's place cannot hold a command
// up, and anything but a regular file fails with "not a regular file".
//
// The whole content of a file, or the operating system's error.
std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path);
// The whole content of the file at `path`, mapped read-only instead of
// copied where it is non-empty (else read), and, when `id` is given, which
// file that was. The mapping lives
// as long as a copy of the bytes does. kiv replaces its files by rename and
// never cuts one short in place; should another program truncate a mapped
// file, touching the lost part stops the process with status 1 and "error:
// a file kiv was reading was cut short by another program" on standard
// error, instead of the crash the kernel's SIGBUS would be.
std::expected<quib::SharedBytes, std::error_code> map_file(const std::filesystem::path& path, FileId* id = nullptr);
// Appends the whole content of the file `name`, opened relative to the
// directory `dir_fd` (AT_FDCWD: the working directory), to `out`. On error
// `out` is left as it was.
std::expected<void, std::error_code> append_file_at(int dir_fd, const char* name, std::string& out);

}  // namespace kiv
