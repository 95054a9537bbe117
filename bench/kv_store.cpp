// The sorted-table store on images of 1k, 10k and 100k entries of about 200
// bytes: import (with block validation), the first lookup after an import, a
// full scan, and exports. Each reports the peak of heap bytes allocated
// during the measured work ("peak_bytes") beside its time.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <vector>
#include <new>
#include <random>
#include <string>

#include "engine/kv_store/mem_store.h"

namespace {

// Bytes asked for by blocks that are now live, without their headers. Constant-initialised, so
// allocations made by other static initialisers are already counted correctly.
std::atomic<std::size_t> g_live{0};
// Highest g_live reached since a PeakScope last reset it.
std::atomic<std::size_t> g_peak{0};

// fetch_add returns the old total, so adding n gives the total with this block in it.
void note_alloc(std::size_t n) {
  std::size_t now = g_live.fetch_add(n) + n;
  std::size_t peak = g_peak.load();
  // A failed exchange reloads peak, so the loop ends once this total is stored or another thread
  // has recorded one at least as high.
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
}

}  // namespace

// Replaces the global allocator so that library code is counted too. Each block carries a 16-byte
// header holding its requested size: asking for 24 bytes takes 40 from malloc and counts 24. The
// header is 16 bytes, though the size needs fewer, to keep the returned pointer 16-byte aligned.
void* operator new(std::size_t n) {
  void* p = std::malloc(n + 16);
  if (!p) throw std::bad_alloc();
  *static_cast<std::size_t*>(p) = n;
  note_alloc(n);
  return static_cast<char*>(p) + 16;
}
// Accepts only pointers handed out by the operator new above: it steps back 16 bytes to read the
// size and to recover the pointer malloc gave.
void operator delete(void* p) noexcept {
  if (!p) return;
  char* base = static_cast<char*>(p) - 16;
  g_live.fetch_sub(*reinterpret_cast<std::size_t*>(base));
  std::free(base);
}
// The size argument is ignored because the header already holds it.
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

using quib::SharedBytes;

// Zero padding to 12 digits makes byte order match numeric order: key_of(2) is
// "block/000000000014".
std::string key_of(std::size_t i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "block/%012zu", i * 7);
  return buf;
}

SharedBytes make_image(std::size_t n) {
  // A fixed seed gives the same values, and so comparable figures, on every run.
  std::mt19937 rng(42);
  quib::MemKvStore store(4096, quib::CompressionType::LZ4, false);
  std::string value(200, 'x');
  for (std::size_t i = 0; i < n; ++i) {
    // Half random, half repetitive: change blocks compress somewhat.
    for (std::size_t j = 0; j < 100; ++j) value[j] = static_cast<char>('a' + rng() % 26);
    std::string k = key_of(i);
    store.set(quib::as_bytes(k), SharedBytes::copy_of(std::string_view(value)));
  }
  return *store.export_all();
}

// Builds each size once, before the caller's timing loop. Map nodes do not move, so a returned
// reference stays valid when other sizes are added.
const SharedBytes& image(std::size_t n) {
  static std::map<std::size_t, SharedBytes> cache;
  auto it = cache.find(n);
  if (it == cache.end()) it = cache.emplace(n, make_image(n)).first;
  return it->second;
}

// Measures heap growth from its construction: with 1000 bytes live at the start and a high point
// of 5000, peak() is 4000 even if the memory has been freed since. Scopes share g_peak, so two
// must not overlap.
struct PeakScope {
  std::size_t base = g_live.load();
  PeakScope() { g_peak.store(base); }
  std::size_t peak() const { return g_peak.load() - base; }
};

void BM_ImportValidated(benchmark::State& state) {
  const SharedBytes& img = image(static_cast<std::size_t>(state.range(0)));
  std::size_t peak = 0;
  for (auto _ : state) {
    // Opened before the store, so the store's own allocations count towards the peak.
    PeakScope scope;
    quib::MemKvStore store(4096, quib::CompressionType::LZ4, false);
    auto r = store.import_all(img);
    benchmark::DoNotOptimize(r);
    peak = std::max(peak, scope.peak());
  }
  state.counters["image_bytes"] = static_cast<double>(img.size());
  state.counters["peak_bytes"] = static_cast<double>(peak);
}

void BM_FirstGet(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  const SharedBytes& img = image(n);
  // Index n / 2 is within the image, so the lookup finds an entry: for 1000 entries it is
  // "block/000000003500".
  std::string k = key_of(n / 2);
  std::size_t peak = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Every iteration needs a newly imported store, otherwise later lookups would not be the
    // first.
    auto store = std::make_unique<quib::MemKvStore>(4096, quib::CompressionType::LZ4, false);
    (void)store->import_all(img);
    state.ResumeTiming();
    // Opened after the import, whose memory is then part of the base, leaving just what the lookup
    // allocates.
    PeakScope scope;
    benchmark::DoNotOptimize(store->get(quib::as_bytes(k)));
    peak = std::max(peak, scope.peak());
    state.PauseTiming();
    // Destroyed while the timer is stopped, to keep teardown out of the lookup's time.
    store.reset();
    state.ResumeTiming();
  }
  state.counters["peak_bytes"] = static_cast<double>(peak);
}

void BM_FullScan(benchmark::State& state) {
  const SharedBytes& img = image(static_cast<std::size_t>(state.range(0)));
  std::size_t peak = 0;
  for (auto _ : state) {
    PeakScope scope;
    // Import and scan are both inside the timed part and the peak here.
    quib::MemKvStore store(4096, quib::CompressionType::LZ4, false);
    (void)store.import_all(img);
    auto it = store.scan(quib::Bound::unbounded(), quib::Bound::unbounded());
    std::size_t count = 0;
    while (auto e = it->next()) ++count;
    benchmark::DoNotOptimize(count);
    peak = std::max(peak, scope.peak());
  }
  state.counters["peak_bytes"] = static_cast<double>(peak);
}

// An imported image with one changed entry: whole blocks are reused.
void BM_ExportAfterOneWrite(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  const SharedBytes& img = image(n);
  std::string k = key_of(n / 2);
  std::size_t peak = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto store = std::make_unique<quib::MemKvStore>(4096, quib::CompressionType::LZ4, false);
    (void)store->import_all(img);
    // Overwrites a key the image already has, so the entry count stays the same. The write itself
    // is not timed.
    store->set(quib::as_bytes(k), SharedBytes::copy_of(std::string_view("changed")));
    state.ResumeTiming();
    PeakScope scope;
    benchmark::DoNotOptimize(store->export_all());
    peak = std::max(peak, scope.peak());
    state.PauseTiming();
    store.reset();
    state.ResumeTiming();
  }
  state.counters["peak_bytes"] = static_cast<double>(peak);
}

// Everything in the memory table: every block is built and compressed.
void BM_ExportFromMemory(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  quib::MemKvStore source(4096, quib::CompressionType::LZ4, false);
  (void)source.import_all(image(n));
  // Entries are read out once, then set one by one into an empty store for each iteration, so that
  // no imported blocks are there to reuse.
  std::vector<std::pair<std::string, SharedBytes>> entries;
  auto it = source.scan(quib::Bound::unbounded(), quib::Bound::unbounded());
  while (auto e = it->next()) entries.emplace_back(std::string(e->key.text()), e->value);
  std::size_t peak = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto store = std::make_unique<quib::MemKvStore>(4096, quib::CompressionType::LZ4, false);
    for (const auto& [k, v] : entries) store->set(quib::as_bytes(k), v);
    state.ResumeTiming();
    // The filled store is in the base, so the peak covers the export alone.
    PeakScope scope;
    benchmark::DoNotOptimize(store->export_all());
    peak = std::max(peak, scope.peak());
    state.PauseTiming();
    store.reset();
    state.ResumeTiming();
  }
  state.counters["peak_bytes"] = static_cast<double>(peak);
}

}  // namespace

// Each Arg is an entry count, read back through state.range(0).
BENCHMARK(BM_ImportValidated)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FirstGet)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FullScan)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ExportAfterOneWrite)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ExportFromMemory)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
