/*
 * Builds the inputs and the expected answers for op log tests. A change is a single list insert,
 * so the caller sets its atom count directly; the fake store keeps changes in per-peer blocks as
 * handed in and answers lookups by scanning them. The random history creates changes in causal
 * order and records each op's Lamport time and ancestor set, to compare with what an op log
 * computes. Ops are numbered by creation, and that number is both the index into the op list and
 * the op's bit in a set.
 */
#pragma once
// Hand-built changes, an in-memory store and random causal histories for the
// op log's tests.

#include <algorithm>
#include <bitset>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <vector>

#include "engine/change/change.h"
#include "engine/common/container_idx.h"
#include "engine/oplog/dag_node.h"
#include "engine/oplog/oplog_store.h"
#include "engine/oplog/version_ops.h"
#include "engine/change/op.h"
#include "engine/version/version.h"

namespace quib::testing {

// A change of `len` atoms (one list insert) at (peer, counter).
inline Change make_change(PeerID peer, Counter counter, std::uint32_t len, Lamport lamport, Frontiers deps,
                          std::int64_t timestamp = 0) {
  Change c;
  c.id = ID(peer, counter);
  c.lamport = lamport;
  c.deps = std::move(deps);
  c.timestamp = timestamp;
  // One op covers the whole change, so it starts at the change's own counter, and the range 0..len
  // alone sets the atom count.
  c.ops.push_back(Op(OpContent(ListOpContent(ListOpContent::Insert{SliceRange{0, len}, 0})), counter,
                     ContainerIdx::pack(ContainerType::List, 0)));
  return c;
}

inline DagNodePtr make_node(PeerID peer, Counter cnt, std::size_t len, Lamport lamport, Frontiers deps,
                            bool has_successor = false) {
  auto n = std::make_shared<DagNode>();
  n->peer = peer;
  n->cnt = cnt;
  n->len = len;
  n->lamport = lamport;
  n->deps = std::move(deps);
  n->has_successor = has_successor;
  return n;
}

// Keeps changes per peer in blocks of at most `changes_per_block` changes and
// counts the node-list requests, so tests can see what the graph parses.
class FakeStore : public OpLogStore {
 public:
  explicit FakeStore(std::size_t changes_per_block = 4) : per_block_(changes_per_block) {}

  // Both flags are ignored. A new block starts when the peer has none, when the last one is full,
  // or when the counter leaves a gap: after 0..3 and 3..5, a change at 5 may join the block, one
  // at 7 may not. A block gets a change as soon as it is created, so front() and back() are valid
  // in the lookups.
  std::expected<void, QuibError> insert_change(Change change, bool, bool) override {
    auto& blocks = blocks_[change.id.peer];
    if (blocks.empty() || blocks.back().size() >= per_block_ ||
        blocks.back().back().ctr_end() != change.id.counter)
      blocks.emplace_back();
    blocks.back().push_back(std::move(change));
    return {};
  }

  std::expected<std::optional<StoredChange>, QuibError> change_at(ID id) override {
    const Change* c = find(id);
    if (!c) return std::optional<StoredChange>();
    return std::optional<StoredChange>(summary(*c));
  }

  // The last match in insertion order wins, so a peer's changes must be inserted with growing
  // Lamport times. The answer may end before `lamport`: with one change at 0..4, asking for 4
  // still returns it, and the caller has to check the range.
  std::expected<std::optional<StoredChange>, QuibError> change_by_lamport(PeerID peer, Lamport lamport) override {
    const Change* best = nullptr;
    for (auto& block : blocks_[peer])
      for (auto& c : block)
        if (c.lamport <= lamport) best = &c;
    if (!best) return std::optional<StoredChange>();
    return std::optional<StoredChange>(summary(*best));
  }

  std::expected<std::optional<DagNodeList>, QuibError> dag_nodes_of_block_at(ID id) override {
    // Counted before the outcome is known, so failed and fruitless requests count too. The counter
    // and `unreadable` act on this lookup, not on dag_nodes_of_last_block.
    ++block_requests[id.peer];
    if (unreadable.contains(id.peer)) return std::unexpected(QuibError(QuibError::DecodeError{"unreadable block"}));
    for (auto& block : blocks_[id.peer])
      if (block.front().id.counter <= id.counter && id.counter < block.back().ctr_end())
        return std::optional<DagNodeList>(nodes_of(block));
    return std::optional<DagNodeList>();
  }

  std::expected<std::optional<DagNodeList>, QuibError> dag_nodes_of_last_block(PeerID peer) override {
    auto& blocks = blocks_[peer];
    if (blocks.empty()) return std::optional<DagNodeList>();
    return std::optional<DagNodeList>(nodes_of(blocks.back()));
  }

  // Serves `image` as the decoded versions of any bytes.
  std::expected<StoreImageVersions, QuibError> decode_all(SharedBytes) override {
    if (!image) return std::unexpected(QuibError(QuibError::DecodeError{"no image"}));
    return *image;
  }

  std::size_t block_count(PeerID peer) { return blocks_[peer].size(); }
  // The pointers lead into the block vectors, so the next insert_change may invalidate them.
  std::vector<const Change*> all_changes() const {
    std::vector<const Change*> out;
    for (auto& [peer, blocks] : blocks_)
      for (auto& block : blocks)
        for (auto& c : block) out.push_back(&c);
    return out;
  }

  // While this is unset, decode_all fails, so a test has to fill it before loading an image.
  std::optional<StoreImageVersions> image;
  std::map<PeerID, int> block_requests;
  // Peers whose blocks give their node lists only as a read error.
  std::set<PeerID> unreadable;

 private:
  const Change* find(ID id) {
    for (auto& block : blocks_[id.peer])
      for (auto& c : block)
        if (c.id.counter <= id.counter && id.counter < c.ctr_end()) return &c;
    return nullptr;
  }
  // The fourth value is where the last op starts, not where the change ends: one insert of 2 atoms
  // at counter 0 gives 0.
  static StoredChange summary(const Change& c) {
    return StoredChange{c.id, c.lamport, static_cast<std::size_t>(c.atom_len()),
                        c.ops.empty() ? c.id.counter : c.ops.back().counter, c.timestamp};
  }
  static DagNodeList nodes_of(const std::vector<Change>& block) {
    DagNodeList list;
    for (auto& c : block)
      push_dag_node(list, make_node(c.id.peer, c.id.counter, static_cast<std::size_t>(c.atom_len()), c.lamport, c.deps));
    return list;
  }

  std::size_t per_block_;
  std::map<PeerID, std::vector<std::vector<Change>>> blocks_;
};

// A random causal history written by a few peers that now and then learn each
// other's ops, with every op's full set of ancestors for brute-force checks.
class RandomHistory {
 public:
  static constexpr std::size_t kMaxOps = 512;
  using OpSet = std::bitset<kMaxOps>;

  struct OpInfo {
    ID id;
    Lamport lamport;
    OpSet ancestors;  // strict
  };

  RandomHistory(std::uint32_t seed, int peers, int changes, double sync_rate = 0.3) : rng_(seed) {
    known_.resize(peers);
    for (int i = 0; i < changes; ++i) {
      int p = pick(peers);
      if (peers > 1 && chance(sync_rate)) {
        int q = pick(peers);
        // Taking over everything q knows, not single ops, keeps known_[p] down-closed. When q
        // equals p nothing changes.
        known_[p] |= known_[q];
      }
      std::uint32_t len = 1 + static_cast<std::uint32_t>(pick(3));
      // Stops before the change that would overflow the bitset, so a history can hold fewer
      // changes than asked for.
      if (ops_.size() + len > kMaxOps) break;
      PeerID peer = static_cast<PeerID>(p + 1);
      Frontiers deps = frontiers_of(known_[p]);
      Lamport lamport = 0;
      // One more than the highest Lamport time among the deps, or 0 without deps: deps at 4 and 7
      // give 8, and 3 atoms then take 8, 9 and 10.
      for (ID d : ids_of(deps)) lamport = std::max(lamport, static_cast<Lamport>(op(d).lamport + 1));
      Counter counter = next_[peer];
      Change c = make_change(peer, counter, len, lamport, deps, i);
      // `before` grows atom by atom, so the second atom has the first among its ancestors although
      // the change lists only outside deps. Storing it back into known_[p] makes the peer's next
      // change build on this one.
      OpSet before = known_[p];
      for (std::uint32_t k = 0; k < len; ++k) {
        std::size_t index = ops_.size();
        ops_.push_back({ID(peer, counter + static_cast<Counter>(k)), lamport + k, before});
        index_[ops_.back().id] = index;
        before.set(index);
      }
      known_[p] = before;
      next_[peer] = counter + static_cast<Counter>(len);
      changes_.push_back(std::move(c));
    }
  }

  const std::vector<Change>& changes() const { return changes_; }
  const std::vector<OpInfo>& ops() const { return ops_; }
  const OpInfo& op(ID id) const { return ops_.at(index_.at(id)); }
  std::size_t index(ID id) const { return index_.at(id); }

  // The down-closed set of ops a frontiers names.
  OpSet history(const Frontiers& f) const {
    OpSet s;
    for (ID id : ids_of(f)) {
      s |= op(id).ancestors;
      s.set(index(id));
    }
    return s;
  }
  // The ops of `s` that no other op of `s` has in its history.
  Frontiers frontiers_of(const OpSet& s) const {
    // With A 0, A 1 and a B 0 that depends on A 0, the set of all three drops A 0 and gives A 1
    // and B 0.
    OpSet dominated;
    for (std::size_t i = 0; i < ops_.size(); ++i)
      if (s.test(i)) dominated |= ops_[i].ancestors;
    std::vector<ID> ids;
    for (std::size_t i = 0; i < ops_.size(); ++i)
      if (s.test(i) && !dominated.test(i)) ids.push_back(ops_[i].id);
    return Frontiers::from_ids(ids);
  }
  VersionVector vv_of(const OpSet& s) const {
    // A version vector can only name prefixes, so `s` has to be down-closed: a set with just
    // counter 2 of a peer gives an end of 3, which covers 0 and 1 as well.
    VersionVector vv;
    for (std::size_t i = 0; i < ops_.size(); ++i)
      if (s.test(i)) vv.set_max(ops_[i].id.peer, ops_[i].id.counter + 1);
    return vv;
  }
  // A random version: the history of a random set of ops.
  OpSet random_version() {
    OpSet s;
    // Draws zero, one or two ops; zero gives the empty version. The check for an empty history
    // keeps pick from being called with 0, which would reverse its bounds.
    int n = pick(3);
    for (int i = 0; i < n && !ops_.empty(); ++i) {
      std::size_t k = static_cast<std::size_t>(pick(static_cast<int>(ops_.size())));
      s |= ops_[k].ancestors;
      s.set(k);
    }
    return s;
  }

  // This is the generator random_version draws from too, so using it shifts the versions returned
  // later.
  std::mt19937& rng() { return rng_; }

 private:
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng_) < p; }

  std::mt19937 rng_;
  std::vector<OpSet> known_;
  std::map<PeerID, Counter> next_;
  std::vector<OpInfo> ops_;
  std::map<ID, std::size_t> index_;
  std::vector<Change> changes_;
};

}  // namespace quib::testing
