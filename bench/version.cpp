// Version-vector merge, diff and comparison: the op log and every export
// compare versions, so these run once per change or per sync.
#include <cstdint>
#include <random>

#include <benchmark/benchmark.h>

#include "engine/version/version.h"

namespace {

using quib::Counter;
using quib::ImVersionVector;
using quib::PeerID;
using quib::VersionVector;

// Two vectors over `peers` peers where roughly half the counters differ.
std::pair<VersionVector, VersionVector> make_pair_of(int peers) {
  std::mt19937_64 rng(42);
  VersionVector a, b;
  for (int i = 0; i < peers; ++i) {
    PeerID p = rng();
    auto c = static_cast<Counter>(rng() % 10000 + 1);
    a.insert(p, c);
    b.insert(p, (i % 2) ? c : c + static_cast<Counter>(rng() % 100));
  }
  return {a, b};
}

void BM_Merge(benchmark::State& state) {
  auto [a, b] = make_pair_of(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    VersionVector x = a;
    x.merge(b);
    benchmark::DoNotOptimize(x.size());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Merge)->Arg(2)->Arg(16)->Arg(256);

void BM_Diff(benchmark::State& state) {
  auto [a, b] = make_pair_of(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto d = a.diff(b);
    benchmark::DoNotOptimize(d.left_only.size() + d.right_only.size());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Diff)->Arg(2)->Arg(16)->Arg(256);

void BM_PartialCmp(benchmark::State& state) {
  auto [a, b] = make_pair_of(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(a.partial_cmp(b));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PartialCmp)->Arg(2)->Arg(16)->Arg(256);

// The persistent form: one copy plus one changed entry, as the causal graph
// does per node.
void BM_ImCopyAndSet(benchmark::State& state) {
  auto [a, b] = make_pair_of(static_cast<int>(state.range(0)));
  ImVersionVector im = ImVersionVector::from_vv(a);
  PeerID p = a.begin()->first;
  Counter c = 1;
  for (auto _ : state) {
    ImVersionVector copy = im;
    copy.insert(p, ++c);
    benchmark::DoNotOptimize(copy.size());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ImCopyAndSet)->Arg(2)->Arg(16)->Arg(256);

void BM_EncodeDecode(benchmark::State& state) {
  auto [a, b] = make_pair_of(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto bytes = a.encode();
    auto back = VersionVector::decode(bytes);
    benchmark::DoNotOptimize(back->size());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncodeDecode)->Arg(2)->Arg(16)->Arg(256);

}  // namespace
