// The next-task ranking, the ready tasks' blocker lookups, the doctor's
// diagnosis and the JSON Lines export and import, over a project of 10,000
// tasks of which a fifth are blocked.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "src/cmd/import.h"
#include "src/db/edits.h"
#include "src/db/export_json.h"
#include "src/db/project.h"
#include "src/task/doctor_check.h"
#include "src/json/json.h"
#include "src/json/jsonl_reader.h"
#include "src/task/next_model.h"
#include "src/task/task_index.h"

namespace {

using namespace kiv;

std::string tid(int n) { return fmt::format("01J{:023d}", n); }

// `count` tasks in id order: random words, a fifth blocked by one or two
// earlier tasks, a tenth with a parent, a tenth closed, a few deleted.
std::vector<Task> project_tasks(int count) {
  std::mt19937 rng(7);
  std::vector<Task> tasks(count);
  for (int i = 0; i < count; ++i) {
    Task& t = tasks[i];
    t.id = tid(i);
    t.title = fmt::format("task number {}", i);
    t.task_type = "task";
    t.priority = static_cast<Priority>(rng() % 3);
    t.effort = static_cast<Effort>(rng() % 3);
    t.created_at = t.updated_at = "2026-01-01T00:00:00Z";
    if (rng() % 10 == 0) t.status = TaskStatus::Closed;
    if (rng() % 100 == 0) t.deleted_at = "2026-01-02T00:00:00Z";
    if (i > 0 && rng() % 5 == 0) {
      t.blockers.push_back(tid(static_cast<int>(rng() % i)));
      if (rng() % 2 == 0) t.blockers.push_back(tid(static_cast<int>(rng() % i)));
      std::sort(t.blockers.begin(), t.blockers.end());
      t.blockers.erase(std::unique(t.blockers.begin(), t.blockers.end()), t.blockers.end());
    }
    if (i > 0 && rng() % 10 == 0) t.parent = tid(static_cast<int>(rng() % i));
    if (rng() % 4 == 0) t.labels = {"backend", "p1"};
  }
  return tasks;
}

std::vector<std::string> export_lines(const std::vector<Task>& tasks) {
  std::vector<std::string> lines;
  for (const Task& t : tasks) {
    std::string line;
    write_json(task_to_export_json(t), line);
    lines.push_back(std::move(line));
  }
  return lines;
}

void BM_Next(benchmark::State& state) {
  auto tasks = project_tasks(static_cast<int>(state.range(0)));
  std::erase_if(tasks, [](const Task& t) { return t.is_deleted(); });
  for (auto _ : state) {
    auto ranked = rank_candidates(tasks, ScoreMode::Impact, 5);
    benchmark::DoNotOptimize(ranked);
  }
}
BENCHMARK(BM_Next)->Arg(10000)->Unit(benchmark::kMillisecond);

// What `ready` does between loading and sorting: index the tasks, deleted
// ones included, and look up the blockers of every open task.
void BM_ReadyLookups(benchmark::State& state) {
  auto tasks = project_tasks(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    const TaskIndex index(tasks);
    std::size_t ready = 0;
    for (const Task& task : tasks) {
      if (!task.is_deleted() && task.status == TaskStatus::Open && !index.any_open(task.blockers)) ++ready;
    }
    benchmark::DoNotOptimize(ready);
  }
}
BENCHMARK(BM_ReadyLookups)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_Doctor(benchmark::State& state) {
  auto tasks = project_tasks(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto diagnosis = diagnose(tasks);
    benchmark::DoNotOptimize(diagnosis);
  }
}
BENCHMARK(BM_Doctor)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_ExportLines(benchmark::State& state) {
  auto tasks = project_tasks(static_cast<int>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string line;
    for (const Task& t : tasks) {
      line.clear();
      write_json(task_to_export_json(t), line);
      bytes += line.size() + 1;
    }
    benchmark::DoNotOptimize(line);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_ExportLines)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_ReadImportLines(benchmark::State& state) {
  auto lines = export_lines(project_tasks(static_cast<int>(state.range(0))));
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (const std::string& line : lines) {
      auto record = read_import_task(line);
      if (!record || !check_import_record(*record)) state.SkipWithError("line refused");
      bytes += line.size() + 1;
      benchmark::DoNotOptimize(record);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_ReadImportLines)->Arg(10000)->Unit(benchmark::kMillisecond);

// The storage side of `import`: one edit and one synced delta file per line,
// into a fresh project under a temporary data root.
void BM_ImportIntoProject(benchmark::State& state) {
  auto lines = export_lines(project_tasks(static_cast<int>(state.range(0))));
  char pattern[] = "/tmp/kiv-bench-XXXXXX";
  std::filesystem::path root = mkdtemp(pattern);
  int round = 0;
  std::size_t files = 0;
  for (auto _ : state) {
    auto project = create_project(root, fmt::format("bench{}", round++));
    if (!project) {
      state.SkipWithError(project.error().message().c_str());
      break;
    }
    for (const std::string& line : lines) {
      auto record = read_import_task(line);
      if (!record || !check_import_record(*record) || !import_tasks(*project, *record)) {
        state.SkipWithError("import failed");
        break;
      }
    }
    files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(project->dir() / "changes")) {
      files += entry.path().extension() == ".quib";
    }
  }
  state.counters["files_written"] = static_cast<double>(files);
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
}
BENCHMARK(BM_ImportIntoProject)->Arg(1000)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
