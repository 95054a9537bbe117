// Encode and decode throughput of the four column strategies on 1M values.
// Reported as bytes of column per second and values per second.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "engine/columnar/strategy/rle.h"

namespace {

// Measures four column encodings in both directions on generated data. The generators use fixed
// seeds and return exactly this many values, so runs are repeatable and the decoders can ask for
// this count. Each encode benchmark builds its input before the loop and keeps the size of the
// column it produced; each decode benchmark encodes once up front and then decodes those bytes
// repeatedly. All of them finish in report, which needs the final iteration count and so comes
// after the loop.
constexpr std::size_t kValues = 1'000'000;

// Counters of ops: mostly runs of equal or steadily growing values, as in
// change blocks.
std::vector<std::uint64_t> runs() {
  std::mt19937_64 rng(1);
  std::vector<std::uint64_t> v;
  v.reserve(kValues);
  while (v.size() < kValues) {
    // Values are 0 to 63 and runs 1 to 8 long. Two draws in a row can give the same value, so a
    // run in the column can be longer than 8.
    std::uint64_t x = rng() % 64;
    std::size_t run = 1 + rng() % 8;
    // The size check cuts the last run short, so the column does not exceed kValues.
    for (std::size_t i = 0; i < run && v.size() < kValues; ++i) v.push_back(x);
  }
  return v;
}

std::vector<std::int64_t> steps() {
  std::mt19937_64 rng(2);
  std::vector<std::int64_t> v;
  v.reserve(kValues);
  std::int64_t x = 1'700'000'000;
  while (v.size() < kValues) {
    // About nine steps in ten are 1 and the rest jump by 0 to 4999, so the values do not decrease.
    // Steps of 1, 1, 300, 1 have differences of 0, 299, -299: a jump breaks the run of equal
    // deltas once but leaves two nonzero second differences.
    x += (rng() % 10 == 0) ? static_cast<std::int64_t>(rng() % 5000) : 1;
    v.push_back(x);
  }
  return v;
}

std::vector<bool> flags() {
  std::mt19937_64 rng(3);
  std::vector<bool> v;
  v.reserve(kValues);
  bool b = false;
  while (v.size() < kValues) {
    std::size_t run = 1 + rng() % 16;
    for (std::size_t i = 0; i < run && v.size() < kValues; ++i) v.push_back(b);
    // Flipping after each run of 1 to 16 means that neighbouring runs always differ and do not
    // merge, unlike those of runs().
    b = !b;
  }
  return v;
}

// `bytes` is the size of the encoded column in both directions, so the byte rate depends on how
// well a strategy compresses; the item rate compares strategies on equal numbers of values.
void report(benchmark::State& state, std::size_t bytes) {
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kValues));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["column_bytes"] = static_cast<double>(bytes);
}

std::vector<std::uint8_t> encode_rle(const std::vector<std::uint64_t>& v) {
  quib::RleEncoder<std::uint64_t> e;
  for (auto x : v) e.push(x);
  return e.finish();
}

std::vector<std::uint8_t> encode_delta_rle(const std::vector<std::int64_t>& v) {
  quib::DeltaRleEncoder e;
  for (auto x : v) e.push(x);
  return e.finish();
}

std::vector<std::uint8_t> encode_dod(const std::vector<std::int64_t>& v) {
  quib::DeltaOfDeltaEncoder e;
  for (auto x : v) (void)e.push(x);
  return e.finish();
}

void BM_RleEncode(benchmark::State& state) {
  auto v = runs();
  // Set inside the loop because the column is gone after each iteration; the input is fixed, so
  // the size is the same each time.
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto out = encode_rle(v);
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  report(state, bytes);
}

void BM_RleDecode(benchmark::State& state) {
  auto bytes = encode_rle(runs());
  for (auto _ : state) {
    // A new decoder for each iteration starts again at the first byte of the column.
    auto out = quib::RleDecoder<std::uint64_t>(bytes).decode_n(kValues);
    benchmark::DoNotOptimize(out->values.data());
  }
  report(state, bytes.size());
}

void BM_DeltaRleEncode(benchmark::State& state) {
  auto v = steps();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto out = encode_delta_rle(v);
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  report(state, bytes);
}

void BM_DeltaRleDecode(benchmark::State& state) {
  auto bytes = encode_delta_rle(steps());
  for (auto _ : state) {
    // No count is passed here; the template argument selects the type of the decoded values.
    auto out = quib::DeltaRleDecoder(bytes).decode_all<std::int64_t>();
    benchmark::DoNotOptimize(out->data());
  }
  report(state, bytes.size());
}

void BM_BoolRleEncode(benchmark::State& state) {
  auto v = flags();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto out = quib::BoolRleEncoder::encode_all(v);
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  report(state, bytes);
}

void BM_BoolRleDecode(benchmark::State& state) {
  auto bytes = quib::BoolRleEncoder::encode_all(flags());
  for (auto _ : state) {
    auto out = quib::BoolRleDecoder(bytes).decode_n(kValues);
    benchmark::DoNotOptimize(&out->values);
  }
  report(state, bytes.size());
}

void BM_DeltaOfDeltaEncode(benchmark::State& state) {
  // The same input as the delta RLE benchmarks, so column_bytes can be compared directly between
  // the two strategies.
  auto v = steps();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto out = encode_dod(v);
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  report(state, bytes);
}

void BM_DeltaOfDeltaDecode(benchmark::State& state) {
  auto bytes = encode_dod(steps());
  for (auto _ : state) {
    auto out = quib::DeltaOfDeltaDecoder::create(bytes)->decode_n_i64(kValues);
    benchmark::DoNotOptimize(out->values.data());
  }
  report(state, bytes.size());
}

}  // namespace

BENCHMARK(BM_RleEncode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RleDecode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeltaRleEncode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeltaRleDecode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BoolRleEncode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BoolRleDecode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeltaOfDeltaEncode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeltaOfDeltaDecode)->Unit(benchmark::kMillisecond);
