// A project's delta files: each write adds changes/<ULID>.quib, and tidy
// moves changes/ aside as changes.compacting.<ULID> while it folds the files
// into the base snapshot. Opening reads both places.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "engine/version/version.h"
#include "src/error.h"

namespace quib {
struct ImportStatus;
}

namespace kiv {

struct Project;

inline constexpr std::string_view kCompactingPrefix = "changes.compacting.";

// What opening (or compaction) learnt about one delta file.
struct LoadedDelta {
  std::filesystem::path path;
  bool imported = false;  // read and imported without error
  // The end counters of the changes the file left waiting for missing
  // dependencies; empty when none were left waiting.
  quib::VersionVector pending;
  // Why it could not be read or imported; empty when it was imported.
  std::string failure;
};

// The delta files of a project directory (changes/ and every
// changes.compacting.* directory), unordered. Names must be a ULID (either
// case) followed by ".quib"; everything else is ignored.
Result<std::vector<std::filesystem::path>> list_delta_files(const std::filesystem::path& project_dir);
// Whether list_delta_files would list any file, stopping at the first of
// changes/; fails as it does.
Result<bool> has_delta_files(const std::filesystem::path& project_dir);
// Sorts delta paths by the ULID of their file names, stably.
void sort_delta_files(std::vector<std::filesystem::path>& paths);

// Whether `name` is that of a compaction folder: "changes.compacting.*".
bool is_compacting_dir_name(std::string_view name);
// Whether `name` is that of a temporary file of atomic_write:
// "<name>.<ULID>.tmp".
bool is_temporary_name(std::string_view name);

// A run of consecutive delta files read back to back into one buffer.
struct DeltaRun {
  std::string buffer;
  std::vector<std::pair<std::size_t, std::size_t>> ranges;  // offset and size of each file
  // The first file of the run that could not be read, and why; the run
  // ends before it.
  std::optional<std::pair<std::size_t, std::error_code>> failure;

  // Runs on a thread of its own: every failure, running out of memory
  // included, ends up in `failure`, and nothing is thrown.
  void read(std::span<const std::filesystem::path> paths, std::size_t first_index) noexcept;
};

// The contents of every delta file, in file order.
struct DeltaBytes {
  std::vector<DeltaRun> runs;

  // Valid while the runs are not changed.
  std::vector<std::span<const std::uint8_t>> views() const;
};

// Reads `paths` in order, a large set on a few threads at once. Fails with
// "failed to read quib delta '{}'" at the first file that cannot be read;
// `vanished` tells whether that file was gone.
Result<DeltaBytes> read_delta_files(const std::vector<std::filesystem::path>& paths, bool& vanished);

// Writes `bytes` as changes/<fresh ULID>.quib of the project and gives the
// path. Requires: the project was opened for writing.
Result<std::filesystem::path> write_delta_file(const Project& project, std::span<const std::uint8_t> bytes);

// projects/<name>/device_counter holds "<peer> <end>": the peer this
// device's writes to the project went under when it last wrote a delta (its
// own, or a fresh one taken after a gap), and how far they reached. A delta of this
// device that is later lost or damaged leaves no other trace when it was the
// newest, and the next write would take its counters again; this record
// shows the gap. A missing or unreadable record tells nothing.
std::optional<std::pair<std::uint64_t, std::int64_t>> read_device_counter(const std::filesystem::path& dir);

// The pending ranges of an import as end counters.
quib::VersionVector pending_ends(const quib::ImportStatus& status);

}  // namespace kiv
