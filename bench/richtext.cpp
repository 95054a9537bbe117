// The rich-text state on the final state of a real editing trace
// (seph-blog1: 137,993 patches typed by one peer, replayed as local ops so
// the text keeps the chunks its typing made): decoding its snapshot and
// building the tree, rendering the text, a position conversion answered by
// the cursor cache, and the snapshot body's size against the plain text.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/trace.h"
#include "engine/common/column_cursor.h"
#include "engine/container/richtext/richtext_state.h"

namespace {

using quib::BytesSlice;
using quib::ContainerIdx;
using quib::DeleteSpan;
using quib::DeleteSpanWithId;
using quib::ID;
using quib::IdFull;
using quib::ListOpContent;
using quib::PosType;
using quib::QuibValue;
using quib::RichtextState;

struct Final {
  std::string text;                   // the trace's end content
  std::vector<std::uint8_t> snapshot;  // value section + state section
  QuibValue value;
  std::vector<std::uint8_t> state;
};

const Final& final_state() {
  static const Final f = [] {
    kiv_bench::Trace trace = kiv_bench::load_trace(kiv_bench::trace_path("seph-blog1.json.gz"));
    quib::AppendOnlyBytes buffer;
    RichtextState s(ContainerIdx(), nullptr);
    std::uint32_t counter = 0;
    for (const kiv_bench::TracePatch& p : trace.patches) {
      if (p.del > 0) {
        s.apply_local_op(ListOpContent::Delete{DeleteSpanWithId{ID(1, 0), DeleteSpan{p.pos, p.del}}},
                         IdFull(1, counter, static_cast<std::int32_t>(counter)));
        counter += p.del;
      }
      if (!p.text.empty()) {
        std::string utf8 = kiv_bench::u32_to_utf8(p.text);
        std::size_t at = buffer.len();
        buffer.push_str(utf8);
        auto n = static_cast<std::uint32_t>(p.text.size());
        s.apply_local_op(ListOpContent::InsertText{buffer.slice(at, buffer.len()), 0, n, p.pos},
                         IdFull(1, counter, static_cast<std::int32_t>(counter)));
        counter += n;
      }
    }
    Final out;
    out.text = kiv_bench::u32_to_utf8(trace.end_content);
    if (s.to_string().as_string()->view() != out.text) {
      std::fprintf(stderr, "the replayed text differs from the trace's end content\n");
      std::exit(1);
    }
    s.encode_snapshot(out.snapshot);
    quib::ColumnCursor c(out.snapshot);
    out.value = QuibValue::from_string(*c.read_string());
    out.state.assign(c.rest().begin(), c.rest().end());
    return out;
  }();
  return f;
}

void BM_DecodeAndBuild(benchmark::State& state) {
  const Final& f = final_state();
  for (auto _ : state) {
    auto s = RichtextState::decode_snapshot(ContainerIdx(), f.value, f.state, nullptr);
    benchmark::DoNotOptimize(s->tree().len_entity());
  }
  auto s = RichtextState::decode_snapshot(ContainerIdx(), f.value, f.state, nullptr);
  state.counters["chunks"] = static_cast<double>(s->tree().btree().leaf_count());
}
BENCHMARK(BM_DecodeAndBuild)->Unit(benchmark::kMillisecond);

void BM_ToString(benchmark::State& state) {
  const Final& f = final_state();
  auto s = RichtextState::decode_snapshot(ContainerIdx(), f.value, f.state, nullptr);
  s->tree();
  for (auto _ : state) benchmark::DoNotOptimize(s->to_string());
  if (s->to_string().as_string()->view() != f.text) state.SkipWithError("to_string differs from the trace");
}
BENCHMARK(BM_ToString)->Unit(benchmark::kMicrosecond);

// Conversions at positions inside one chunk: after the first, the cursor
// cache answers each.
void BM_CachedPositionConversion(benchmark::State& state) {
  const Final& f = final_state();
  auto s = RichtextState::decode_snapshot(ContainerIdx(), f.value, f.state, nullptr);
  quib::RichtextTree& tree = s->tree();
  // A chunk of at least 8 characters in the middle of the text.
  std::uint64_t base = 0, pos = 0;
  auto it = tree.elements();
  while (const quib::RichtextStateChunk* e = it.next()) {
    if (base > f.text.size() / 4 && e->rle_len() >= 8) {
      pos = base;
      break;
    }
    base += e->rle_len();
  }
  std::uint64_t offsets[] = {2, 5, 3, 6};
  std::size_t i = 0;
  for (auto _ : state) {
    auto r = tree.index_to_entity_index(pos + offsets[i++ & 3], PosType::Unicode);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_CachedPositionConversion);

void BM_EncodedSize(benchmark::State& state) {
  const Final& f = final_state();
  auto s = RichtextState::decode_snapshot(ContainerIdx(), f.value, f.state, nullptr);
  std::vector<std::uint8_t> out;
  for (auto _ : state) {
    out.clear();
    s->encode_snapshot(out);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["body_bytes"] = static_cast<double>(out.size());
  state.counters["text_bytes"] = static_cast<double>(f.text.size());
  state.counters["state_section_bytes"] = static_cast<double>(f.state.size());
  state.counters["body_over_text"] = static_cast<double>(out.size()) / static_cast<double>(f.text.size());
}
BENCHMARK(BM_EncodedSize)->Unit(benchmark::kMillisecond);

}  // namespace
