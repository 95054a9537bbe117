// The document state and the map diff calculation: applying map-set
// changes one by one, a diff across a long history, and the deep value of a
// document with many child maps.
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "engine/diff_calc/diff_calc.h"
#include "engine/oplog/change_store_source.h"
#include "engine/state/app_state.h"

namespace {

using namespace quib;

// An op log, its history cache and a state over one arena, so the container index in `root` means
// the same to each. Members initialise in declaration order: `source` needs `arena`, `history`
// reads the change store of `source`, and `root` registers in `arena`.
struct Doc {
  SharedArena arena;
  std::shared_ptr<ChangeStoreSource> source = std::make_shared<ChangeStoreSource>(ChangeStore(arena, make_merge_interval()));
  OpLog oplog{source};
  std::shared_ptr<ContainerHistoryCache> history = std::make_shared<ContainerHistoryCache>(source->change_store());
  AppState state{arena, StateConfig{}, nullptr};
  ContainerIdx root = arena.register_container(ContainerID::new_root("m", ContainerType::Map));
  Doc() { oplog.set_history_cache(history); }

  void add(std::int64_t n) {
    Change c;
    c.id = oplog.next_id(1);
    // Depending on the current frontiers puts each change after the previous one, so the history
    // stays linear.
    c.deps = oplog.frontiers();
    // Keys wrap at 1000: n = 1003 overwrites the `key3` that n = 3 wrote, so 10000 calls leave
    // 1000 keys, each written ten times.
    c.ops.push_back(Op(MapSet{InternalString(fmt::format("key{}", n % 1000)), QuibValue::from_i64(n)}, c.id.counter, root));
    (void)oplog.push_pending_changes({std::move(c)});
  }
  // `from_vv` and `from` must name the same version, the one `state` is at; the diff runs from
  // there to the op log's newest.
  void catch_up(const VersionVector& from_vv, const Frontiers& from) {
    DiffCalculator calc(DiffCalculator::RetainMode::Once);
    auto r = calc.calc_diff(oplog, *history, arena, from_vv, from, oplog.vv(), oplog.frontiers());
    (void)state.apply_diff(RecordedDiffBatch{oplog.frontiers(), std::move(r->diffs), InternalString(), TriggerKind::Import},
                           r->mode);
  }
};

void BM_ApplyMapSetsOneByOne(benchmark::State& st) {
  for (auto _ : st) {
    Doc d;
    for (int i = 0; i < 10000; ++i) {
      // Copied before `add`, which moves the op log on; taken afterwards, the diff would span
      // nothing.
      VersionVector before = d.oplog.vv();
      Frontiers f = d.oplog.frontiers();
      d.add(i);
      d.catch_up(before, f);
    }
    benchmark::DoNotOptimize(d.state.frontiers());
  }
}
BENCHMARK(BM_ApplyMapSetsOneByOne)->Unit(benchmark::kMillisecond);

void BM_DiffAcross10kChanges(benchmark::State& st) {
  Doc d;
  for (int i = 0; i < 10000; ++i) d.add(i);
  for (auto _ : st) {
    DiffCalculator calc(DiffCalculator::RetainMode::Always);  // full comparison path
    // Starting from the empty version puts all 10000 changes in the range.
    auto r = calc.calc_diff(d.oplog, *d.history, d.arena, VersionVector(), Frontiers(), d.oplog.vv(), d.oplog.frontiers());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_DiffAcross10kChanges)->Unit(benchmark::kMillisecond);

void BM_DeepValue10kChildMaps(benchmark::State& st) {
  Doc d;
  for (int i = 0; i < 10000; ++i) {
    // The child's id repeats the counter of the op that creates it: i = 7 stores child (1, 7)
    // under `c7`, then sets its `x` to 7. The op log is bypassed.
    ContainerID child = ContainerID::new_normal(ID(1, i), ContainerType::Map);
    (void)d.state.apply_local_op(Op(MapSet{InternalString(fmt::format("c{}", i)), QuibValue::from_container(child)}, i, d.root), 1, i);
    ContainerIdx c = d.arena.register_container(child);
    (void)d.state.apply_local_op(Op(MapSet{InternalString("x"), QuibValue::from_i64(i)}, i, c), 1, i);
  }
  for (auto _ : st) {
    auto v = d.state.get_deep_value();
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_DeepValue10kChildMaps)->Unit(benchmark::kMillisecond);

}  // namespace
