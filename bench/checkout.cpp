// Checking a document out between the midpoint and the end of a real
// editing trace (seph-blog1: 137,993 patches, one change per trace
// transaction, typed by one peer into one text). Both directions are timed
// with the document's own diff calculator warm, as it stays between the
// checkouts of one document; the first move of a document just loaded from
// its snapshot, whose calculator starts empty, is timed too.
//
// Each run checks that the text at the midpoint and at the end is the
// trace's (the benchmark stops with a message otherwise).
//
// The same document's snapshots are loaded too: the full one, and shallow
// ones rooted at the midpoint and at the end, each labelled with its size.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/trace.h"
#include "engine/doc/quib.h"

namespace {

using namespace quib;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "checkout benchmark: %s\n", what);
  std::exit(1);
}

struct TraceDoc {
  QuibDoc doc = QuibDoc::new_doc();
  Frontiers mid;
  Frontiers end;
  std::string mid_text;
  std::string end_text;
  std::vector<std::uint8_t> snapshot;
  std::vector<std::uint8_t> shallow_at_mid;
  std::vector<std::uint8_t> shallow_at_end;
};

// The trace typed once, with its two versions and texts.
const TraceDoc& trace_doc() {
  static const std::unique_ptr<TraceDoc> built = [] {
    auto t = std::make_unique<TraceDoc>();
    kiv_bench::Trace trace = kiv_bench::load_trace(kiv_bench::trace_path("seph-blog1.json.gz"));
    t->doc.start_auto_commit();
    if (!t->doc.set_peer_id(1)) fail("set_peer_id");
    TextHandler text = t->doc.get_text("text");
    std::u32string plain = trace.start_content;
    if (!plain.empty() && !text.insert(0, kiv_bench::u32_to_utf8(plain))) fail("start content");
    t->doc.commit();
    const std::size_t half = trace.txn_sizes.size() / 2;
    std::size_t next = 0;
    for (std::size_t txn = 0; txn < trace.txn_sizes.size(); ++txn) {
      for (std::uint32_t i = 0; i < trace.txn_sizes[txn]; ++i, ++next) {
        const kiv_bench::TracePatch& p = trace.patches[next];
        if (p.del > 0 && !text.delete_range(p.pos, p.del)) fail("delete");
        if (!p.text.empty() && !text.insert(p.pos, kiv_bench::u32_to_utf8(p.text))) fail("insert");
        plain.replace(p.pos, p.del, p.text);
      }
      t->doc.commit();
      if (txn + 1 == half) {
        t->mid = t->doc.oplog_frontiers();
        t->mid_text = kiv_bench::u32_to_utf8(plain);
      }
    }
    t->end = t->doc.oplog_frontiers();
    t->end_text = kiv_bench::u32_to_utf8(trace.end_content);
    if (text.to_string() != t->end_text) fail("the typed text is not the trace's end content");
    auto blob = t->doc.export_blob(ExportMode::snapshot());
    if (!blob) fail("snapshot");
    t->snapshot = std::move(*blob);
    auto at_mid = t->doc.export_blob(ExportMode::ShallowSnapshot{t->mid});
    auto at_end = t->doc.export_blob(ExportMode::ShallowSnapshot{t->end});
    if (!at_mid || !at_end) fail("shallow snapshot");
    t->shallow_at_mid = std::move(*at_mid);
    t->shallow_at_end = std::move(*at_end);
    return t;
  }();
  return *built;
}

void check_text(const QuibDoc& doc, const std::string& want, const char* where) {
  if (doc.get_text("text").to_string() != want) fail(where);
}

// A document of its own for each benchmark, loaded from the trace's
// snapshot, so that the calculators of one do not warm another.
QuibDoc load(const TraceDoc& t) {
  auto doc = QuibDoc::from_snapshot(t.snapshot);
  if (!doc) fail("load");
  return std::move(*doc);
}

void checkout(QuibDoc& doc, const Frontiers& f) {
  if (!doc.checkout(f)) fail("checkout");
}

void BM_CheckoutEndToMid(benchmark::State& state) {
  const TraceDoc& t = trace_doc();
  QuibDoc doc = load(t);
  checkout(doc, t.mid);
  checkout(doc, t.end);
  for (auto _ : state) {
    checkout(doc, t.mid);
    state.PauseTiming();
    check_text(doc, t.mid_text, "the text at the midpoint");
    checkout(doc, t.end);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_CheckoutEndToMid)->Unit(benchmark::kMillisecond);

void BM_CheckoutMidToEnd(benchmark::State& state) {
  const TraceDoc& t = trace_doc();
  QuibDoc doc = load(t);
  checkout(doc, t.mid);
  for (auto _ : state) {
    checkout(doc, t.end);
    state.PauseTiming();
    check_text(doc, t.end_text, "the text at the end");
    checkout(doc, t.mid);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_CheckoutMidToEnd)->Unit(benchmark::kMillisecond);

// The first checkout of a freshly loaded document: its calculator replays
// the history between the two versions from nothing.
void BM_FirstCheckoutAfterLoad(benchmark::State& state) {
  const TraceDoc& t = trace_doc();
  for (auto _ : state) {
    state.PauseTiming();
    QuibDoc doc = load(t);
    state.ResumeTiming();
    checkout(doc, t.mid);
    state.PauseTiming();
    check_text(doc, t.mid_text, "the text at the midpoint");
    {
      QuibDoc gone = std::move(doc);
    }
    state.ResumeTiming();
  }
}
BENCHMARK(BM_FirstCheckoutAfterLoad)->Unit(benchmark::kMillisecond);

// Loading a snapshot and reading the text: 0 the full snapshot, 1 a shallow
// one rooted at the midpoint, 2 one rooted at the end.
void BM_LoadSnapshot(benchmark::State& state) {
  const TraceDoc& t = trace_doc();
  const std::vector<std::uint8_t>* blobs[] = {&t.snapshot, &t.shallow_at_mid, &t.shallow_at_end};
  const char* labels[] = {"full", "shallow at the midpoint", "shallow at the end"};
  const std::vector<std::uint8_t>& blob = *blobs[state.range(0)];
  for (auto _ : state) {
    auto doc = QuibDoc::from_snapshot(blob);
    if (!doc) fail("load");
    state.PauseTiming();
    check_text(*doc, t.end_text, "the text of a loaded snapshot");
    {
      QuibDoc gone = std::move(*doc);
    }
    state.ResumeTiming();
  }
  state.SetLabel(labels[state.range(0)]);
  state.counters["snapshot_bytes"] = static_cast<double>(blob.size());
}
BENCHMARK(BM_LoadSnapshot)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
