// The cost of one kiv edit: note the version, one transaction of 20 map sets
// on a task's map, commit, export the updates since the noted version; as a
// function of how many tasks the document holds.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>

#include "engine/doc/quib.h"

namespace {

using quib::ExportMode;
using quib::MapHandler;
using quib::QuibDoc;

// One document per size, built once: every task a child map of "tasks" with
// a few fields, committed in batches as projects grow.
QuibDoc& doc_with_tasks(int tasks) {
  static std::map<int, std::unique_ptr<QuibDoc>> docs;
  auto& slot = docs[tasks];
  if (!slot) {
    slot = std::make_unique<QuibDoc>(QuibDoc::new_doc());
    slot->start_auto_commit();
    (void)slot->set_peer_id(1);
    MapHandler root = slot->get_map("tasks");
    for (int i = 0; i < tasks; ++i) {
      auto t = root.insert_container("task" + std::to_string(i), MapHandler::new_detached());
      (void)t->insert("title", "task number " + std::to_string(i));
      (void)t->insert("status", "open");
      (void)t->insert("priority", 2);
      if (i % 100 == 99) slot->commit();
    }
    slot->commit();
  }
  return *slot;
}

void BM_OneEdit(benchmark::State& state) {
  QuibDoc& doc = doc_with_tasks(static_cast<int>(state.range(0)));
  MapHandler tasks = doc.get_map("tasks");
  std::int64_t round = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    quib::VersionVector before = doc.oplog_vv();
    auto task = tasks.get("task0");
    MapHandler map = *task->as_map();
    for (int k = 0; k < 20; ++k) (void)map.insert("field" + std::to_string(k), round * 20 + k);
    doc.commit();
    auto blob = doc.export_blob(ExportMode::Updates{before});
    bytes = blob->size();
    benchmark::DoNotOptimize(blob);
    ++round;
  }
  state.counters["delta_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_OneEdit)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

}  // namespace
