#pragma once
// The algorithms over a causal graph of DagNodes: node versions, Lamport
// queries, the walk toward ancestors, frontier shrinking, the common-ancestor
// search and the causal iteration between two versions.
//
// They are written against a small accessor so that they run on the op log's
// graph (QuibDag) and on hand-built graphs alike. An accessor `G` offers:
//   DagNodePtr get_node(ID id);                  // node holding id, or null
//   const Frontiers& shallow_root_deps() const;  // empty for a full history
//   const ImVersionVector& shallow_root_vv() const;
// and may offer
//   std::uint64_t load_failures() const;         // nodes it could not load
// A graph that loads its nodes from a store can fail to read one. A missing
// node in such a graph is that failure, not a broken invariant: the walks
// then stop early with a result the caller must not use, and the caller
// reports the store's error when load_failures() moved during its call.
// Every walk uses an explicit stack or heap: a history of any depth is safe.

#include <algorithm>
#include <compare>
#include <concepts>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <queue>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engine/common/assert.h"
#include "engine/common/id.h"
#include "engine/oplog/dag_node.h"
#include "engine/oplog/version_ops.h"
#include "engine/version/version.h"

namespace quib {

template <class G>
concept DagAccess = requires(G& g, const G& cg, ID id) {
  { g.get_node(id) } -> std::convertible_to<DagNodePtr>;
  { cg.shallow_root_deps() } -> std::convertible_to<const Frontiers&>;
  { cg.shallow_root_vv() } -> std::convertible_to<const ImVersionVector&>;
};

// How a diff's target version relates to its source. The ancestor search and
// the diff calculation share this one byte:
//   Checkout             0  no simpler shape was found
//   Import               1  the target strictly includes the source
//   ImportGreaterUpdates 2  the source is empty and the target's history is
//                           not a single chain
//   Linear               3  the target is reached from the source through
//                           nodes that each have exactly one dependency
enum class DiffCalcMode : std::uint8_t { Checkout = 0, Import = 1, ImportGreaterUpdates = 2, Linear = 3 };
using AncestorMode = DiffCalcMode;

namespace dag_detail {
[[noreturn]] inline void die(const char* message) { fatal(message); }
template <class G>
bool load_failed(const G& g) {
  if constexpr (requires { g.load_failures(); })
    return g.load_failures() > 0;
  else
    return false;
}
inline Counter span_low(CounterSpan s) { return s.start < s.end ? s.start : static_cast<Counter>(s.end + 1); }
inline Counter span_high(CounterSpan s) { return s.start < s.end ? static_cast<Counter>(s.end - 1) : s.start; }
inline bool span_empty(CounterSpan s) { return s.start == s.end; }
}  // namespace dag_detail

// The version of `target` (everything its first op depends on), computed once
// and cached in the node. A dependency's node raises its peer to the node's
// end; a node whose deps are the shallow root's gets the trimmed version.
// None when the graph could not load a node of that history.
template <DagAccess G>
std::optional<ImVersionVector> try_ensure_vv_for(G& g, const DagNodePtr& target) {
  if (target->vv) return *target->vv;
  std::vector<DagNodePtr> stack{target};
  std::vector<DagNodePtr> dep_nodes;
  while (!stack.empty()) {
    DagNodePtr node = std::move(stack.back());
    stack.pop_back();
    if (node->vv) continue;
    if (node->deps == g.shallow_root_deps()) {
      node->vv = g.shallow_root_vv();
      continue;
    }
    dep_nodes.clear();
    bool pushed_back = false;
    for (ID dep : ids_of(node->deps)) {
      DagNodePtr m = g.get_node(dep);
      if (!m) {
        if (dag_detail::load_failed(g)) return std::nullopt;
        dag_detail::die("deps should be in the dag");
      }
      if (!m->vv) {
        if (!pushed_back) {
          stack.push_back(node);
          pushed_back = true;
        }
        stack.push_back(m);
      }
      dep_nodes.push_back(std::move(m));
    }
    if (pushed_back) continue;
    ImVersionVector version;
    for (const DagNodePtr& m : dep_nodes) {
      if (version.empty())
        version = *m->vv;
      else
        version.merge(*m->vv);
      version.set_max(m->peer, m->end_counter());
    }
    node->vv = std::move(version);
  }
  return *target->vv;
}

// As try_ensure_vv_for; an empty version when a node could not be loaded.
template <DagAccess G>
ImVersionVector ensure_vv_for(G& g, const DagNodePtr& target) {
  std::optional<ImVersionVector> version = try_ensure_vv_for(g, target);
  return version ? std::move(*version) : ImVersionVector();
}

// The version vector of a frontiers; none when one of its ids has no node.
template <DagAccess G>
std::optional<VersionVector> frontiers_to_vv(G& g, const Frontiers& f) {
  if (f == g.shallow_root_deps()) return vv_from_im(g.shallow_root_vv());
  VersionVector out;
  for (ID id : ids_of(f)) {
    DagNodePtr node = g.get_node(id);
    if (!node) return std::nullopt;
    std::optional<ImVersionVector> version = try_ensure_vv_for(g, node);
    if (!version) return std::nullopt;
    out.merge_im(*version);
    out.set_max(id.peer, static_cast<Counter>(id.counter + 1));
  }
  return out;
}

template <DagAccess G>
std::optional<Lamport> get_lamport(G& g, ID id) {
  DagNodePtr node = g.get_node(id);
  if (!node) return std::nullopt;
  if (id.counter < node->cnt) dag_detail::die("assertion failed: id.counter >= node.cnt");
  if (id.counter >= node->end_counter()) return std::nullopt;
  return static_cast<Lamport>(node->lamport + static_cast<Lamport>(id.counter - node->cnt));
}

// The Lamport time of a new change on `deps`. Requires: every dep has a node.
template <DagAccess G>
Lamport next_lamport_for_deps(G& g, const Frontiers& deps) {
  Lamport best = 0;
  for (ID dep : ids_of(deps)) {
    DagNodePtr node = g.get_node(dep);
    if (!node) dag_detail::die("every dependency is a node of the causal graph");
    if (dep.counter < node->cnt) dag_detail::die("assertion failed: id.counter >= x.cnt");
    Lamport lp = static_cast<Lamport>(static_cast<Lamport>(dep.counter - node->cnt) + node->lamport + 1);
    best = std::max(best, lp);
  }
  return best;
}

// As next_lamport_for_deps, but none when a dep is unknown.
template <DagAccess G>
std::optional<Lamport> try_next_lamport_for(G& g, const Frontiers& deps) {
  Lamport best = 0;
  for (ID dep : ids_of(deps)) {
    std::optional<Lamport> lp = get_lamport(g, dep);
    if (!lp) return std::nullopt;
    best = std::max(best, static_cast<Lamport>(*lp + 1));
  }
  return best;
}

// Visits nodes from the one holding `id` toward its ancestors, greatest last
// Lamport time first (then greater peer), each node once, until `visit`
// returns true. Requires: `id` has a node.
template <DagAccess G, class Visit>
void travel_ancestors(G& g, ID id, Visit&& visit) {
  auto less = [](const DagNodePtr& a, const DagNodePtr& b) {
    if (a->last_lamport() != b->last_lamport()) return a->last_lamport() < b->last_lamport();
    return a->peer < b->peer;
  };
  std::priority_queue<DagNodePtr, std::vector<DagNodePtr>, decltype(less)> heap(less);
  DagNodePtr start = g.get_node(id);
  if (!start) {
    if (dag_detail::load_failed(g)) return;
    dag_detail::die("the start of an ancestor walk is a node of the causal graph");
  }
  heap.push(std::move(start));
  std::unordered_set<ID> seen;
  while (!heap.empty()) {
    DagNodePtr node = heap.top();
    heap.pop();
    if (visit(static_cast<const DagNode&>(*node))) return;
    for (ID dep : ids_of(node->deps)) {
      DagNodePtr m = g.get_node(dep);
      if (!m) continue;
      if (!seen.insert(m->first_id()).second) continue;
      heap.push(std::move(m));
    }
  }
}

// Reduces `f` to the ids that no other id's history holds. Fails with the
// first id the graph does not know. Frontiers of fewer than two ids are
// returned unchanged without consulting the graph.
template <DagAccess G>
std::expected<Frontiers, ID> shrink_frontiers(const Frontiers& f, G& g) {
  if (f.size() < 2) return f;
  std::unordered_map<PeerID, Counter> latest;
  for (ID id : ids_of(f)) {
    auto [it, fresh] = latest.try_emplace(id.peer, id.counter);
    if (!fresh) it->second = std::max(it->second, id.counter);
  }
  struct Candidate {
    PeerID peer;
    Lamport lamport;
    Counter counter;
  };
  std::vector<Candidate> candidates;
  candidates.reserve(latest.size());
  for (auto [peer, counter] : latest) {
    std::optional<Lamport> lp = get_lamport(g, ID{peer, counter});
    if (!lp) return std::unexpected(ID{peer, counter});
    candidates.push_back({peer, *lp, counter});
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.lamport < b.lamport; });
  std::vector<ID> kept;
  for (auto c = candidates.rbegin(); c != candidates.rend(); ++c) {
    bool dominated = false;
    ID target{c->peer, c->counter};
    for (auto f_it = kept.rbegin(); f_it != kept.rend() && !dominated; ++f_it) {
      travel_ancestors(g, *f_it, [&](const DagNode& node) {
        if (node.contains(target)) {
          dominated = true;
          return true;
        }
        return node.last_lamport() < c->lamport;
      });
    }
    if (!dominated) kept.push_back(target);
  }
  return Frontiers::from_ids(std::move(kept));
}

// One element of the common-ancestor search: the part of a node from its
// first op up to the op of interest, (peer, cnt + len - 1).
struct AncestorSearchEntry {
  Frontiers deps;
  PeerID peer = 0;
  Counter cnt = 0;
  std::size_t len = 0;
  Lamport lamport = 0;

  Counter last_counter() const { return static_cast<Counter>(cnt + static_cast<Counter>(len) - 1); }
  Lamport last_lamport() const { return static_cast<Lamport>(lamport + static_cast<Lamport>(len) - 1); }
  ID last_id() const { return ID{peer, last_counter()}; }
  bool operator==(const AncestorSearchEntry&) const = default;
};

// Greater ranks first: the later last op (Lamport time, then peer), then the
// shorter entry.
inline std::strong_ordering ancestor_entry_rank(const AncestorSearchEntry& a, const AncestorSearchEntry& b) {
  if (auto c = a.last_lamport() <=> b.last_lamport(); c != 0) return c;
  if (auto c = a.peer <=> b.peer; c != 0) return c;
  return b.len <=> a.len;
}

// The entries of `f`'s ids, greatest first; none when an id has no node.
template <DagAccess G>
std::optional<std::vector<AncestorSearchEntry>> ancestor_search_entries(G& g, const Frontiers& f) {
  std::vector<AncestorSearchEntry> entries;
  entries.reserve(f.size());
  for (ID id : ids_of(f)) {
    DagNodePtr node = g.get_node(id);
    if (!node) return std::nullopt;
    entries.push_back({node->deps, id.peer, node->cnt, static_cast<std::size_t>(id.counter - node->cnt) + 1,
                       node->lamport});
  }
  auto greater = [](const AncestorSearchEntry& x, const AncestorSearchEntry& y) {
    return ancestor_entry_rank(x, y) > 0;
  };
  if (entries.size() <= 20) {
    for (std::size_t i = 1; i < entries.size(); ++i)
      for (std::size_t j = i; j > 0 && greater(entries[j], entries[j - 1]); --j) std::swap(entries[j], entries[j - 1]);
  } else {
    std::stable_sort(entries.begin(), entries.end(), greater);
  }
  return entries;
}

namespace dag_detail {
// A point the ancestor search has reached and the side it was reached from:
// 0 the first version, 1 the second, 2 both.
struct AncestorSearchItem {
  std::vector<AncestorSearchEntry> entries;
  std::uint8_t side = 0;
};

inline std::strong_ordering ancestor_item_rank(const AncestorSearchItem& a, const AncestorSearchItem& b) {
  auto c = std::lexicographical_compare_three_way(a.entries.begin(), a.entries.end(), b.entries.begin(),
                                                  b.entries.end(), ancestor_entry_rank);
  if (c != 0) return c;
  return a.side <=> b.side;
}

inline bool same_search_point(const AncestorSearchItem& a, const AncestorSearchItem& b) {
  if (a.entries == b.entries) return true;
  return a.entries.size() == 1 && b.entries.size() == 1 && a.entries[0].peer == b.entries[0].peer &&
         a.entries[0].last_counter() == b.entries[0].last_counter();
}
}  // namespace dag_detail

// A common ancestor of two versions and the shape of the move from `a` to
// `b`. Both histories are walked back together in descending Lamport order,
// a node range at a time, until everything left has merged into one point
// reached from both sides; a walk that reaches the start of history first
// gives the empty ancestor. On crossing merges the result can lie below the
// greatest common ancestor, which a diff from it handles all the same.
// Requires: both versions are known to the graph and not before its shallow
// root. A graph that could not load a node gives the empty ancestor, for the
// caller to drop.
template <DagAccess G>
std::pair<Frontiers, AncestorMode> find_common_ancestor(G& g, const Frontiers& a, const Frontiers& b) {
  using dag_detail::AncestorSearchItem;
  using dag_detail::die;
  const std::pair<Frontiers, AncestorMode> unread{Frontiers(), AncestorMode::Checkout};
  if (b.empty()) return {Frontiers(), AncestorMode::Checkout};
  if (a.empty()) {
    std::optional<ID> single = b.as_single();
    if (!single) return {Frontiers(), AncestorMode::ImportGreaterUpdates};
    DagNodePtr node = g.get_node(*single);
    while (true) {
      if (!node) {
        if (dag_detail::load_failed(g)) return unread;
        die("every id reached while looking for a common ancestor is a node of the causal graph");
      }
      if (node->deps.empty()) return {Frontiers(), AncestorMode::Linear};
      std::optional<ID> dep = node->deps.as_single();
      if (!dep) return {Frontiers(), AncestorMode::ImportGreaterUpdates};
      node = g.get_node(*dep);
    }
  }
  std::optional<ID> sa = a.as_single();
  std::optional<ID> sb = b.as_single();
  if (sa && sb && sa->peer == sb->peer) {
    DagNodePtr na = g.get_node(*sa);
    DagNodePtr nb = g.get_node(*sb);
    if (!na || !nb) {
      if (dag_detail::load_failed(g)) return unread;
      die("both versions compared for a common ancestor are nodes of the causal graph");
    }
    if (na->cnt == nb->cnt) {
      if (sa->counter < sb->counter) return {a, AncestorMode::Linear};
      return {b, AncestorMode::Checkout};
    }
    std::optional<ID> da = na->deps.as_single();
    if (da && nb->contains(*da)) return {b, AncestorMode::Checkout};
    std::optional<ID> db = nb->deps.as_single();
    if (db && na->contains(*db)) return {a, AncestorMode::Linear};
  }

  auto lower = [](const AncestorSearchItem& x, const AncestorSearchItem& y) {
    return dag_detail::ancestor_item_rank(x, y) < 0;
  };
  std::vector<AncestorSearchItem> heap;
  auto push = [&](AncestorSearchItem item) {
    heap.push_back(std::move(item));
    std::push_heap(heap.begin(), heap.end(), lower);
  };
  auto pop = [&] {
    std::pop_heap(heap.begin(), heap.end(), lower);
    AncestorSearchItem item = std::move(heap.back());
    heap.pop_back();
    return item;
  };
  const std::pair<const Frontiers*, std::uint8_t> sides[] = {{&a, 0}, {&b, 1}};
  for (auto [f, side] : sides) {
    std::optional<std::vector<AncestorSearchEntry>> entries = ancestor_search_entries(g, *f);
    if (!entries) {
      if (dag_detail::load_failed(g)) return unread;
      die("both versions compared for a common ancestor are nodes of the causal graph");
    }
    push({std::move(*entries), side});
  }
  while (true) {
    AncestorSearchItem current = pop();
    std::uint8_t side = current.side;
    while (!heap.empty() && dag_detail::same_search_point(heap.front(), current)) {
      if (heap.front().side != side) side = 2;
      pop();
    }
    if (heap.empty()) {
      if (side != 2) return {Frontiers(), AncestorMode::Checkout};
      std::vector<ID> last;
      last.reserve(current.entries.size());
      for (const AncestorSearchEntry& e : current.entries) last.push_back(e.last_id());
      return {Frontiers::from_ids(std::move(last)), AncestorMode::Checkout};
    }
    if (current.entries.size() > 1) {
      for (std::size_t i = 1; i < current.entries.size(); ++i) push({{std::move(current.entries[i])}, side});
      current.entries.resize(1);
    }
    AncestorSearchEntry& entry = current.entries.front();
    const AncestorSearchItem& top = heap.front();
    const AncestorSearchEntry& t = top.entries.front();
    if (top.entries.size() == 1 && t.peer == entry.peer && entry.cnt <= t.last_counter() &&
        t.last_counter() <= entry.last_counter() && top.side != side) {
      // The other side reached this node: go on from the op both hold.
      entry.len = static_cast<std::size_t>(t.last_counter() - entry.cnt) + 1;
      push({std::move(current.entries), side});
      continue;
    }
    if (entry.len > 1) {
      // Skip only as far down as the next point in the heap.
      const Lamport next = t.last_lamport();
      if (next > entry.lamport)
        entry.len = std::min<std::size_t>(entry.len - 1, static_cast<std::size_t>(next - entry.lamport));
      else
        entry.len = 1;
      push({std::move(current.entries), side});
      continue;
    }
    if (entry.deps.empty()) return {Frontiers(), AncestorMode::Checkout};
    std::optional<std::vector<AncestorSearchEntry>> deps = ancestor_search_entries(g, entry.deps);
    if (!deps) {
      if (dag_detail::load_failed(g)) return unread;
      die("deps on trimmed history");
    }
    push({std::move(*deps), side});
  }
}

// Iterates, in causal order, over the node slices inside `target` (per peer
// the counters still to yield) above `start_frontiers`. Each yielded item is a
// node and the offsets [slice_from, slice_end) of the part in the target.
// The graph must outlive the iterator.
template <DagAccess G>
class DagCausalIter {
 public:
  struct Item {
    DagNodePtr node;
    Counter slice_from = 0;
    Counter slice_end = 0;
  };

  DagCausalIter(G& g, Frontiers start_frontiers, std::unordered_map<PeerID, CounterSpan> target)
      : g_(&g), current_frontiers_(std::move(start_frontiers)), target_(std::move(target)) {
    using namespace dag_detail;
    // Loading a peer's block records the dependencies of its changes, which
    // cuts nodes of other peers loaded before it. Every node of the target
    // is loaded first, so that the graph below is built from nodes as they
    // stay: a node cut after it was counted would leave its later part out
    // of the walk.
    for (auto [peer, span] : target_) {
      if (span_empty(span)) continue;
      for (Counter c = span_low(span); c <= span_high(span);) {
        DagNodePtr node = g_->get_node(ID{peer, c});
        if (!node) {
          // Nothing is yielded; the caller reports the store's error.
          if (load_failed(*g_)) {
            target_.clear();
            return;
          }
          die("every op of the causal iteration's target is held by a node of the causal graph");
        }
        c = node->end_counter();
      }
    }
    std::vector<ID> work;
    for (auto [peer, span] : target_)
      if (!span_empty(span)) work.push_back(ID{peer, span_low(span)});
    while (!work.empty()) {
      ID id = work.back();
      work.pop_back();
      DagNodePtr node = g_->get_node(id);
      if (!node) die("every id the causal iteration starts from is a node of the causal graph");
      std::size_t count = 0;
      for (ID dep : ids_of(node->deps)) {
        auto span = target_.find(dep.peer);
        if (span == target_.end() || span_empty(span->second)) continue;
        if (span_low(span->second) <= dep.counter && dep.counter <= span_high(span->second)) {
          successors_[dep].push_back(id);
          ++count;
        }
      }
      dep_counts_[id] = count;
      CounterSpan own = target_.at(id.peer);
      if (node->last_counter() < span_high(own)) work.push_back(ID{id.peer, static_cast<Counter>(node->last_counter() + 1)});
    }
    for (auto it = dep_counts_.begin(); it != dep_counts_.end();) {
      if (it->second == 0) {
        ready_.push_back(it->first);
        it = dep_counts_.erase(it);
      } else {
        ++it;
      }
    }
  }

  // The last op of the slice yielded last (the start frontiers before that).
  const Frontiers& current_frontiers() const { return current_frontiers_; }

  std::optional<Item> next() {
    using namespace dag_detail;
    if (ready_.empty()) return std::nullopt;
    ID id = ready_.back();
    ready_.pop_back();
    auto span_it = target_.find(id.peer);
    if (span_it == target_.end()) die("every ready node of the causal iteration lies in a target span of its peer");
    CounterSpan& span = span_it->second;
    DagNodePtr node = g_->get_node(id);
    if (!node) die("every ready id of the causal iteration is a node of the causal graph");
    Counter slice_from = std::max<Counter>(span.start - node->cnt, 0);
    Counter slice_end = std::min(node->end_counter(), span.end) - node->cnt;
    if (!(slice_end > slice_from)) die("assertion failed: slice_end > slice_from");
    span.set_start(node->end_counter());
    current_frontiers_ = Frontiers(ID{node->peer, static_cast<Counter>(node->cnt + slice_end - 1)});

    std::vector<ID> released;
    auto first = successors_.lower_bound(ID{node->peer, node->cnt});
    auto last = successors_.lower_bound(ID{node->peer, node->end_counter()});
    for (auto it = first; it != last; ++it) {
      for (ID waiting : it->second) {
        auto count = dep_counts_.find(waiting);
        if (count == dep_counts_.end()) continue;
        if (--count->second == 0) {
          dep_counts_.erase(count);
          released.push_back(waiting);
        }
      }
    }
    successors_.erase(first, last);
    // Newly ready nodes go on top of older ones, the smallest on top: the
    // yielded node's own peer first, then by peer and counter.
    PeerID own = node->peer;
    std::sort(released.begin(), released.end(), [own](ID x, ID y) {
      auto key = [own](ID i) { return std::tuple(i.peer != own, i.peer, i.counter); };
      return key(x) > key(y);
    });
    ready_.insert(ready_.end(), released.begin(), released.end());
    return Item{std::move(node), slice_from, slice_end};
  }

 private:
  G* g_;
  Frontiers current_frontiers_;
  std::unordered_map<PeerID, CounterSpan> target_;
  std::unordered_map<ID, std::size_t> dep_counts_;
  std::map<ID, std::vector<ID>> successors_;
  std::vector<ID> ready_;
};

}  // namespace quib
