// Registering containers in the shared arena and walking their parents.
#include <vector>

#include <benchmark/benchmark.h>

#include "engine/shared_arena/shared_arena.h"

namespace {

using quib::ContainerID;
using quib::ContainerType;

// New Normal containers under one root, each with its parent recorded (what
// the op log does for the child containers of an imported change).
void BM_RegisterWithParent(benchmark::State& state) {
  const auto n = static_cast<quib::Counter>(state.range(0));
  for (auto _ : state) {
    quib::SharedArena arena;
    quib::ContainerIdx root = arena.register_container(ContainerID::new_root("tasks", ContainerType::Map));
    for (quib::Counter i = 0; i < n; ++i) {
      quib::ContainerIdx child = arena.register_container(ContainerID::new_normal(quib::ID(1, i), ContainerType::Map));
      arena.set_parent(child, root);
    }
    benchmark::DoNotOptimize(arena.container_count());
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_RegisterWithParent)->Arg(1000)->Arg(10000)->Arg(100000);

// Looking up an id that is already registered.
void BM_RegisterExisting(benchmark::State& state) {
  quib::SharedArena arena;
  for (quib::Counter i = 0; i < 10000; ++i) {
    arena.register_container(ContainerID::new_normal(quib::ID(1, i), ContainerType::Map));
  }
  ContainerID id = ContainerID::new_normal(quib::ID(1, 5000), ContainerType::Map);
  for (auto _ : state) benchmark::DoNotOptimize(arena.register_container(id));
}
BENCHMARK(BM_RegisterExisting);

// Depth of the leaf of a chain whose depths are not known yet: resolved
// through a parent resolver on the first request, cached after it.
void BM_DepthThroughResolver(benchmark::State& state) {
  const auto n = static_cast<quib::Counter>(state.range(0));
  for (auto _ : state) {
    quib::SharedArena arena;
    arena.set_parent_resolver([](const ContainerID& id) -> std::optional<ContainerID> {
      const auto* normal = id.as_normal();
      if (normal->counter == 0) return ContainerID::new_root("tasks", ContainerType::Map);
      return ContainerID::new_normal(quib::ID(normal->peer, normal->counter - 1), ContainerType::Map);
    });
    quib::ContainerIdx leaf = arena.register_container(ContainerID::new_normal(quib::ID(1, n - 1), ContainerType::Map));
    benchmark::DoNotOptimize(arena.get_depth(leaf));
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_DepthThroughResolver)->Arg(100)->Arg(10000);

}  // namespace
