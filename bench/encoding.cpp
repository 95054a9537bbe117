// Export and import encodings: writing and loading whole snapshots as a
// project grows, and a delta-per-edit history imported blob by blob.
//
// Counters: blob_bytes is the blob's size; heap_mb is the heap a loaded
// document holds once loaded (malloc's in-use bytes after minus before);
// peak_rss_mb is the process's peak resident size so far, so read it for
// the largest size of a run.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/doc/quib.h"

namespace {

using quib::ExportMode;
using quib::MapHandler;
using quib::QuibDoc;
using Bytes = std::vector<std::uint8_t>;

// A task as the app writes it: a child map of "tasks" with its fields and a
// nested labels map, one commit per task.
void add_task(QuibDoc& doc, MapHandler& tasks, int i) {
  auto t = tasks.insert_container("01HTASK" + std::to_string(i), MapHandler::new_detached());
  (void)t->insert("title", "task number " + std::to_string(i));
  (void)t->insert("description", "what has to be done for task " + std::to_string(i));
  (void)t->insert("status", "open");
  (void)t->insert("priority", "medium");
  (void)t->insert("created_at", "2026-12-15T10:00:00Z");
  auto labels = t->insert_container("labels", MapHandler::new_detached());
  (void)labels->insert("backend", true);
  doc.commit();
}

QuibDoc& doc_with_tasks(int n) {
  static std::map<int, std::unique_ptr<QuibDoc>> docs;
  auto& slot = docs[n];
  if (!slot) {
    slot = std::make_unique<QuibDoc>(QuibDoc::new_doc());
    (void)slot->set_peer_id(1);
    slot->start_auto_commit();
    MapHandler tasks = slot->get_map("tasks");
    for (int i = 0; i < n; ++i) add_task(*slot, tasks, i);
  }
  return *slot;
}

const Bytes& snapshot_of(int n) {
  static std::map<int, Bytes> blobs;
  auto& b = blobs[n];
  if (b.empty()) b = *doc_with_tasks(n).export_blob(ExportMode::snapshot());
  return b;
}

double peak_rss_mb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

void BM_SnapshotExport(benchmark::State& state) {
  QuibDoc& doc = doc_with_tasks(static_cast<int>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto blob = doc.export_blob(ExportMode::snapshot());
    bytes = blob->size();
    benchmark::DoNotOptimize(blob);
  }
  state.counters["blob_bytes"] = static_cast<double>(bytes);
  state.counters["peak_rss_mb"] = peak_rss_mb();
}
BENCHMARK(BM_SnapshotExport)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_SnapshotLoad(benchmark::State& state) {
  const Bytes& blob = snapshot_of(static_cast<int>(state.range(0)));
  double heap = 0;
  for (auto _ : state) {
    const std::size_t before = mallinfo2().uordblks;
    auto doc = QuibDoc::from_snapshot(blob);
    // Reading a value makes the loaded containers decode, as opening a
    // project and listing its tasks does.
    auto value = doc->get_deep_value();
    heap = static_cast<double>(mallinfo2().uordblks - before) / (1024.0 * 1024.0);
    benchmark::DoNotOptimize(value);
  }
  state.counters["blob_bytes"] = static_cast<double>(blob.size());
  state.counters["heap_mb"] = heap;
  state.counters["peak_rss_mb"] = peak_rss_mb();
}
BENCHMARK(BM_SnapshotLoad)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// 10k delta files, one change each, imported one by one into a new
// document: what opening a project with an untidied history costs.
void BM_ImportSingleChangeBlobs(benchmark::State& state) {
  static std::vector<Bytes> blobs = [] {
    std::vector<Bytes> out;
    QuibDoc doc = QuibDoc::new_doc();
    (void)doc.set_peer_id(1);
    doc.start_auto_commit();
    MapHandler tasks = doc.get_map("tasks");
    for (int i = 0; i < 10000; ++i) {
      quib::VersionVector before = doc.oplog_vv();
      add_task(doc, tasks, i);
      out.push_back(*doc.export_blob(ExportMode::Updates{before}));
    }
    return out;
  }();
  for (auto _ : state) {
    QuibDoc doc = QuibDoc::new_doc();
    for (const Bytes& b : blobs) benchmark::DoNotOptimize(doc.import(b));
  }
  state.counters["blobs"] = static_cast<double>(blobs.size());
  state.counters["peak_rss_mb"] = peak_rss_mb();
}
BENCHMARK(BM_ImportSingleChangeBlobs)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
