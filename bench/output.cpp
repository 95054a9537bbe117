// What the listing commands do with the tasks once they are read: the task
// table, the JSON array of list and the JSON Lines of export, each over
// 10,000 tasks written to /dev/null; and the same table held whole and
// rendered as one text, as small tables are.
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "src/output/chunked_output.h"
#include "src/output/table.h"
#include "src/task/task_json.h"

namespace {

using namespace kiv;

constexpr int kTasks = 10000;

// Titles of 20 to 80 characters, a quarter labelled, a fifth with a blocker
// and a tenth with a log entry.
const std::vector<Task>& tasks() {
  static const std::vector<Task> all = [] {
    std::mt19937 rng(11);
    std::vector<Task> out(kTasks);
    for (int i = 0; i < kTasks; ++i) {
      Task& t = out[i];
      t.id = fmt::format("01J{:023d}", i);
      t.title = fmt::format("task {} {}", i, std::string(15 + rng() % 60, 'w'));
      t.description = rng() % 2 == 0 ? "" : "a description with \"quotes\" and a\nline break";
      t.task_type = "task";
      t.priority = static_cast<Priority>(rng() % 3);
      t.status = static_cast<TaskStatus>(rng() % 3);
      t.effort = static_cast<Effort>(rng() % 3);
      t.created_at = t.updated_at = "2026-01-01T00:00:00Z";
      if (rng() % 4 == 0) t.labels = {"backend", "p1"};
      if (i > 0 && rng() % 5 == 0) t.blockers = {fmt::format("01J{:023d}", rng() % i)};
      if (rng() % 10 == 0) t.logs = {{fmt::format("01K{:023d}", i), "2026-01-01T00:00:00Z", "did a thing"}};
    }
    return out;
  }();
  return all;
}

std::FILE* dev_null() {
  static std::FILE* stream = std::fopen("/dev/null", "w");
  return stream;
}

constexpr TaskColumn kListColumns[] = {TaskColumn::kId, TaskColumn::kStatus, TaskColumn::kPriority,
                                       TaskColumn::kEffort, TaskColumn::kTitle};

void BM_TaskTable(benchmark::State& state) {
  for (auto _ : state) {
    ChunkedOutput out(dev_null());
    write_task_table(tasks(), kListColumns, true, false, out);
    out.flush();
  }
}
BENCHMARK(BM_TaskTable)->Unit(benchmark::kMillisecond);

void BM_StoredTable(benchmark::State& state) {
  for (auto _ : state) {
    Table table(false);
    table.set_header({"ID", "STATUS", "PRIORITY", "EFFORT", "TITLE"});
    for (const Task& task : tasks()) {
      table.add_row({task_id_cell(task.id, false), status_cell(task.status, false),
                     priority_cell(task.priority, false), effort_cell(task.effort, false),
                     TableCell::plain(task.title)});
    }
    std::string text = table.render();
    benchmark::DoNotOptimize(text.data());
  }
}
BENCHMARK(BM_StoredTable)->Unit(benchmark::kMillisecond);

void BM_ListingJson(benchmark::State& state) {
  for (auto _ : state) {
    ChunkedOutput out(dev_null());
    write_tasks_json_array(tasks(), TaskJsonForm::kListing, out);
    out.flush();
  }
}
BENCHMARK(BM_ListingJson)->Unit(benchmark::kMillisecond);

void BM_ExportLines(benchmark::State& state) {
  for (auto _ : state) {
    ChunkedOutput out(dev_null());
    for (const Task& task : tasks()) {
      write_task_json(task, TaskJsonForm::kExport, out.text());
      out.text() += '\n';
      out.flush_if_full();
    }
    out.flush();
  }
}
BENCHMARK(BM_ExportLines)->Unit(benchmark::kMillisecond);

}  // namespace
