// Three peers edit one tree concurrently (creates, moves, deletes, moves
// back out of the deleted area, concurrent moves that would close cycles).
// Their changes, delivered in every peer order and in random orders with
// gaps, give byte-identical tree snapshots equal to the causal-order build,
// whose nodes hang where a plain replay of every op in (Lamport, peer) order
// puts them. The diff between any two versions seen on the way, applied to
// the first, gives the second, with a retained calculator and fresh ones.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "tests/engine/diff_calc/tree_fixture.h"

namespace quib {
namespace {

using namespace tree_test;
using Bytes = std::vector<std::uint8_t>;

struct Version {
  Frontiers frontiers;
  VersionVector vv;
  Bytes snapshot;
};

struct History {
  std::vector<Change> changes;  // in causal order
  std::map<PeerID, std::vector<std::size_t>> by_peer;
  std::vector<Version> versions;
};

// Edits that each peer's own state allows at the time; the concurrency of
// the three makes the rest (cycles, moves of nodes deleted elsewhere).
History generate(std::uint32_t seed, int steps) {
  std::mt19937 rng(seed);
  History h;
  std::map<PeerID, std::unique_ptr<TreeDoc>> peers;
  for (PeerID p : {1, 2, 3}) peers[p] = std::make_unique<TreeDoc>();
  for (int step = 0; step < steps; ++step) {
    PeerID p = 1 + rng() % 3;
    TreeDoc& doc = *peers[p];
    if (rng() % 4 == 0) {
      PeerID q = 1 + (p + rng() % 2) % 3;
      std::vector<Change> theirs;
      for (std::size_t i : h.by_peer[q]) theirs.push_back(h.changes[i]);
      doc.add(std::move(theirs));
    } else {
      std::vector<TreeID> all, alive;
      if (const TreeState* t = doc.tree_state()) {
        for (const auto& [id, row] : t->nodes()) {
          all.push_back(id);
          if (!*t->is_node_deleted(id)) alive.push_back(id);
        }
      }
      std::sort(all.begin(), all.end());
      std::sort(alive.begin(), alive.end());
      auto some_parent = [&](const TreeID& moving) -> std::optional<TreeID> {
        if (alive.empty() || rng() % 3 == 0) return std::nullopt;
        TreeID parent = alive[rng() % alive.size()];
        const TreeState* t = doc.tree_state();
        if (parent == moving || t->is_ancestor_of(moving, TreeParent(parent))) return std::nullopt;
        return parent;
      };
      std::vector<Edit> edits;
      int n = 1 + static_cast<int>(rng() % 2);
      for (int k = 0; k < n; ++k) {
        std::uint8_t at = static_cast<std::uint8_t>(1 + rng() % 250);
        int kind = all.empty() ? 0 : static_cast<int>(rng() % 6);
        if (kind <= 1) {
          edits.push_back(create_under(some_parent(TreeID(kPeerIdMax, 0)), at));
        } else if (kind <= 3) {
          TreeID target = all[rng() % all.size()];
          edits.push_back(move_under(target, some_parent(target), at));
        } else if (!alive.empty()) {
          edits.push_back(delete_node(alive[rng() % alive.size()]));
        }
      }
      if (edits.empty()) continue;
      Change c = tree_change(p, doc.oplog.vv().end_of(p), doc.oplog.frontiers(), edits, doc.tree);
      h.by_peer[p].push_back(h.changes.size());
      h.changes.push_back(c);
      doc.add({std::move(c)});
    }
    h.versions.push_back(Version{doc.oplog.frontiers(), doc.oplog.vv(), doc.snapshot()});
  }
  return h;
}

TreeDoc& build_in_causal_order(TreeDoc& d, const History& h) {
  for (const Change& c : h.changes) d.add({c});
  return d;
}

// Each node's place by a plain replay of every op in (Lamport, peer)
// order, refusing an op whose target is its parent or one of its ancestors.
void expect_replayed_places(TreeDoc& d, const History& h) {
  struct Stamped {
    Lamport lamport;
    PeerID peer;
    Counter counter;
    const TreeOp* op;
  };
  std::vector<Stamped> ops;
  for (const Change& c : h.changes) {
    for (const Op& op : c.ops) {
      std::optional<Lamport> l = d.oplog.get_lamport_at(ID(c.id.peer, op.counter));
      ASSERT_TRUE(l.has_value());
      ops.push_back(Stamped{*l, c.id.peer, op.counter, op.content.as_tree()});
    }
  }
  std::sort(ops.begin(), ops.end(), [](const Stamped& a, const Stamped& b) {
    return a.lamport != b.lamport ? a.lamport < b.lamport : a.peer < b.peer;
  });
  std::map<TreeID, std::pair<TreeParentRef, IdFull>> place;
  for (const Stamped& s : ops) {
    TreeID target = s.op->target();
    TreeParentRef parent = tree_op_parent_ref(*s.op);
    bool cycle = false;
    for (TreeParentRef at = parent; const TreeID* n = at.node();) {
      if (*n == target) cycle = true;
      auto it = place.find(*n);
      if (cycle || it == place.end()) break;
      at = it->second.first;
    }
    if (!cycle) place[target] = {parent, IdFull(s.peer, s.lamport, s.counter)};
  }
  const TreeState* t = d.tree_state();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->nodes().size(), place.size());
  for (const auto& [id, want] : place) {
    auto row = t->nodes().find(id);
    ASSERT_NE(row, t->nodes().end());
    EXPECT_EQ(row->second.parent, want.first);
    EXPECT_EQ(row->second.last_move_op, want.second);
  }
}

TEST(TreeConvergence, EveryDeliveryOrderGivesTheSameTree) {
  for (std::uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    History h = generate(seed, 80);
    TreeDoc reference;
    build_in_causal_order(reference, h);
    expect_replayed_places(reference, h);
    const Bytes want = reference.snapshot();
    ASSERT_FALSE(want.empty());

    std::vector<PeerID> order = {1, 2, 3};
    do {
      TreeDoc d;
      for (PeerID p : order) {
        for (std::size_t i : h.by_peer[p]) d.add({h.changes[i]});
      }
      EXPECT_EQ(d.snapshot(), want) << "peers " << order[0] << order[1] << order[2];
    } while (std::next_permutation(order.begin(), order.end()));

    std::mt19937 rng(seed);
    for (int round = 0; round < 200; ++round) {
      std::vector<Change> shuffled = h.changes;
      std::shuffle(shuffled.begin(), shuffled.end(), rng);
      TreeDoc d;
      for (std::size_t i = 0; i < shuffled.size();) {
        std::size_t n = std::min<std::size_t>(1 + rng() % 3, shuffled.size() - i);
        d.add({shuffled.begin() + static_cast<std::ptrdiff_t>(i), shuffled.begin() + static_cast<std::ptrdiff_t>(i + n)});
        i += n;
      }
      ASSERT_EQ(d.snapshot(), want) << "random order " << round;
    }
  }
}

TEST(TreeConvergence, DiffBetweenAnyTwoVersionsMovesTheStateBetweenThem) {
  History h = generate(4, 80);
  TreeDoc full;
  build_in_causal_order(full, h);
  std::mt19937 rng(4);

  // One state walked from version to version by a retained calculator,
  // forwards, backwards and sideways.
  DiffCalculator retained(DiffCalculator::RetainMode::Always);
  AppState walked(full.arena, StateConfig{}, nullptr);
  VersionVector at_vv;
  Frontiers at;
  for (int step = 0; step < 60; ++step) {
    const Version& next = h.versions[rng() % h.versions.size()];
    full.move_state(walked, retained, at_vv, at, next.vv, next.frontiers, TriggerKind::Checkout);
    ASSERT_EQ(full.snapshot(walked), next.snapshot) << "retained, step " << step;
    at_vv = next.vv;
    at = next.frontiers;
  }

  // Fresh calculators: the state of u built from nothing, then moved to v.
  for (int pair = 0; pair < 40; ++pair) {
    const Version& u = h.versions[rng() % h.versions.size()];
    const Version& v = h.versions[rng() % h.versions.size()];
    AppState s(full.arena, StateConfig{}, nullptr);
    DiffCalculator to_u(DiffCalculator::RetainMode::Once);
    full.move_state(s, to_u, VersionVector(), Frontiers(), u.vv, u.frontiers, TriggerKind::Checkout);
    ASSERT_EQ(full.snapshot(s), u.snapshot) << "pair " << pair;
    DiffCalculator to_v(DiffCalculator::RetainMode::Once);
    full.move_state(s, to_v, u.vv, u.frontiers, v.vv, v.frontiers, TriggerKind::Checkout);
    ASSERT_EQ(full.snapshot(s), v.snapshot) << "pair " << pair;
  }
}

}  // namespace
}  // namespace quib
