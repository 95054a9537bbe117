// Delta ropes: composing two large deltas (what folding the diffs of a big
// import or checkout costs per container) and building ropes by appending.
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "engine/shared_arena/shared_arena.h"
#include "engine/delta/list_delta.h"
#include "engine/delta/text_delta.h"

namespace {

using quib::AppendOnlyBytes;
using quib::ListDelta;
using quib::QuibValue;
using quib::StringSlice;
using quib::TextDelta;
using quib::TextMeta;

// A text delta of about `items` items over an old text of `old_len`
// characters: runs of kept text (some styled), inserted views of one buffer
// (never touching, so they stay apart) and deletes, at random.
TextDelta random_text_delta(std::mt19937& rng, AppendOnlyBytes& buffer, std::size_t items, std::uint64_t old_len) {
  TextMeta bold;
  bold.map.emplace("bold", QuibValue::from_bool(true));
  TextDelta d;
  std::uint64_t left = old_len;
  while (d.item_count() < items) {
    switch (rng() % 3) {
      case 0: {
        std::uint64_t n = std::min<std::uint64_t>(left, 1 + rng() % 8);
        left -= n;
        d.push_retain(n, rng() % 4 == 0 ? bold : TextMeta());
        break;
      }
      case 1: {
        std::size_t start = buffer.len();
        buffer.push_str(std::string(1 + rng() % 6, static_cast<char>('a' + rng() % 26)));
        std::size_t end = buffer.len();
        buffer.push_str("|");
        d.push_insert(StringSlice::from_bytes(buffer.slice(start, end)));
        break;
      }
      default: {
        std::uint64_t n = std::min<std::uint64_t>(left, 1 + rng() % 4);
        left -= n;
        d.push_delete(n);
        break;
      }
    }
    if (left == 0) left = 0;
  }
  return d;
}

void BM_ComposeText(benchmark::State& state) {
  const auto items = static_cast<std::size_t>(state.range(0));
  std::mt19937 rng(7);
  AppendOnlyBytes buffer;
  TextDelta a = random_text_delta(rng, buffer, items, 8 * items);
  TextDelta b = random_text_delta(rng, buffer, items, a.len() + 4 * items);
  for (auto _ : state) {
    state.PauseTiming();
    TextDelta x = a;
    state.ResumeTiming();
    x.compose(b);
    benchmark::DoNotOptimize(x.len());
    state.PauseTiming();
    { TextDelta drop = std::move(x); }
    state.ResumeTiming();
  }
  state.counters["items_a"] = static_cast<double>(a.item_count());
  state.counters["items_b"] = static_cast<double>(b.item_count());
}
BENCHMARK(BM_ComposeText)->Arg(10000)->Unit(benchmark::kMillisecond);

// A list delta of about `items` items: kept runs, inserts of 1 to 8 values
// and deletes.
ListDelta random_list_delta(std::mt19937& rng, std::size_t items, std::uint64_t old_len) {
  ListDelta d;
  std::uint64_t left = old_len;
  std::int64_t next = 0;
  while (d.item_count() < items) {
    switch (rng() % 3) {
      case 0: {
        std::uint64_t n = std::min<std::uint64_t>(left, 1 + rng() % 8);
        left -= n;
        d.push_retain(n, quib::ListDeltaMeta{rng() % 4 == 0});
        break;
      }
      case 1: {
        quib::ListDeltaValues v;
        for (std::size_t i = 0, n = 1 + rng() % 8; i < n; ++i) v.push(quib::ValueOrHandler(QuibValue::from_i64(next++)));
        d.push(quib::ListDeltaItem::replace(std::move(v), {}, 0));
        break;
      }
      default: {
        std::uint64_t n = std::min<std::uint64_t>(left, 1 + rng() % 4);
        left -= n;
        d.push_delete(n);
        break;
      }
    }
  }
  return d;
}

void BM_ComposeList(benchmark::State& state) {
  const auto items = static_cast<std::size_t>(state.range(0));
  std::mt19937 rng(11);
  ListDelta a = random_list_delta(rng, items, 8 * items);
  ListDelta b = random_list_delta(rng, items, a.len() + 4 * items);
  for (auto _ : state) {
    state.PauseTiming();
    ListDelta x = a;
    state.ResumeTiming();
    x.compose(b);
    benchmark::DoNotOptimize(x.len());
    state.PauseTiming();
    { ListDelta drop = std::move(x); }
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ComposeList)->Arg(10000)->Unit(benchmark::kMillisecond);

// 100k items appended one by one: alternating kept runs and inserted views
// that do not touch, so every push makes an item.
void BM_PushItems(benchmark::State& state) {
  const auto items = static_cast<std::size_t>(state.range(0));
  AppendOnlyBytes buffer;
  for (std::size_t i = 0; i < items; ++i) buffer.push_str("ab");
  for (auto _ : state) {
    TextDelta d;
    for (std::size_t i = 0; i < items / 2; ++i) {
      d.push_retain(1);
      d.push_insert(StringSlice::from_bytes(buffer.slice(4 * i, 4 * i + 1)));
    }
    benchmark::DoNotOptimize(d.len());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(items));
}
BENCHMARK(BM_PushItems)->Arg(100000)->Unit(benchmark::kMillisecond);

// A list insert of 100k values: 12,500 arrays of 8 pushed in order.
void BM_FromValues(benchmark::State& state) {
  quib::SharedArena arena;
  std::vector<QuibValue> values;
  for (std::int64_t i = 0; i < state.range(0); ++i) values.push_back(QuibValue::from_i64(i));
  for (auto _ : state) {
    ListDelta d = quib::list_delta_from_values(values, arena);
    benchmark::DoNotOptimize(d.len());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_FromValues)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
