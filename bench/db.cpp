// Project storage: opening a project of 10,000 tasks from its base snapshot
// alone and with 1,000 and 10,000 delta files on top, one edit-and-persist
// (fsyncs included), and `tidy` folding 10,000 delta files. Open and tidy
// report the peak resident memory they add to the process.
#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>

#include "bench/project_fixture.h"

namespace {

using namespace kiv;
using namespace kiv::bench;

constexpr int kTasks = 10000;

// One data root per process with a project per delta count, built on first use.
const std::filesystem::path& root_with_deltas(int deltas) {
  static TempDir dir;
  static std::map<int, bool> built;
  std::string name = fmt::format("p{}", deltas);
  if (!built[deltas]) {
    create_project_with_tasks(dir.path(), name, kTasks);
    add_title_deltas(dir.path(), name, kTasks, deltas);
    built[deltas] = true;
  }
  return dir.path();
}

double seconds_to_open(const std::filesystem::path& root, const std::string& name) {
  auto start = std::chrono::steady_clock::now();
  auto project = open_project(root, name);
  must(project.has_value(), "open");
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Args: delta files on top of the base snapshot.
void BM_OpenProject(benchmark::State& state) {
  int deltas = static_cast<int>(state.range(0));
  const auto& root = root_with_deltas(deltas);
  std::string name = fmt::format("p{}", deltas);
  (void)seconds_to_open(root, name);  // warm the page cache

  reset_peak_rss();
  double before = current_rss_bytes();
  for (auto _ : state) {
    auto project = open_project(root, name);
    if (!project) state.SkipWithError(project.error().message().c_str());
    benchmark::DoNotOptimize(project);
  }
  state.counters["peak_extra_MB"] = (peak_rss_bytes() - before) / 1e6;

  // What each delta file adds over opening the base snapshot alone.
  if (deltas > 0) {
    const auto& base_root = root_with_deltas(0);
    double base = 1e9;
    double with = 1e9;
    for (int k = 0; k < 5; ++k) {
      base = std::min(base, seconds_to_open(base_root, "p0"));
      with = std::min(with, seconds_to_open(root, name));
    }
    state.counters["us_per_delta"] = (with - base) * 1e6 / deltas;
  }
}
BENCHMARK(BM_OpenProject)->Arg(0)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

// One `kiv update`-sized edit on the compacted project: commit, export the
// delta, write it with its fsyncs.
void BM_EditAndPersist(benchmark::State& state) {
  TempDir dir;
  create_project_with_tasks(dir.path(), "p", kTasks);
  Project project = must(open_project_for_write(dir.path(), "p"));
  int round = 0;
  for (auto _ : state) {
    auto path = update_task(project, task_id(round % kTasks), std::nullopt, Priority::High, std::nullopt,
                            fmt::format("edited {}", round), std::nullopt, "2026-01-03T00:00:00Z");
    if (!path) state.SkipWithError(path.error().message().c_str());
    ++round;
  }
}
BENCHMARK(BM_EditAndPersist)->Unit(benchmark::kMillisecond)->UseRealTime();

// `tidy` of 10,000 delta files over the 10,000-task base, timed as the
// command runs it: open for writing, then fold.
void BM_Tidy(benchmark::State& state) {
  int deltas = static_cast<int>(state.range(0));
  double peak = 0;
  std::optional<TempDir> dir;
  for (auto _ : state) {
    state.PauseTiming();
    dir.reset();
    dir.emplace();
    create_project_with_tasks(dir->path(), "p", kTasks);
    add_title_deltas(dir->path(), "p", kTasks, deltas);
    reset_peak_rss();
    double before = current_rss_bytes();
    state.ResumeTiming();

    {
      Project project = must(open_project_for_write(dir->path(), "p"));
      auto removed = compact_deltas(project);
      if (!removed || *removed != static_cast<std::size_t>(deltas)) state.SkipWithError("tidy did not fold every delta");
    }

    state.PauseTiming();
    peak = std::max(peak, peak_rss_bytes() - before);
    state.ResumeTiming();
  }
  state.counters["peak_extra_MB"] = peak / 1e6;
}
BENCHMARK(BM_Tidy)->Arg(10000)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

namespace {

// Reading every task of the compacted 10,000-task project, step by step:
// the open, the document's deep value, and the task records built from it.
void BM_LoadTasks(benchmark::State& state) {
  const auto& root = root_with_deltas(0);
  std::string step = state.range(0) == 0 ? "open" : state.range(0) == 1 ? "deep_value" : "load_tasks";
  for (auto _ : state) {
    auto project = open_project(root, "p0");
    if (!project) state.SkipWithError(project.error().message().c_str());
    if (state.range(0) == 1) {
      auto value = project->doc->get_deep_value();
      benchmark::DoNotOptimize(value);
    } else if (state.range(0) == 2) {
      auto tasks = load_tasks(*project, true);
      if (!tasks || tasks->size() != static_cast<std::size_t>(kTasks)) state.SkipWithError("load_tasks");
    }
  }
  state.SetLabel(step);
}
BENCHMARK(BM_LoadTasks)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
