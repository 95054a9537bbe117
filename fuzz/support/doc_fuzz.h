// What the whole-document fuzz targets share: reading an input as blobs,
// the reads and writes the app makes on a loaded document, and a scratch
// data root.
//
// Input forms. A target's first byte is its mode: with bit 0 set, every blob
// of the rest has its checksum recomputed (when it is long enough to have a
// header), and so have the key-value images inside a snapshot, so that
// mutated bodies reach the decoders. Targets that take
// several blobs split the rest at kBlobSeparator.
#pragma once

#include <cstdint>
#include <cstdio>
#include <source_location>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <unistd.h>

#include "engine/blob/blob_header.h"
#include "engine/doc/quib.h"
#include "fuzz/support/kv_reseal.h"
#include "src/db/project.h"
#include "src/db/tasks.h"

namespace kiv::fuzz {

inline constexpr std::string_view kBlobSeparator = "\n~~kiv-blob~~\n";

// Stops the run, naming the check that failed.
inline void require(bool ok, std::source_location where = std::source_location::current()) {
  if (ok) return;
  std::fprintf(stderr, "fuzz check failed at %s:%u\n", where.file_name(), static_cast<unsigned>(where.line()));
  std::abort();
}

// Reseals the op-log, state and shallow-root images of a snapshot blob
// (sections of a 32-bit little-endian length and their bytes after the
// header), as far as the sections parse.
inline void reseal_snapshot_images(std::vector<std::uint8_t>& blob) {
  if (blob.size() < quib::kBlobHeaderSize || blob[20] != 0 || blob[21] != 3) return;
  std::size_t at = quib::kBlobHeaderSize;
  for (int section = 0; section < 3 && blob.size() - at >= 4; ++section) {
    const std::size_t len = load_u32(blob, at);
    at += 4;
    if (len > blob.size() - at) return;
    reseal_kv_image(std::span<std::uint8_t>(blob.data() + at, len));
    at += len;
  }
}

// The blobs of `data` after its mode byte; at most `limit` of them.
inline std::vector<std::vector<std::uint8_t>> read_blobs(const std::uint8_t* data, std::size_t size,
                                                         std::size_t limit) {
  std::vector<std::vector<std::uint8_t>> blobs;
  if (size == 0) return blobs;
  const bool reseal = (data[0] & 1) != 0;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  while (blobs.size() < limit) {
    const std::size_t cut = blobs.size() + 1 < limit ? rest.find(kBlobSeparator) : std::string_view::npos;
    std::string_view piece = rest.substr(0, cut);
    std::vector<std::uint8_t>& blob = blobs.emplace_back(piece.begin(), piece.end());
    if (reseal && blob.size() >= quib::kBlobHeaderSize) {
      reseal_snapshot_images(blob);
      quib::seal_blob(blob);
    }
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + kBlobSeparator.size());
  }
  return blobs;
}

// The inverse of read_blobs, for writing seeds.
inline std::vector<std::uint8_t> join_blobs(const std::vector<std::vector<std::uint8_t>>& blobs) {
  std::vector<std::uint8_t> out{1};
  for (std::size_t i = 0; i < blobs.size(); ++i) {
    if (i > 0) out.insert(out.end(), kBlobSeparator.begin(), kBlobSeparator.end());
    out.insert(out.end(), blobs[i].begin(), blobs[i].end());
  }
  return out;
}

// What the app does with a project it opened: the deep value, the task
// reader (the tasks-map visit), one task edit, a full updates export and a
// snapshot export. Whatever the document exports it must take back: a
// snapshot it cannot load again would be a base.quib that `tidy` writes and
// no later command reads.
inline void exercise_doc(const std::shared_ptr<quib::QuibDoc>& doc) {
  (void)doc->get_deep_value();
  Project project;
  project.name = "fuzz";
  project.doc = doc;
  (void)load_tasks(project, true);
  (void)find_task(project, "01HZZZZZZZZZZZZZZZZZZZZZZZ", true);

  quib::MapHandler tasks = doc->get_map("tasks");
  if (auto task = tasks.get_or_create_container("01J0000000000000000000FUZZ", quib::MapHandler::new_detached())) {
    (void)task->insert("title", "edited by the fuzzer");
  }
  doc->commit();

  if (auto updates = doc->export_blob(quib::ExportMode::updates(quib::VersionVector()))) {
    quib::QuibDoc other = quib::QuibDoc::new_doc();
    auto imported = other.import(*updates);
    require(imported.has_value());
    require(other.oplog_vv() == doc->oplog_vv());
  }
  if (auto snapshot = doc->export_blob(quib::ExportMode::snapshot())) {
    auto loaded = quib::QuibDoc::from_snapshot(*snapshot);
    require(loaded.has_value());
    require(loaded->oplog_vv() == doc->oplog_vv());
  }
}

// A fresh directory for this process, under /dev/shm when it can be used
// (the project target writes and fsyncs files on every input), and HOME
// pointing at it so that the data root lies inside.
inline const std::filesystem::path& scratch_home() {
  static const std::filesystem::path home = [] {
    std::error_code ec;
    std::filesystem::path base = "/dev/shm";
    if (!std::filesystem::is_directory(base, ec) || access(base.c_str(), W_OK) != 0) {
      base = std::filesystem::temp_directory_path(ec);
    }
    std::filesystem::path dir = base / ("kiv-fuzz-" + std::to_string(getpid()));
    std::filesystem::remove_all(dir, ec);
    std::filesystem::create_directories(dir / ".local/share/kiv/projects", ec);
    setenv("HOME", dir.c_str(), 1);
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(scratch_home(), ignored);
    });
    return dir;
  }();
  return home;
}

}  // namespace kiv::fuzz
