// Replays a real editing trace through a document's text handler: one
// transaction and commit per trace transaction (or, with
// KIV_TRACE_MODE=one, the whole trace as one transaction), then exports a
// snapshot and loads it into a fresh document. The text must equal the
// trace's end content after the replay and after the load (exit 1
// otherwise). The last line printed is one JSON object with the figures.
//
// The trace and the mode are chosen as bench/text_replay.h says.
#include <malloc.h>
#include <sys/resource.h>

#include <chrono>
#include <ctime>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/text_replay.h"
#include "src/heap.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// This thread's CPU time, which a loaded machine does not inflate.
double cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

}  // namespace

int main() {
  // The heap as the kiv binary sets it up for a large project, from the
  // start: the trace itself and the replay grow it to about 110 MB.
  kiv::tune_heap();
  kiv::prefer_large_heap_pages();
  const bool one_txn = kiv_bench::one_transaction_from_env();
  kiv_bench::Trace trace = kiv_bench::load_trace(kiv_bench::trace_path_from_env());
  const std::vector<kiv_bench::TextPatch> patches = kiv_bench::text_patches(trace);
  std::string expected = kiv_bench::u32_to_utf8(trace.end_content);

  std::optional<quib::QuibDoc> made = kiv_bench::trace_doc(trace);
  if (!made) return 1;
  quib::QuibDoc& doc = *made;
  quib::TextHandler text = doc.get_text("text");

  Clock::time_point start = Clock::now();
  double apply_cpu = cpu_ms();
  const bool ok = kiv_bench::replay_text(doc, text, trace, patches, one_txn);
  double apply_ms = ms_since(start);
  apply_cpu = cpu_ms() - apply_cpu;
  if (!ok) return 1;
  // The heap in use with the replayed document and the trace (its patches
  // are a few MB of it), before any export.
  const struct mallinfo2 heap = mallinfo2();
  const double heap_mb = static_cast<double>(heap.uordblks + heap.hblkhd) / (1024.0 * 1024.0);
  if (text.to_string() != expected) {
    std::fprintf(stderr, "the replayed text differs from the trace's end content\n");
    return 1;
  }

  start = Clock::now();
  double encode_cpu = cpu_ms();
  auto snapshot = doc.export_blob(quib::ExportMode::snapshot());
  double encode_ms = ms_since(start);
  encode_cpu = cpu_ms() - encode_cpu;
  if (!snapshot) {
    std::fprintf(stderr, "snapshot export failed: %s\n", snapshot.error().message().c_str());
    return 1;
  }

  start = Clock::now();
  double load_cpu = cpu_ms();
  auto loaded = quib::QuibDoc::from_snapshot(*snapshot);
  double load_ms = ms_since(start);
  load_cpu = cpu_ms() - load_cpu;
  if (!loaded) {
    std::fprintf(stderr, "snapshot load failed: %s\n", loaded.error().message().c_str());
    return 1;
  }
  if (loaded->get_text("text").to_string() != expected) {
    std::fprintf(stderr, "the loaded text differs from the trace's end content\n");
    return 1;
  }

  std::fprintf(stderr, "cpu: apply %.2f ms, encode %.2f ms, load %.3f ms\n", apply_cpu, encode_cpu, load_cpu);
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("{\"patches\":%zu,\"apply_ms\":%.2f,\"encode_ms\":%.2f,\"snapshot_bytes\":%zu,\"load_ms\":%.3f,\"heap_mb\":%.1f,\"peak_rss_mb\":%.1f}\n",
              patches.size(), apply_ms, encode_ms, snapshot->size(), load_ms, heap_mb,
              static_cast<double>(usage.ru_maxrss) / 1024.0);
  return 0;
}
