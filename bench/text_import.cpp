// Importing the changes of a real editing trace (seph-blog1: 137,993
// patches) into a document that has none of them: each patch is one change
// of a delete and an insert, made by another document. The op log takes the
// changes, the diff calculator replays them and the text state applies the
// result. Also the same trace's first half typed by two peers at once and
// merged: the second peer's changes are imported into the first's document.
//
// The changes are built once; their inserted text is stored in the
// receiving document's text store first, as the decoder of a real import
// would. Deletes name an element of a peer that never wrote as the first
// deleted one (the op log refuses a delete that names an element its own
// change did not make): the id matters only for text a tracker has not
// seen, and here every tracker starts from the empty text.
//
// BM_ImportUpdatesOfAnotherDocument measures the same import end to end:
// a document that committed every patch as a change of its own exports its
// updates, and a fresh document imports that blob, decoding included.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/trace.h"
#include "engine/diff_calc/diff_calc.h"
#include "engine/doc/quib.h"
#include "engine/oplog/change_store_source.h"
#include "engine/state/app_state.h"

namespace {

using namespace quib;

const ContainerID kText = ContainerID::new_root("t", ContainerType::Text);
constexpr PeerID kSilentPeer = 0xDE1E7Eu;

struct Ops {
  std::string pool;  // every inserted text, in op order
  std::vector<Change> changes;
};

[[noreturn]] void fail(const char* step, const QuibError& e) {
  std::fprintf(stderr, "%s failed: %s\n", step, e.message().c_str());
  std::exit(1);
}

struct Doc {
  SharedArena arena;
  std::shared_ptr<ChangeStoreSource> source = std::make_shared<ChangeStoreSource>(ChangeStore(arena, make_merge_interval()));
  OpLog oplog{source};
  std::shared_ptr<ContainerHistoryCache> history = std::make_shared<ContainerHistoryCache>(source->change_store());
  AppState state{arena, StateConfig{}, nullptr};
  ContainerIdx text;

  explicit Doc(const std::string& pool) {
    oplog.set_history_cache(history);
    arena.alloc_str(pool);
    text = arena.register_container(kText);
  }
  void import(const std::vector<Change>& changes) {
    VersionVector from = *oplog.dag().frontiers_to_vv(state.frontiers());
    Frontiers from_frontiers = state.frontiers();
    if (auto pushed = oplog.push_pending_changes(changes); !pushed) fail("taking the changes", pushed.error());
    DiffCalculator calc(DiffCalculator::RetainMode::Once);
    auto r = calc.calc_diff(oplog, arena, from, from_frontiers, oplog.vv(), oplog.frontiers());
    if (!r) fail("calculating the diff", r.error());
    if (auto applied = state.apply_diff(
            RecordedDiffBatch{oplog.frontiers(), std::move(r->diffs), InternalString(), TriggerKind::Import}, r->mode);
        !applied) {
      fail("applying the diff", applied.error());
    }
  }
  std::string value() {
    auto v = state.get_deep_value();
    return std::string(v->as_map()->get().at("t").as_string()->view());
  }
};

// One change per patch by `peer`, the pool holding their text from
// `pool_offset` (in code points) on.
void build(const kiv_bench::Trace& trace, std::size_t patches, PeerID peer, Ops& out) {
  std::uint32_t unicode = static_cast<std::uint32_t>(kiv_bench::utf8_to_u32(out.pool).size());
  Counter counter = 0;
  Frontiers deps;
  const ContainerIdx idx = ContainerIdx::pack(ContainerType::Text, 0);
  for (std::size_t i = 0; i < patches; ++i) {
    const kiv_bench::TracePatch& p = trace.patches[i];
    Change c;
    c.id = ID(peer, counter);
    c.lamport = static_cast<Lamport>(counter);
    c.deps = deps;
    if (p.del > 0) {
      c.ops.push_back(Op(ListOpContent::Delete{DeleteSpanWithId{ID(kSilentPeer, 0), DeleteSpan{p.pos, p.del}}}, counter, idx));
      counter += static_cast<Counter>(p.del);
    }
    if (!p.text.empty()) {
      std::string bytes = kiv_bench::u32_to_utf8(p.text);
      out.pool += bytes;
      auto n = static_cast<std::uint32_t>(p.text.size());
      c.ops.push_back(Op(ListOpContent::InsertText{BytesSlice::from_str(bytes), unicode, n, p.pos}, counter, idx));
      unicode += n;
      counter += static_cast<Counter>(n);
    }
    if (c.ops.empty()) continue;
    deps = Frontiers(ID(peer, counter - 1));
    out.changes.push_back(std::move(c));
  }
}

const kiv_bench::Trace& trace() {
  static const kiv_bench::Trace t = kiv_bench::load_trace(kiv_bench::trace_path("seph-blog1.json.gz"));
  return t;
}

void BM_ImportTraceAsChanges(benchmark::State& st) {
  Ops ops;
  build(trace(), trace().patches.size(), 1, ops);
  const std::string want = kiv_bench::u32_to_utf8(kiv_bench::replay_plain(trace()));
  for (auto _ : st) {
    st.PauseTiming();
    auto d = std::make_unique<Doc>(ops.pool);
    st.ResumeTiming();
    d->import(ops.changes);
    st.PauseTiming();
    if (d->value() != want) {
      std::fprintf(stderr, "imported text differs from the trace's end content\n");
      std::exit(1);
    }
    d.reset();
    st.ResumeTiming();
  }
  st.counters["changes"] = static_cast<double>(ops.changes.size());
}
BENCHMARK(BM_ImportTraceAsChanges)->Unit(benchmark::kMillisecond);

void BM_MergeTwoPeersTypingAtOnce(benchmark::State& st) {
  const std::size_t half = trace().patches.size() / 2;
  Ops ops;
  build(trace(), half, 1, ops);
  const std::size_t first = ops.changes.size();
  build(trace(), half, 2, ops);
  std::vector<Change> one(ops.changes.begin(), ops.changes.begin() + static_cast<std::ptrdiff_t>(first));
  std::vector<Change> two(ops.changes.begin() + static_cast<std::ptrdiff_t>(first), ops.changes.end());
  for (auto _ : st) {
    st.PauseTiming();
    auto d = std::make_unique<Doc>(ops.pool);
    d->import(one);
    st.ResumeTiming();
    d->import(two);
    st.PauseTiming();
    d.reset();
    st.ResumeTiming();
  }
}
BENCHMARK(BM_MergeTwoPeersTypingAtOnce)->Unit(benchmark::kMillisecond);

// One commit per patch, none merged into the one before.
std::vector<std::uint8_t> updates_of_the_trace() {
  quib::QuibDoc doc = quib::QuibDoc::new_doc();
  doc.start_auto_commit();
  doc.set_change_merge_interval(-1);
  if (!doc.set_peer_id(1)) std::abort();
  quib::TextHandler text = doc.get_text("t");
  for (const kiv_bench::TracePatch& p : trace().patches) {
    if (p.del > 0 && !text.delete_range(p.pos, p.del)) std::abort();
    if (!p.text.empty() && !text.insert(p.pos, kiv_bench::u32_to_utf8(p.text))) std::abort();
    doc.commit();
  }
  auto blob = doc.export_blob(quib::ExportMode::updates(VersionVector()));
  if (!blob) std::abort();
  return std::move(*blob);
}

void BM_ImportUpdatesOfAnotherDocument(benchmark::State& st) {
  const std::vector<std::uint8_t> blob = updates_of_the_trace();
  const std::string want = kiv_bench::u32_to_utf8(kiv_bench::replay_plain(trace()));
  for (auto _ : st) {
    st.PauseTiming();
    auto d = std::make_unique<quib::QuibDoc>(quib::QuibDoc::new_doc());
    st.ResumeTiming();
    if (!d->import(blob)) std::abort();
    st.PauseTiming();
    if (d->get_text("t").to_string() != want) {
      std::fprintf(stderr, "imported text differs from the trace's end content\n");
      std::exit(1);
    }
    d.reset();
    st.ResumeTiming();
  }
  st.counters["blob_bytes"] = static_cast<double>(blob.size());
}
BENCHMARK(BM_ImportUpdatesOfAnotherDocument)->Unit(benchmark::kMillisecond);

}  // namespace


