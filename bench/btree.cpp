// The generic B-tree: push, random insertion, query by length and
// iteration, from a thousand to a million elements, with the heap
// allocations of queries and iteration steps counted.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <vector>

#include <benchmark/benchmark.h>

#include "engine/btree/btree.h"
#include "src/heap.h"

namespace {

std::atomic<std::uint64_t> g_allocs{0};

}  // namespace

// The replacement delete frees what the replacement new took from malloc;
// GCC cannot see that the two are a pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  void* p = std::malloc(n == 0 ? 1 : n);
  if (!p) throw std::bad_alloc();
  return p;
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

// A run of units that never merges with its neighbours (a list item or a
// tracker span that continues no other).
struct Run {
  std::uint64_t len;
};

struct RunKind {
  using Elem = Run;
  using Cache = std::uint64_t;
  static std::uint64_t rle_len(const Run& r) { return r.len; }
  static Cache element_cache(const Run& r) { return r.len; }
  static Run split_at(Run& r, std::uint64_t at) {
    Run right{r.len - at};
    r.len = at;
    return right;
  }
};

using Tree = quib::BTree<RunKind>;

// The heap as the kiv binary sets it up (large pages, large blocks kept on
// the heap), so that the figures count the tree's work and not the first
// touch of pages that a fresh mapping costs on every growth of an arena.
const bool g_heap_ready = [] {
  kiv::prefer_large_heap_pages();
  return true;
}();

// splitmix64: a fixed sequence of random numbers.
struct Random {
  std::uint64_t state;
  std::uint64_t next() {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
};

std::vector<Run> runs(std::size_t n) {
  Random rng{7};
  std::vector<Run> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.push_back(Run{1 + rng.next() % 4});
  return out;
}

void BM_Push(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const std::vector<Run> elems = runs(n);
  for (auto _ : state) {
    Tree tree;
    for (const Run& r : elems) tree.push(r);
    benchmark::DoNotOptimize(tree.total_cache());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
}
BENCHMARK(BM_Push)->RangeMultiplier(10)->Range(1000, 1000000)->Unit(benchmark::kMillisecond);

// n insertions at random positions into a tree that starts with n elements.
void BM_RandomInsert(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const std::vector<Run> elems = runs(n);
  Random rng{11};
  for (auto _ : state) {
    state.PauseTiming();
    Tree tree = Tree::from_elems(elems);
    state.ResumeTiming();
    for (std::size_t i = 0; i < n; ++i) {
      std::uint64_t at = rng.next() % (tree.total_cache() + 1);
      quib::Cursor c = tree.query_len(at)->cursor;
      tree.insert_at_cursor(c, Run{1 + (i & 3)});
    }
    benchmark::DoNotOptimize(tree.total_cache());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
}
BENCHMARK(BM_RandomInsert)->RangeMultiplier(10)->Range(1000, 1000000)->Unit(benchmark::kMillisecond);

void BM_QueryByLength(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const Tree tree = Tree::from_elems(runs(n));
  const std::uint64_t total = tree.total_cache();
  std::vector<std::uint64_t> targets;
  Random rng{13};
  for (int i = 0; i < 4096; ++i) targets.push_back(rng.next() % total);
  std::size_t i = 0;
  const std::uint64_t allocs_before = g_allocs.load();
  for (auto _ : state) {
    quib::LengthFinder<RunKind> finder(targets[i++ & 4095]);
    benchmark::DoNotOptimize(tree.query(finder));
  }
  state.counters["allocs_per_query"] = static_cast<double>(g_allocs.load() - allocs_before) /
                                       static_cast<double>(state.iterations());
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_QueryByLength)->RangeMultiplier(10)->Range(1000, 1000000);

void BM_Iterate(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const Tree tree = Tree::from_elems(runs(n));
  const std::uint64_t allocs_before = g_allocs.load();
  for (auto _ : state) {
    std::uint64_t sum = 0;
    for (const Run& r : tree.iter()) sum += r.len;
    benchmark::DoNotOptimize(sum);
  }
  state.counters["allocs_per_step"] = static_cast<double>(g_allocs.load() - allocs_before) /
                                      static_cast<double>(state.iterations() * n);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
}
BENCHMARK(BM_Iterate)->RangeMultiplier(10)->Range(1000, 1000000);

}  // namespace
