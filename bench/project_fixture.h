// Projects of a given size for the storage and command benchmarks, built
// straight through the storage layer: one edit that creates every task
// (then `tidy` makes it the base snapshot), and any number of small delta
// files on top, each the update of one task's title as `kiv update` writes
// it. The delta files of a fixture are written without fsync so that a
// fixture of 10,000 of them takes seconds, not minutes; the benchmarks that
// measure writing go through the real edits.
#pragma once

#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <fmt/format.h>

#include "engine/doc/quib.h"
#include "src/db/db.h"
#include "src/ulid.h"

namespace kiv::bench {

// Task ids in creation order: valid ULIDs whose last digits count up.
inline std::string task_id(int n) { return fmt::format("01J{:023d}", n); }

// A temporary directory removed when the object goes.
class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/kiv-bench-XXXXXX";
    if (!mkdtemp(pattern)) {
      std::perror("mkdtemp");
      std::exit(1);
    }
    path_ = pattern;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

[[noreturn]] inline void fixture_failed(const Error& error) {
  fmt::print(stderr, "fixture: {}\n", error.message());
  std::exit(1);
}

template <class T>
T must(Result<T> result) {
  if (!result) fixture_failed(result.error());
  return std::move(*result);
}

inline void must(const Result<>& result) {
  if (!result) fixture_failed(result.error());
}

inline void must(bool ok, std::string_view what) {
  if (!ok) {
    fmt::print(stderr, "fixture: {}\n", what);
    std::exit(1);
  }
}

// Creates project `name` under `root` holding `count` tasks in its base
// snapshot: the layout `kiv create` writes, a fifth blocked by an earlier
// task, a tenth with a parent, a tenth closed, a quarter labelled.
inline void create_project_with_tasks(const std::filesystem::path& root, const std::string& name, int count) {
  Project project = must(create_project(root, name));
  std::mt19937 rng(7);
  must(persist_edit(project, [&](quib::MapHandler& tasks) -> Result<> {
    for (int i = 0; i < count; ++i) {
      auto task = tasks.insert_container(task_id(i), quib::MapHandler::new_detached());
      must(task.has_value(), "task map");
      auto text = [&](std::string_view key, std::string_view value) { must(task->insert(key, value).has_value(), key); };
      text("title", fmt::format("task number {} about the parser", i));
      text("description", i % 3 == 0 ? "a longer description of what the task is for" : "");
      text("type", i % 7 == 0 ? "bug" : "task");
      text("priority", std::array{"low", "medium", "high"}[rng() % 3]);
      text("status", rng() % 10 == 0 ? "closed" : "open");
      text("effort", std::array{"low", "medium", "high"}[rng() % 3]);
      text("parent", i > 0 && rng() % 10 == 0 ? task_id(static_cast<int>(rng() % i)) : "");
      text("created_at", "2026-01-01T00:00:00Z");
      text("updated_at", "2026-01-01T00:00:00Z");
      text("deleted_at", "");
      auto labels = task->insert_container("labels", quib::MapHandler::new_detached());
      auto blockers = task->insert_container("blockers", quib::MapHandler::new_detached());
      auto logs = task->insert_container("logs", quib::MapHandler::new_detached());
      must(labels.has_value() && blockers.has_value() && logs.has_value(), "child maps");
      if (rng() % 4 == 0) must(labels->insert("backend", true).has_value(), "label");
      if (i > 0 && rng() % 5 == 0) must(blockers->insert(task_id(static_cast<int>(rng() % i)), true).has_value(), "blocker");
    }
    return {};
  }));
  must(compact_deltas(project));
}

// Appends `count` delta files to project `name`, each retitling one task.
inline void add_title_deltas(const std::filesystem::path& root, const std::string& name, int tasks, int count) {
  Project project = must(open_project_for_write(root, name));
  quib::MapHandler map = project.doc->get_map("tasks");
  for (int k = 0; k < count; ++k) {
    quib::VersionVector before = project.doc->oplog_vv();
    auto entry = map.get(task_id(k * 7919 % tasks));
    must(entry && entry->as_map(), "task to retitle");
    quib::MapHandler task = *entry->as_map();
    must(task.insert("title", fmt::format("retitled {}", k)).has_value(), "title");
    must(task.insert("updated_at", "2026-01-02T00:00:00Z").has_value(), "stamp");
    project.doc->commit();
    auto delta = project.doc->export_blob(quib::ExportMode::updates(std::move(before)));
    must(delta.has_value(), "export");
    std::ofstream out(project.dir() / "changes" / (new_ulid_text() + ".quib"), std::ios::binary);
    out.write(reinterpret_cast<const char*>(delta->data()), static_cast<std::streamsize>(delta->size()));
    must(out.good(), "write delta");
  }
}

// Resets the process's resident-set peak to its present size, after handing
// freed heap pages back to the system so that what a step allocates shows
// in the peak even when the heap could have reused earlier pages.
inline void reset_peak_rss() {
  malloc_trim(0);
  int fd = ::open("/proc/self/clear_refs", O_WRONLY);
  if (fd < 0) return;
  (void)!::write(fd, "5", 1);
  ::close(fd);
}

// A size field of /proc/self/status ("VmHWM", "VmRSS") in bytes.
inline double status_bytes(std::string_view field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::stod(line.substr(field.size() + 1)) * 1024.0;
    }
  }
  return 0;
}

// The resident-set peak since the last reset_peak_rss, and the present size.
inline double peak_rss_bytes() { return status_bytes("VmHWM"); }
inline double current_rss_bytes() { return status_bytes("VmRSS"); }

}  // namespace kiv::bench
