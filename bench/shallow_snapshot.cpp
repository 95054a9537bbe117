// Shallow snapshots against full ones of the same document, and checkouts
// across its history. The document is a project whose tasks were edited
// many times, so its history is much larger than its state: each of 2,000
// task maps holds four fields, each field rewritten 25 times, one commit per
// round of edits.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/doc/quib.h"

namespace {

using quib::ExportMode;
using quib::Frontiers;
using quib::MapHandler;
using quib::QuibDoc;

constexpr int kTasks = 2000;
constexpr int kRounds = 25;

struct EditedProject {
  std::unique_ptr<QuibDoc> doc;
  Frontiers midpoint;
  std::vector<std::uint8_t> full;
  std::vector<std::uint8_t> shallow;
};

EditedProject& project() {
  static EditedProject p = [] {
    EditedProject out;
    out.doc = std::make_unique<QuibDoc>(QuibDoc::new_doc());
    QuibDoc& doc = *out.doc;
    doc.start_auto_commit();
    (void)doc.set_peer_id(1);
    MapHandler root = doc.get_map("tasks");
    std::vector<MapHandler> tasks;
    for (int i = 0; i < kTasks; ++i) tasks.push_back(*root.insert_container("task" + std::to_string(i), MapHandler::new_detached()));
    doc.commit();
    for (int round = 0; round < kRounds; ++round) {
      for (int i = 0; i < kTasks; ++i) {
        (void)tasks[i].insert("title", "task " + std::to_string(i) + " take " + std::to_string(round));
        (void)tasks[i].insert("status", round % 3 == 0 ? "open" : "in_progress");
        (void)tasks[i].insert("priority", round % 3);
        (void)tasks[i].insert("updated_at", round);
      }
      doc.commit();
      if (round == kRounds / 2) out.midpoint = doc.oplog_frontiers();
    }
    out.full = *doc.export_blob(ExportMode::snapshot());
    out.shallow = *doc.export_blob(ExportMode::ShallowSnapshot{doc.oplog_frontiers()});
    return out;
  }();
  return p;
}

void BM_LoadSnapshot(benchmark::State& state) {
  const bool shallow = state.range(0) != 0;
  const std::vector<std::uint8_t>& blob = shallow ? project().shallow : project().full;
  for (auto _ : state) {
    auto doc = QuibDoc::from_snapshot(blob);
    benchmark::DoNotOptimize(doc);
  }
  state.SetLabel(shallow ? "shallow" : "full");
  state.counters["snapshot_bytes"] = static_cast<double>(blob.size());
}
BENCHMARK(BM_LoadSnapshot)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Loading and then reading every task, which makes the lazily kept state
// decode.
void BM_LoadAndRead(benchmark::State& state) {
  const bool shallow = state.range(0) != 0;
  const std::vector<std::uint8_t>& blob = shallow ? project().shallow : project().full;
  for (auto _ : state) {
    auto doc = QuibDoc::from_snapshot(blob);
    auto value = doc->get_deep_value();
    benchmark::DoNotOptimize(value);
  }
  state.SetLabel(shallow ? "shallow" : "full");
}
BENCHMARK(BM_LoadAndRead)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_ExportSnapshot(benchmark::State& state) {
  const bool shallow = state.range(0) != 0;
  QuibDoc& doc = *project().doc;
  const Frontiers latest = doc.oplog_frontiers();
  for (auto _ : state) {
    auto blob = shallow ? doc.export_blob(ExportMode::ShallowSnapshot{latest}) : doc.export_blob(ExportMode::snapshot());
    benchmark::DoNotOptimize(blob);
  }
  state.SetLabel(shallow ? "shallow" : "full");
}
BENCHMARK(BM_ExportSnapshot)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// From the latest version to the midpoint of the edits and back.
void BM_CheckoutMidpointAndBack(benchmark::State& state) {
  QuibDoc& doc = *project().doc;
  const Frontiers midpoint = project().midpoint;
  for (auto _ : state) {
    (void)doc.checkout(midpoint);
    (void)doc.checkout_to_latest();
  }
}
BENCHMARK(BM_CheckoutMidpointAndBack)->Unit(benchmark::kMillisecond);

}  // namespace
