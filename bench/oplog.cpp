// The op log: inserting changes, version queries over a long history and the
// common-ancestor search between two forks.
#include <memory>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "engine/shared_arena/shared_arena.h"
#include "engine/common/container_id.h"
#include "engine/oplog/change_store.h"
#include "engine/oplog/change_store_source.h"
#include "engine/oplog/oplog.h"
#include "engine/oplog/quib_dag.h"

namespace {

using namespace quib;

Change change_of(PeerID peer, Counter counter, Lamport lamport, Frontiers deps, Op op, std::int64_t timestamp) {
  Change c;
  c.id = ID(peer, counter);
  c.lamport = lamport;
  c.deps = std::move(deps);
  c.timestamp = timestamp;
  c.ops.push_back(std::move(op));
  return c;
}

// 100k one-op map changes from three peers, each on top of everything seen,
// into an op log over a change store.
void BM_InsertChanges(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    SharedArena arena;
    ContainerIdx map = arena.register_container(ContainerID::new_root("tasks", ContainerType::Map));
    OpLog oplog(std::make_shared<ChangeStoreSource>(ChangeStore(arena, make_merge_interval())));
    for (int i = 0; i < n; ++i) {
      PeerID peer = 1 + static_cast<PeerID>(i % 3);
      Counter counter = oplog.vv().end_of(peer);
      Frontiers deps = oplog.frontiers();
      Op op(OpContent(MapSet{InternalString("status"), QuibValue::from_i64(i)}), counter, map);
      auto r = oplog.insert_new_change(
          change_of(peer, counter, oplog.dag().next_lamport_for_deps(deps), deps, std::move(op), i), false);
      if (!r) state.SkipWithError("insert failed");
    }
    benchmark::DoNotOptimize(oplog.vv().size());
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_InsertChanges)->Arg(100000)->Unit(benchmark::kMillisecond);

// A graph of `n` one-op nodes, `peers` peers taking turns, each change on top
// of the previous one; no store behind it.
std::unique_ptr<QuibDag> interleaved_history(int n, int peers) {
  auto dag = std::make_unique<QuibDag>(nullptr);
  ContainerIdx map = ContainerIdx::pack(ContainerType::Map, 0);
  for (int i = 0; i < n; ++i) {
    PeerID peer = 1 + static_cast<PeerID>(i % peers);
    Counter counter = dag->vv().end_of(peer);
    Frontiers deps = dag->frontiers();
    Op op(OpContent(MapSet{InternalString("k"), std::nullopt}), counter, map);
    dag->handle_new_change(change_of(peer, counter, dag->next_lamport_for_deps(deps), deps, std::move(op), 0), false);
  }
  return dag;
}

// frontiers_to_vv of random ops of a 200k-node history: the first pass
// computes and caches node versions, later ones reuse them.
void BM_VersionVectorQueries(benchmark::State& state) {
  const int n = 200000;
  auto dag = interleaved_history(n, 4);
  std::mt19937 rng(1);
  for (auto _ : state) {
    PeerID peer = 1 + rng() % 4;
    ID id(peer, static_cast<Counter>(rng() % (n / 4)));
    benchmark::DoNotOptimize(dag->frontiers_to_vv(Frontiers(id)));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VersionVectorQueries);

// The first version query on a fresh 200k-node history (no cached versions).
void BM_VersionVectorColdQuery(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto dag = interleaved_history(200000, 4);
    state.ResumeTiming();
    benchmark::DoNotOptimize(dag->frontiers_to_vv(dag->frontiers()));
    state.PauseTiming();
    dag.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_VersionVectorColdQuery)->Unit(benchmark::kMillisecond)->Iterations(3);

// Two forks of 10k changes each from a common base, each fork written by two
// peers taking turns (so 10k nodes per fork).
std::unique_ptr<QuibDag> forked_history(Frontiers& a, Frontiers& b) {
  auto dag = interleaved_history(100, 2);
  Frontiers base = dag->frontiers();
  ContainerIdx map = ContainerIdx::pack(ContainerType::Map, 0);
  auto grow = [&](PeerID p0, Frontiers tip) {
    for (int i = 0; i < 10000; ++i) {
      PeerID peer = p0 + static_cast<PeerID>(i % 2);
      Counter counter = dag->vv().end_of(peer);
      Op op(OpContent(MapSet{InternalString("k"), std::nullopt}), counter, map);
      Change c = change_of(peer, counter, dag->next_lamport_for_deps(tip), tip, std::move(op), 0);
      ID last = c.id_last();
      dag->handle_new_change(c, false);
      tip = Frontiers(last);
    }
    return tip;
  };
  a = grow(10, base);
  b = grow(20, base);
  return dag;
}

void BM_CommonAncestorOfForks(benchmark::State& state) {
  const bool cold = state.range(0) == 1;
  Frontiers a, b;
  auto dag = forked_history(a, b);
  for (auto _ : state) {
    if (cold) {
      state.PauseTiming();
      dag = forked_history(a, b);
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(dag->find_common_ancestor(a, b));
  }
}
BENCHMARK(BM_CommonAncestorOfForks)->Arg(0)->Arg(1)->ArgName("cold")->Unit(benchmark::kMicrosecond);

}  // namespace
