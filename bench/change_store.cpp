// Change blocks and the change store: the costs a task edit, an opened
// project and a sync pay.
//
//   BM_EncodeTaskChange / BM_DecodeTaskChange  one new-task change (a child
//       map and about 20 map sets) as one block
//   BM_DecodeOneBlockUpdates                  10k update blocks of one change
//   BM_EncodeAll / BM_DecodeAll               a 100k-change store as an image
// Each reports the process's peak resident memory (peak_rss_mb) so far.
#include <sys/resource.h>

#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "engine/shared_arena/shared_arena.h"
#include "engine/oplog/change_store.h"
#include "engine/oplog/change_store/block_encode.h"

namespace quib {
namespace {

// Times the encoding and decoding of single change blocks and of whole change stores. task_change
// builds the change that the block benchmarks use, and BigStore builds the history behind the
// image benchmarks. The ops carry container indexes handed out by a SharedArena, so a change is
// encoded with the arena it was built in, while decoding fills a separate one. The memory figure
// is the process's high-water mark, which does not fall between benchmarks, so each figure
// includes whatever earlier ones reached; Linux gives it in KiB, hence the division.
double peak_rss_mb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

// A new task: a child map under "tasks" and ~20 fields set in it.
Change task_change(const SharedArena& arena, PeerID peer, Counter counter, Lamport lamport, Frontiers deps) {
  ContainerIdx tasks = arena.register_container(ContainerID::new_root("tasks", ContainerType::Map));
  // The child's id is built from the id of the op that creates it, so the peer and counter here
  // have to match those of the first push_op below.
  ContainerID child_id = ContainerID::new_normal(ID(peer, counter), ContainerType::Map);
  ContainerIdx child = arena.register_container(child_id);
  Change c;
  c.id = ID(peer, counter);
  c.lamport = lamport;
  c.timestamp = 1765800000 + counter;
  c.deps = std::move(deps);
  c.push_op(Op(OpContent(MapSet{InternalString(fmt::format("01JF{:022}", counter)), QuibValue::from_container(child_id)}),
               counter, tasks));
  static const char* fields[] = {"title",  "description", "type",       "priority", "status",
                                 "effort", "parent",      "created_at", "updated_at", "deleted_at"};
  // The creating op takes `counter` itself, so the fields use counter + 1 to counter + 20 and the
  // whole change spans 21 counters.
  Counter k = counter + 1;
  for (int round = 0; round < 2; ++round) {
    for (const char* f : fields) {
      // Round 0 uses the plain names and round 1 adds a suffix (title, then title_1), so the 20
      // sets go to 20 different keys.
      std::string key = round == 0 ? f : fmt::format("{}_{}", f, round);
      c.push_op(Op(OpContent(MapSet{InternalString(key), QuibValue::from_string("2026-12-15T07:30:00Z value")}), k++,
                   child));
    }
  }
  return c;
}

void BM_EncodeTaskChange(benchmark::State& state) {
  SharedArena arena;
  std::vector<Change> cs{task_change(arena, 1, 0, 0, {})};
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto b = encode_block(cs, arena).value();
    bytes = b.size();
    benchmark::DoNotOptimize(b);
  }
  state.counters["block_bytes"] = static_cast<double>(bytes);
  state.counters["peak_rss_mb"] = peak_rss_mb();
}
BENCHMARK(BM_EncodeTaskChange);

void BM_DecodeTaskChange(benchmark::State& state) {
  SharedArena arena;
  std::vector<Change> cs{task_change(arena, 1, 0, 0, {})};
  auto bytes = encode_block(cs, arena).value();
  // Kept across iterations, so only the first decode starts with an empty arena.
  SharedArena target;
  for (auto _ : state) {
    auto r = decode_block(bytes, target, nullptr);
    benchmark::DoNotOptimize(r);
  }
  state.counters["peak_rss_mb"] = peak_rss_mb();
}
BENCHMARK(BM_DecodeTaskChange);

void BM_DecodeOneBlockUpdates(benchmark::State& state) {
  SharedArena arena;
  std::vector<std::vector<std::uint8_t>> blocks;
  Counter counter = 0;
  for (int i = 0; i < 10000; ++i) {
    // Each change depends on the last op of the one before it: change 1 starts at counter 21 and
    // depends on counter 20, change 2 starts at 42 and depends on 41. With a single peer in one
    // chain, the counter can also serve as the Lamport time.
    Frontiers deps = i == 0 ? Frontiers() : Frontiers(ID(1, counter - 1));
    std::vector<Change> cs{task_change(arena, 1, counter, static_cast<Lamport>(counter), deps)};
    counter = cs[0].ctr_end();
    blocks.push_back(encode_block(cs, arena).value());
  }
  for (auto _ : state) {
    // A new arena for each pass keeps the passes alike; within a pass all the blocks decode into
    // the same one.
    SharedArena target;
    std::size_t n = 0;
    for (const auto& b : blocks) n += decode_block_changes_since(b, target, {})->size();
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations() * 10000);
  state.counters["peak_rss_mb"] = peak_rss_mb();
}
BENCHMARK(BM_DecodeOneBlockUpdates)->Unit(benchmark::kMillisecond);

// 100k changes of three peers, each a few map sets.
struct BigStore {
  // Declared before the store because members are initialised in this order and the store is
  // constructed from the arena.
  SharedArena arena;
  ChangeStore store{arena, make_merge_interval()};
  VersionVector vv;
  Frontiers frontiers;

  BigStore() {
    ContainerIdx tasks = arena.register_container(ContainerID::new_root("tasks", ContainerType::Map));
    Counter next[3] = {0, 0, 0};
    Lamport lamport = 0;
    std::optional<ID> last;
    for (int i = 0; i < 100000; ++i) {
      PeerID peer = static_cast<PeerID>(i % 3) + 1;
      Counter& c = next[i % 3];
      Change ch;
      ch.id = ID(peer, c);
      ch.lamport = lamport;
      ch.timestamp = 1765800000 + i;
      std::vector<ID> deps;
      // A change depends on its own peer's previous op and on the newest change of another peer.
      // The first has no dependency, the second (peer 2) has only 1@2, and the fourth (peer 1,
      // counter 3) has 1@2 and 3@2. The history is therefore one chain with a single head.
      if (c > 0) deps.emplace_back(peer, c - 1);
      if (last && last->peer != peer) deps.push_back(*last);
      ch.deps = Frontiers::from_ids(deps);
      for (int k = 0; k < 3; ++k)
        ch.push_op(Op(OpContent(MapSet{InternalString(fmt::format("k{}", k)), QuibValue::from_i64(i)}), c + k, tasks));
      last = ID(peer, c + 2);
      c += 3;
      lamport += 3;
      (void)store.insert_change(std::move(ch), true, false);
    }
    // The version vector takes the counter after a peer's last op, the frontier the last op
    // itself: peer 1's final change starts at 99999, giving 100002 here and 1@100001 below.
    for (int p = 0; p < 3; ++p) vv.insert(static_cast<PeerID>(p) + 1, next[p]);
    frontiers = Frontiers(*last);
  }
};

void BM_EncodeAll(benchmark::State& state) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Rebuilt for each iteration with the clock stopped, so nothing an earlier encode_all may have
    // left in a store affects the next.
    BigStore s;
    state.ResumeTiming();
    auto image = s.store.encode_all(s.vv, s.frontiers);
    bytes = image->size();
    benchmark::DoNotOptimize(image);
  }
  state.counters["image_bytes"] = static_cast<double>(bytes);
  state.counters["peak_rss_mb"] = peak_rss_mb();
}
// The fixed count bounds the untimed work too, since each iteration builds a whole store first.
BENCHMARK(BM_EncodeAll)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_DecodeAll(benchmark::State& state) {
  // This store stays alive through the loop, so the peak includes it as well as the decoded copy.
  BigStore s;
  SharedBytes image = *s.store.encode_all(s.vv, s.frontiers);
  for (auto _ : state) {
    SharedArena arena;
    ChangeStore store(arena, make_merge_interval());
    auto r = store.decode_all(image);
    benchmark::DoNotOptimize(r);
  }
  state.counters["peak_rss_mb"] = peak_rss_mb();
}
BENCHMARK(BM_DecodeAll)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quib
