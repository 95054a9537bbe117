// Importing the changes of many concurrent peers one by one: every peer made
// one change on an empty document, so each import adds a head to a frontier
// that grows to the number of peers, and every import diffs from the old
// frontier to the new one.
#include <chrono>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "engine/doc/quib.h"

namespace {

using quib::ExportMode;
using quib::QuibDoc;

// One updates blob per peer: a single map set under its own key.
std::vector<std::vector<std::uint8_t>> one_change_peers(int peers) {
  std::vector<std::vector<std::uint8_t>> blobs;
  blobs.reserve(static_cast<std::size_t>(peers));
  for (int i = 0; i < peers; ++i) {
    QuibDoc peer = QuibDoc::new_doc();
    peer.start_auto_commit();
    (void)peer.set_peer_id(static_cast<quib::PeerID>(1000 + i));
    (void)peer.get_map("tasks").insert("task" + std::to_string(i), i);
    peer.commit();
    blobs.push_back(*peer.export_blob(ExportMode::updates(quib::VersionVector())));
  }
  return blobs;
}

// Total time of the whole sequence, and the mean time of the last 24 imports
// (the document then has about 1,000 heads).
void BM_ImportConcurrentPeersOneByOne(benchmark::State& state) {
  const int peers = static_cast<int>(state.range(0));
  const auto blobs = one_change_peers(peers);
  const int tail = 24;
  double tail_us = 0;
  for (auto _ : state) {
    QuibDoc doc = QuibDoc::new_doc();
    auto tail_start = std::chrono::steady_clock::now();
    for (int i = 0; i < peers; ++i) {
      if (i == peers - tail) tail_start = std::chrono::steady_clock::now();
      if (!doc.import(blobs[static_cast<std::size_t>(i)])) state.SkipWithError("import failed");
    }
    auto elapsed = std::chrono::steady_clock::now() - tail_start;
    tail_us = std::chrono::duration<double, std::micro>(elapsed).count() / tail;
    if (doc.oplog_frontiers().size() != static_cast<std::size_t>(peers)) state.SkipWithError("heads missing");
  }
  state.counters["last_imports_us"] = tail_us;
}
BENCHMARK(BM_ImportConcurrentPeersOneByOne)->Arg(1024)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
