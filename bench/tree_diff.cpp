// Tree diffs: a tree of 10k nodes, then 10k moves made concurrently by two
// peers (5k each, 100 per change, each valid where it was made), merged: the
// import of one peer's moves into a document that holds the other's, where
// the two runs of moves interleave in replay order. Also the whole history
// imported into a fresh document at once.
#include <memory>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "engine/blob/fast_updates.h"
#include "engine/oplog/change_store_source.h"
#include "engine/doc/quib.h"
#include "engine/state/app_state.h"

namespace {

using namespace quib;
using Bytes = std::vector<std::uint8_t>;

constexpr int kNodes = 10000;
constexpr int kMovesPerPeer = 5000;
constexpr int kMovesPerChange = 100;

// An op log that holds the changes, to export them from.
struct Source {
  SharedArena arena;
  std::shared_ptr<ChangeStoreSource> store = std::make_shared<ChangeStoreSource>(ChangeStore(arena, make_merge_interval()));
  OpLog oplog{store};
  ContainerIdx tree = arena.register_container(ContainerID::new_root("tree", ContainerType::Tree));

  void add(Change c) {
    if (!oplog.push_pending_changes({std::move(c)})) std::abort();
  }
  Bytes updates_since(const VersionVector& from) { return *encode_updates(oplog, from); }
};

FractionalIndex random_position(std::mt19937& rng) {
  return FractionalIndex::from_vec({static_cast<std::uint8_t>(1 + rng() % 254), static_cast<std::uint8_t>(rng())});
}

struct Blobs {
  Bytes base, left, right;
};

// Peer 1 builds the tree; peers 2 and 3 each move its nodes about on their
// own copy, never closing a cycle there.
const Blobs& blobs() {
  static const Blobs made = [] {
    Source s;
    std::mt19937 rng(1);
    TreeState base(s.tree, 1);
    Change build;
    build.id = ID(1, 0);
    for (Counter i = 0; i < kNodes; ++i) {
      std::optional<TreeID> parent;
      if (i > 0 && rng() % 4 != 0) parent = TreeID(1, static_cast<Counter>(rng() % i));
      FractionalIndex p = random_position(rng);
      build.ops.push_back(Op(TreeOp(TreeOp::Create{TreeID(1, i), parent, p}), i, s.tree));
      (void)base.mov(TreeID(1, i), TreeParent::from_tree_id(parent), IdFull(1, static_cast<Lamport>(i), i), p, false);
    }
    s.add(std::move(build));
    Blobs out;
    out.base = s.updates_since(VersionVector());
    const VersionVector after_base = s.oplog.vv();
    const Frontiers base_heads = s.oplog.frontiers();

    for (PeerID peer : {PeerID{2}, PeerID{3}}) {
      TreeState copy(s.tree, peer);
      for (const TreeNodeRecord& r : base.descendants_bfs(TreeParent::Root{}))
        (void)copy.mov(r.id, r.parent, r.last_move_op, r.position, false);
      Frontiers deps = base_heads;
      Counter counter = 0;
      for (int c = 0; c < kMovesPerPeer / kMovesPerChange; ++c) {
        Change change;
        change.id = ID(peer, counter);
        change.deps = deps;
        while (change.ops.size() < static_cast<std::size_t>(kMovesPerChange)) {
          TreeID target(1, static_cast<Counter>(rng() % kNodes));
          std::optional<TreeID> parent;
          if (rng() % 8 != 0) parent = TreeID(1, static_cast<Counter>(rng() % kNodes));
          FractionalIndex p = random_position(rng);
          if (!copy.mov(target, TreeParent::from_tree_id(parent), IdFull(peer, 0, counter), p, true)) continue;
          change.ops.push_back(Op(TreeOp(TreeOp::Move{target, parent, p}), counter++, s.tree));
        }
        deps = Frontiers(ID(peer, counter - 1));
        s.add(std::move(change));
      }
      VersionVector others = after_base;
      for (auto [p, end] : s.oplog.vv())
        if (p != peer) others.set_max(p, end);
      (peer == 2 ? out.left : out.right) = s.updates_since(others);
    }
    return out;
  }();
  return made;
}

QuibDoc doc_with(std::initializer_list<const Bytes*> parts) {
  QuibDoc doc = QuibDoc::new_doc();
  for (const Bytes* b : parts)
    if (!doc.import(*b)) std::abort();
  return doc;
}

// The merge: the right peer's 5k moves into a document with the base and
// the left peer's 5k.
void BM_TreeMergeConcurrentMoves(benchmark::State& st) {
  const Blobs& b = blobs();
  for (auto _ : st) {
    st.PauseTiming();
    QuibDoc doc = doc_with({&b.base, &b.left});
    st.ResumeTiming();
    auto r = doc.import(b.right);
    if (!r) std::abort();
    benchmark::DoNotOptimize(r);
  }
  st.SetItemsProcessed(st.iterations() * kMovesPerPeer);
}
BENCHMARK(BM_TreeMergeConcurrentMoves)->Unit(benchmark::kMillisecond);

// The tree and both peers' moves into a fresh document at once.
void BM_TreeImportWholeHistory(benchmark::State& st) {
  const Blobs& b = blobs();
  for (auto _ : st) {
    QuibDoc doc = doc_with({});
    std::vector<std::span<const std::uint8_t>> all{b.base, b.left, b.right};
    auto r = doc.import_batch(all);
    if (!r) std::abort();
    benchmark::DoNotOptimize(r);
  }
  st.SetItemsProcessed(st.iterations() * (kNodes + 2 * kMovesPerPeer));
}
BENCHMARK(BM_TreeImportWholeHistory)->Unit(benchmark::kMillisecond);

}  // namespace
