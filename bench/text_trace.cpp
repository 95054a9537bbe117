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
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/trace.h"
#include "engine/quib.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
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
  bool ok = true;
  if (one_txn) {
    ok = doc.with_txn([&](quib::Transaction* txn) {
      for (const Patch& p : patches) {
        if (!apply(text, *txn, p)) return false;
      }
      return true;
    });
    doc.commit();
  } else {
    std::size_t next = 0;
    for (std::uint32_t size : trace.txn_sizes) {
      ok = doc.with_txn([&](quib::Transaction* txn) {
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
  if (!ok) return 1;
  if (text.to_string() != expected) {
    std::fprintf(stderr, "the replayed text differs from the trace's end content\n");
    return 1;
  }

  start = Clock::now();
  auto snapshot = doc.export_blob(quib::ExportMode::snapshot());
  double encode_ms = ms_since(start);
  if (!snapshot) {
    std::fprintf(stderr, "snapshot export failed: %s\n", snapshot.error().message().c_str());
    return 1;
  }

  start = Clock::now();
  auto loaded = quib::QuibDoc::from_snapshot(*snapshot);
  double load_ms = ms_since(start);
  if (!loaded) {
    std::fprintf(stderr, "snapshot load failed: %s\n", loaded.error().message().c_str());
    return 1;
  }
  if (loaded->get_text("text").to_string() != expected) {
    std::fprintf(stderr, "the loaded text differs from the trace's end content\n");
    return 1;
  }

  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("{\"patches\":%zu,\"apply_ms\":%.2f,\"encode_ms\":%.2f,\"snapshot_bytes\":%zu,\"load_ms\":%.3f,\"peak_rss_mb\":%.1f}\n",
              patches.size(), apply_ms, encode_ms, snapshot->size(), load_ms,
              static_cast<double>(usage.ru_maxrss) / 1024.0);
  return 0;
}
