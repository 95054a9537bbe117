// Interning and copying InternalString handles.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "engine/common/internal_string.h"

namespace {

// A short key: inline, no lock.
void BM_InlineMake(benchmark::State& state) {
  for (auto _ : state) {
    quib::InternalString s("tasks");
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_InlineMake);

// A long key that the table already holds (a handle keeps it alive).
void BM_InternExisting(benchmark::State& state) {
  quib::InternalString keep("01HV6Z8Q3XK2M5N7P9R4S6T8VW");
  for (auto _ : state) {
    quib::InternalString s("01HV6Z8Q3XK2M5N7P9R4S6T8VW");
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_InternExisting);

// Intern and drop a text nobody else holds: insert plus removal each time.
void BM_InternAndDrop(benchmark::State& state) {
  for (auto _ : state) {
    quib::InternalString s("01HV6Z8Q3XK2M5N7P9R4S6T8VW");
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_InternAndDrop);

// Many distinct texts held at once (the table grows and sweeps).
void BM_InternDistinct(benchmark::State& state) {
  std::vector<std::string> texts;
  for (int i = 0; i < 100000; ++i) texts.push_back(fmt::format("task-key-{:08}", i));
  for (auto _ : state) {
    std::vector<quib::InternalString> held;
    held.reserve(texts.size());
    for (const auto& t : texts) held.emplace_back(t);
    benchmark::DoNotOptimize(held.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(texts.size()));
}
BENCHMARK(BM_InternDistinct)->Unit(benchmark::kMillisecond);

void BM_CopyInterned(benchmark::State& state) {
  quib::InternalString s("a long interned key");
  for (auto _ : state) {
    quib::InternalString copy = s;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_CopyInterned);

}  // namespace
