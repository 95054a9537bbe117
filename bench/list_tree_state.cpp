// The list and tree states: random inserts into a large list, the list's
// snapshot body encoded and decoded, a large tree's body encoded and
// decoded, and random moves in that tree.
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "engine/state/list_state.h"
#include "engine/state/list_value_decode.h"
#include "engine/state/tree_state.h"

namespace {

using namespace quib;

// Decoding passes the same index the state was built with.
const ContainerIdx kList = ContainerIdx::pack(ContainerType::List, 0);
const ContainerIdx kTree = ContainerIdx::pack(ContainerType::Tree, 0);

// Builds the same kind of list for a given n and seed. The modulus len + 1 allows every position
// from 0 to the end, and gives 0 for the empty list. Using i as the counter keeps the ids distinct
// although there are just four peers.
ListState random_list(std::size_t n, std::uint32_t seed) {
  ListState s(kList);
  std::mt19937 rng(seed);
  for (std::size_t i = 0; i < n; ++i) {
    s.insert(rng() % (s.len() + 1), QuibValue::from_i64(static_cast<std::int64_t>(i)),
             IdFull(rng() % 4, static_cast<Lamport>(i), static_cast<Counter>(i)));
  }
  return s;
}

// 100k inserts at random positions into a list that grows to 100k.
void BM_ListRandomInserts(benchmark::State& st) {
  for (auto _ : st) {
    ListState s = random_list(100000, 1);
    benchmark::DoNotOptimize(s.len());
  }
  st.SetItemsProcessed(st.iterations() * 100000);
}
BENCHMARK(BM_ListRandomInserts)->Unit(benchmark::kMillisecond);

// Times a full round trip: the list is built once outside the loop, then each pass encodes it,
// splits the body with decode_list_value and hands both parts of that result to decode_snapshot.
void BM_ListEncodeDecode(benchmark::State& st) {
  ListState s = random_list(100000, 2);
  std::size_t bytes = 0;
  for (auto _ : st) {
    std::vector<std::uint8_t> out;
    s.encode_snapshot(out);
    auto value = decode_list_value(out);
    auto back = ListState::decode_snapshot(kList, value->first, value->second);
    benchmark::DoNotOptimize(back->len());
    bytes = out.size();
  }
  st.counters["body_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ListEncodeDecode)->Unit(benchmark::kMillisecond);

// 10k nodes, each created under a random earlier node or the root.
TreeState random_tree(std::size_t n, std::uint32_t seed) {
  TreeState t(kTree, 1);
  std::mt19937 rng(seed);
  for (std::size_t i = 0; i < n; ++i) {
    // Peers are 1 to 3, and the counter i makes each id unique.
    TreeID id(1 + rng() % 3, static_cast<Counter>(i));
    std::optional<TreeID> parent;
    // The first node has no possible parent and goes under the root, as does about one in four of
    // the rest.
    if (i > 0 && rng() % 4 != 0) {
      auto it = t.nodes().begin();
      // The parent comes from the first 64 nodes in iteration order at most, which bounds the walk
      // to 63 steps.
      std::advance(it, rng() % std::min<std::size_t>(t.node_count(), 64));
      parent = it->first;
    }
    PositionResult p = t.generate_position_at(id, TreeParent::from_tree_id(parent), 0, WhenOff::Plain);
    // std::get throws if no plain position came back.
    FractionalIndex key = std::get<PositionResult::Position>(p.v).key;
    (void)t.apply_local_op(TreeOp(TreeOp::Create{id, parent, key}), IdFull(id.peer, static_cast<Lamport>(i), id.counter));
  }
  return t;
}

void BM_TreeEncodeDecode(benchmark::State& st) {
  TreeState t = random_tree(10000, 3);
  std::size_t bytes = 0;
  for (auto _ : st) {
    std::vector<std::uint8_t> out;
    t.encode_snapshot(out);
    auto back = TreeState::decode_snapshot(out, kTree, 1);
    benchmark::DoNotOptimize(back->node_count());
    bytes = out.size();
  }
  st.counters["body_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_TreeEncodeDecode)->Unit(benchmark::kMillisecond);

// 10k random moves (cycles refused) in a 10k-node tree.
void BM_TreeRandomMoves(benchmark::State& st) {
  TreeState base = random_tree(10000, 4);
  // Ids are collected once; each decoded copy holds the same nodes, so they fit every iteration.
  std::vector<TreeID> ids;
  for (const auto& [id, node] : base.nodes()) ids.push_back(id);
  for (auto _ : st) {
    st.PauseTiming();
    // The copy is made by encoding and decoding with the timer stopped, so every iteration starts
    // from the unmoved tree.
    std::vector<std::uint8_t> bytes;
    base.encode_snapshot(bytes);
    TreeState t = *TreeState::decode_snapshot(bytes, kTree, 1);
    // Reseeded each time, to repeat the same moves.
    std::mt19937 rng(5);
    st.ResumeTiming();
    // Peer 9 created no nodes, so move ids cannot clash with creation ids, and lamports from 20000
    // up lie above the 0 to 9999 used in building.
    for (int i = 0; i < 10000; ++i) {
      TreeID target = ids[rng() % ids.size()];
      TreeID parent = ids[rng() % ids.size()];
      (void)t.apply_local_op(TreeOp(TreeOp::Move{target, parent, FractionalIndex()}),
                             IdFull(9, static_cast<Lamport>(20000 + i), i));
    }
    benchmark::DoNotOptimize(t.node_count());
  }
  // Counts attempted moves, refused ones included.
  st.SetItemsProcessed(st.iterations() * 10000);
}
BENCHMARK(BM_TreeRandomMoves)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
