// Replays a real editing trace through a document's text handler: one
// transaction and commit per trace transaction (or, with
// KIV_TRACE_MODE=one, the whole trace as one transaction), then exports a
// snapshot and loads it into a fresh document. The text must equal the
// trace's end content after the replay and after the load (exit 1
// otherwise). The last line printed is one JSON object with the figures.
//
// KIV_TRACE names the trace file (default: seph-blog1 of the shared
// traces).
#include <sys/resource.h>

#include <chrono>
#include <ctime>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/trace.h"
#include "engine/doc/doc_inner.h"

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

struct Patch {
  std::uint32_t pos;
  std::uint32_t del;
  std::string text;  // UTF-8
};

bool apply(const quib::TextHandler& text, quib::Transaction& txn, const Patch& p) {
  if (p.del > 0) {
    if (auto r = text.delete_with_txn(txn, p.pos, p.del, quib::PosType::Event); !r) {
      std::fprintf(stderr, "delete at %u failed: %s\n", p.pos, r.error().message().c_str());
      return false;
    }
  }
  if (!p.text.empty()) {
    if (auto r = text.insert_with_txn(txn, p.pos, p.text, nullptr, quib::PosType::Event); !r) {
      std::fprintf(stderr, "insert at %u failed: %s\n", p.pos, r.error().message().c_str());
      return false;
    }
  }
  return true;
}

}  // namespace

int main() {
  const char* env_path = std::getenv("KIV_TRACE");
  std::string path = env_path ? env_path : kiv_bench::trace_path("seph-blog1.json.gz");
  const char* mode = std::getenv("KIV_TRACE_MODE");
  bool one_txn = mode && std::strcmp(mode, "one") == 0;

  kiv_bench::Trace trace = kiv_bench::load_trace(path);
  std::vector<Patch> patches;
  patches.reserve(trace.patches.size());
  for (const kiv_bench::TracePatch& p : trace.patches) patches.push_back(Patch{p.pos, p.del, kiv_bench::u32_to_utf8(p.text)});
  std::string expected = kiv_bench::u32_to_utf8(trace.end_content);

  quib::QuibDoc doc = quib::QuibDoc::new_doc();
  doc.start_auto_commit();
  if (!doc.set_peer_id(1)) return 1;
  quib::TextHandler text = doc.get_text("text");
  if (!trace.start_content.empty()) {
    if (!text.insert(0, kiv_bench::u32_to_utf8(trace.start_content))) return 1;
    doc.commit();
  }

  Clock::time_point start = Clock::now();
  double apply_cpu = cpu_ms();
  bool ok = true;
  if (one_txn) {
    ok = with_txn(doc, [&](quib::Transaction* txn) {
      for (const Patch& p : patches) {
        if (!apply(text, *txn, p)) return false;
      }
      return true;
    });
    doc.commit();
  } else {
    std::size_t next = 0;
    for (std::uint32_t size : trace.txn_sizes) {
      ok = with_txn(doc, [&](quib::Transaction* txn) {
        for (std::uint32_t i = 0; i < size; ++i) {
          if (!apply(text, *txn, patches[next + i])) return false;
        }
        return true;
      });
      next += size;
      doc.commit();
      if (!ok) break;
    }
  }
  double apply_ms = ms_since(start);
  apply_cpu = cpu_ms() - apply_cpu;
  if (!ok) return 1;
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
  std::printf("{\"patches\":%zu,\"apply_ms\":%.2f,\"encode_ms\":%.2f,\"snapshot_bytes\":%zu,\"load_ms\":%.3f,\"peak_rss_mb\":%.1f}\n",
              patches.size(), apply_ms, encode_ms, snapshot->size(), load_ms,
              static_cast<double>(usage.ru_maxrss) / 1024.0);
  return 0;
}
