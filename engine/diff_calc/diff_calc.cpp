#include "engine/diff_calc/diff_calc.h"

#include <algorithm>
#include <unordered_set>

#include "engine/common/assert.h"
#include "engine/state/traversal.h"

namespace quib {

namespace {

bool candidate_wins(const std::optional<MapValue>& recorded, const MapValue& candidate) {
  if (!recorded) return true;
  if (recorded->lamp != candidate.lamp) return recorded->lamp < candidate.lamp;
  return recorded->peer <= candidate.peer;
}

ContainerDiffCalculator new_calculator(ContainerIdx idx) {
  std::uint32_t raw = idx.to_u32();
  if (raw & 0x80000000u) return UnknownDiffCalculator{};
  switch (raw >> ContainerIdx::kPositionBits) {
    case 0: return MapDiffCalculator(idx);
    case 1: return ListDiffCalculator();
    case 2: return RichtextDiffCalculator();
    case 3: return TreeDiffCalculator(idx);
    case 4: return MovableListDiffCalculator();
    default: return UnknownDiffCalculator{};
  }
}

// Lowers `into` to the ops both versions hold.
void meet_into(VersionVector& into, const VersionVector& other) {
  std::vector<std::pair<PeerID, Counter>> lower;
  for (auto [peer, end] : into)
    if (other.end_of(peer) < end) lower.emplace_back(peer, other.end_of(peer));
  for (auto [peer, end] : lower) {
    if (end > 0) {
      into.insert(peer, end);
    } else {
      into.remove(peer);
    }
  }
}

bool at_or_above(const VersionVector& a, const VersionVector& b) {
  std::partial_ordering o = a.partial_cmp(b);
  return o == std::partial_ordering::greater || o == std::partial_ordering::equivalent;
}

// The frontiers of `vv`, a version at or above the shallow root of a shallow
// history. A peer's last op that the trimmed history holds has no node: the
// root's own op stands for it, since the root's version holds every trimmed
// op.
Frontiers frontiers_of(const VersionVector& vv, QuibDag& dag) {
  const ImVersionVector& trimmed = dag.shallow_root_vv();
  std::vector<ID> last;
  for (auto [peer, end] : vv) {
    if (end <= 0 || end <= trimmed.end_of(peer)) continue;
    last.emplace_back(peer, static_cast<Counter>(end - 1));
  }
  auto shrunk = shrink_frontiers(Frontiers::from_ids(std::move(last)), dag);
  if (shrunk) return std::move(*shrunk);
  // A block that cannot be read: the caller reports it.
  QUIB_ASSERT_MSG(dag.load_failures() > 0, "a version below the common ancestor lies in the kept history");
  return Frontiers();
}

// Whether the calculator already holds every op of its container up to
// `end` (a sequence tracker kept from earlier computations), so that
// feeding them again would change nothing.
bool holds_ops_up_to(const ContainerDiffCalculator& c, const VersionVector& end) {
  return std::visit(
      [&](const auto& calc) {
        if constexpr (requires { calc.holds_ops_up_to(end); }) {
          return calc.holds_ops_up_to(end);
        } else {
          return false;
        }
      },
      c);
}

bool tracks_sequence(const ContainerDiffCalculator& c) {
  return std::visit([](const auto& calc) { return requires { std::decay_t<decltype(calc)>::kTracksSequence; }; }, c);
}

}  // namespace

// ---- Map calculator ------------------------------------------------------------------

QuibResult<void> MapDiffCalculator::start_tracking(const DiffCalcContext&, const VersionVector&, DiffCalcMode mode) {
  changed_.clear();
  current_mode_ = mode;
  return {};
}

QuibResult<void> MapDiffCalculator::apply_change(const DiffCalcContext&, const ChangeOp& op, const VersionVector*) {
  // An op of another kind names this map only in a damaged or crafted
  // change.
  const MapSet* set = op.op->content.as_map();
  if (!set) return std::unexpected(QuibError::DecodeDataCorruptionError{});
  if (current_mode_ == DiffCalcMode::Checkout) return {};
  MapValue candidate{set->value, op.lamport + op.start, op.peer};
  auto [it, inserted] = changed_.try_emplace(set->key, candidate);
  if (!inserted && candidate_wins(it->second, candidate)) it->second = std::move(candidate);
  return {};
}

QuibResult<CalculatedDiff> MapDiffCalculator::calculate_diff(const DiffCalcContext& ctx, ContainerIdx,
                                                             const DiffCalcVersionInfo& info,
                                                             const OnNewContainer& on_new_container) {
  ContainerHistoryCache& history = ctx.history;
  if (current_mode_ == DiffCalcMode::ImportGreaterUpdates || current_mode_ == DiffCalcMode::Linear) {
    MapDelta delta;
    delta.updated = std::exchange(changed_, {});
    DiffCalcMode mode = std::exchange(current_mode_, DiffCalcMode::Checkout);
    return std::pair{make_raw_map_diff(std::move(delta)), mode};
  }
  if (auto r = history.ensure_all(); !r) return std::unexpected(r.error());
  std::unordered_map<InternalString, MapValue> from = history.map_values_at(idx_, info.from_vv);
  std::unordered_map<InternalString, MapValue> to = history.map_values_at(idx_, info.to_vv);
  std::vector<std::pair<InternalString, std::optional<MapValue>>> changed;
  for (auto& [key, old_entry] : from) {
    auto it = to.find(key);
    if (it == to.end()) {
      changed.emplace_back(key, std::nullopt);
      continue;
    }
    MapValue target = std::move(it->second);
    to.erase(it);
    bool both_deleted = !old_entry.value && !target.value;
    bool same_value = old_entry.value && target.value && *old_entry.value == *target.value;
    if (both_deleted || same_value) continue;
    changed.emplace_back(key, std::move(target));
  }
  for (auto& [key, entry] : to) changed.emplace_back(key, std::move(entry));

  MapDelta delta;
  delta.updated.reserve(changed.size());
  for (auto& [key, entry] : changed) {
    if (entry && entry->value) {
      if (const ContainerID* child = entry->value->as_container()) on_new_container(*child);
    }
    delta.updated.insert_or_assign(std::move(key), std::move(entry));
  }
  return std::pair{make_raw_map_diff(std::move(delta)), DiffCalcMode::Checkout};
}

void MapDiffCalculator::finish_this_round() {
  changed_.clear();
  current_mode_ = DiffCalcMode::Checkout;
}

// ---- Driver --------------------------------------------------------------------------

std::pair<std::uint16_t, ContainerDiffCalculator>& DiffCalculator::get_or_create_calculator(ContainerIdx idx,
                                                                                         std::uint16_t depth) {
  auto it = calculators_.find(idx);
  if (it != calculators_.end()) return it->second;
  return calculators_.emplace(idx, std::pair{depth, new_calculator(idx)}).first->second;
}

QuibResult<DiffCalcResult> DiffCalculator::calc_diff(OpLog& oplog, const SharedArena& arena,
                                                     const VersionVector& before_vv, const Frontiers& before_frontiers,
                                                     const VersionVector& after_vv, const Frontiers& after_frontiers,
                                                     const Filter& filter) {
  // The op log knows its history cache only as a sink of changes; the one
  // a diff needs is the container history cache.
  std::shared_ptr<ContainerHistoryCache> history =
      std::dynamic_pointer_cast<ContainerHistoryCache>(oplog.history_cache());
  QUIB_ASSERT_MSG(history != nullptr, "the op log has no history cache");
  return calc_diff(oplog, *history, arena, before_vv, before_frontiers, after_vv, after_frontiers, filter);
}

QuibResult<DiffCalcResult> DiffCalculator::calc_diff(OpLog& oplog, ContainerHistoryCache& history,
                                                     const SharedArena& arena, const VersionVector& before_vv,
                                                     const Frontiers& before_frontiers, const VersionVector& after_vv,
                                                     const Frontiers& after_frontiers, const Filter& filter) {
  if (before_vv.partial_cmp(after_vv) == std::partial_ordering::equivalent) return DiffCalcResult{{}, DiffCalcMode::Linear};

  const std::uint64_t failures = oplog.dag().load_failures();
  auto started_walk = oplog.iter_causal_from_common_ancestor(before_vv, before_frontiers, after_vv, after_frontiers);
  if (!started_walk) return std::unexpected(started_walk.error());
  CausalWalk walk = std::move(*started_walk);
  DiffCalcMode calc_mode = walk.mode;
  if (retain_mode_ == RetainMode::Always) {
    calc_mode = DiffCalcMode::Checkout;
  } else {
    QUIB_ASSERT_MSG(!used_, "DiffCalculator with retain_mode Once can only be used once");
    used_ = true;
  }

  const ChangeStore& changes = history.change_store();
  DiffCalcContext ctx{oplog, history, arena, source_len_ ? &source_len_ : nullptr};
  QuibDag& dag = oplog.dag();

  // A tracker started at the common ancestor shows the sequence of that
  // version only: an op made at a version that lacks some of the ancestor's
  // ops (a change concurrent with part of the source) would be placed
  // against the wrong sequence. Sequence calculators therefore start at the
  // greatest version below the ancestor and below every walked op's own
  // version, and replay the ops from there up to the ancestor too.
  using Item = DagCausalIter<QuibDag>::Item;
  std::vector<Item> items;
  for (std::optional<Item> it = std::move(walk.first); it; it = walk.iter.next()) items.push_back(std::move(*it));
  //
  // In a shallow history nothing lies below the shallow root: its state is
  // the start content there, so the start never goes below the root's
  // version (every kept op but the root's own descends from it).
  std::optional<VersionVector> floor;
  if (!dag.shallow_root_vv().empty()) {
    floor = dag.frontiers_to_vv(dag.shallow_root_frontiers());
    QUIB_ASSERT_MSG(floor.has_value(), "the shallow root is a version the causal graph holds");
    if (!at_or_above(walk.ancestor_vv, *floor)) floor.reset();
  }
  VersionVector seq_start = walk.ancestor_vv;
  while (true) {
    VersionVector lowered = seq_start;
    for (const Item& it : items) {
      const DagNode& node = *it.node;
      Counter first = std::max(static_cast<Counter>(node.cnt + it.slice_from), seq_start.end_of(node.peer));
      Counter end = std::min(static_cast<Counter>(node.cnt + it.slice_end), walk.merged_vv.end_of(node.peer));
      if (first >= end) continue;
      VersionVector at = dag.ensure_vv_for(it.node).to_vv();
      at.set_max(node.peer, first);
      meet_into(lowered, at);
    }
    if (floor) lowered.merge(*floor);
    if (lowered == seq_start) break;
    seq_start = std::move(lowered);
    std::unordered_map<PeerID, CounterSpan> target;
    for (auto [peer, span] : seq_start.diff(walk.merged_vv).right_only) target.emplace(peer, span);
    DagCausalIter<QuibDag> lower(dag, frontiers_of(seq_start, dag), std::move(target));
    items.clear();
    while (std::optional<Item> it = lower.next()) items.push_back(std::move(*it));
  }
  // The lowered start reaches history the walk did not load.
  if (auto read = dag.failed_since(failures); !read) return std::unexpected(read.error());

  std::unordered_set<ContainerIdx> started;
  // Containers whose calculator holds every op the walk yields: they are
  // fed nothing.
  std::unordered_set<ContainerIdx> held;
  // The version just before the op being visited, shared by the walk and the
  // calculators; handed over with a container's first op of each change.
  VersionVector shared_vv;
  for (const Item& it : items) {
    const DagNode& node = *it.node;
    Counter start = std::max(static_cast<Counter>(node.cnt + it.slice_from), seq_start.end_of(node.peer));
    const Counter end = std::min(static_cast<Counter>(node.cnt + it.slice_end), walk.merged_vv.end_of(node.peer));
    // Ops that both versions hold change nothing between them: like the
    // ancestor's, they only place sequence trackers. The ancestor search
    // can stop below the versions' meet (crossing merges), so they are not
    // all below the ancestor.
    const Counter ancestor_end = std::min(before_vv.end_of(node.peer), after_vv.end_of(node.peer));
    while (start < end) {
      shared_vv = dag.ensure_vv_for(it.node).to_vv();
      auto ref = changes.get_change_ref(ID(node.peer, start));
      if (!ref) return std::unexpected(ref.error());
      QUIB_ASSERT_MSG(ref->has_value(), "a change the causal walk names is in the change store");
      const Change& change = ***ref;
      const Counter range_start = start;
      const Counter range_end = std::min(end, change.ctr_end());
      start = change.ctr_end();
      shared_vv.set_max(change.id.peer, change.id.counter);
      std::optional<std::size_t> first = (*ref)->op_at_counter(range_start);
      QUIB_ASSERT_MSG(first.has_value(), "a stored change holds the counters its id range covers");
      std::unordered_set<ContainerIdx> visited;
      // Feeds atoms [from, to) of op, which lie on one side of the ancestor.
      auto feed = [&](const Op& op, Counter from, Counter to, bool in_ancestor) -> QuibResult<void> {
        std::optional<Op> cut;
        const Op* used = &op;
        if (op.counter < from || op.ctr_end() > to) {
          cut.emplace(op.slice(static_cast<std::uint64_t>(from - op.counter), static_cast<std::uint64_t>(to - op.counter)));
          used = &*cut;
        }
        shared_vv.set_max(change.id.peer, used->counter);
        std::uint16_t depth = arena.get_depth(used->container).value_or(0);
        auto& entry = get_or_create_calculator(used->container, depth);
        if (entry.first != depth) entry.first = depth;
        const bool sequence = tracks_sequence(entry.second);
        if (in_ancestor && !sequence) return {};
        if (started.insert(used->container).second) {
          const VersionVector& from_version = sequence ? seq_start : walk.ancestor_vv;
          auto ok = std::visit([&](auto& c) { return c.start_tracking(ctx, from_version, calc_mode); }, entry.second);
          if (!ok) return ok;
          if (holds_ops_up_to(entry.second, walk.merged_vv)) held.insert(used->container);
        }
        if (!held.empty() && held.contains(used->container)) return {};
        ChangeOp change_op{used,
                           change.id.peer,
                           change.lamport + static_cast<Lamport>(used->counter - change.id.counter),
                           change.timestamp,
                           0,
                           static_cast<std::uint32_t>(used->atom_len()),
                           in_ancestor};
        bool first_in_change = visited.insert(used->container).second;
        const VersionVector* before = first_in_change ? &shared_vv : nullptr;
        return std::visit([&](auto& c) { return c.apply_change(ctx, change_op, before); }, entry.second);
      };
      for (std::size_t i = *first; i < change.ops.size(); ++i) {
        const Op& op = change.ops[i];
        if (op.counter >= range_end) break;
        if (filter && !filter(op.container)) continue;
        if (op.ctr_end() <= range_start) continue;
        const Counter from = std::max(op.counter, range_start);
        const Counter to = std::min(op.ctr_end(), range_end);
        if (from < ancestor_end && ancestor_end < to) {
          if (auto ok = feed(op, from, ancestor_end, true); !ok) return std::unexpected(ok.error());
          if (auto ok = feed(op, ancestor_end, to, false); !ok) return std::unexpected(ok.error());
        } else if (auto ok = feed(op, from, to, to <= ancestor_end); !ok) {
          return std::unexpected(ok.error());
        }
      }
    }
  }

  std::vector<std::pair<std::uint16_t, ContainerIdx>> work = changed_containers_with_depth(std::move(started), calculators_);
  std::unordered_set<ContainerID> new_containers;
  std::unordered_map<ContainerID, std::uint16_t> new_depth;
  std::unordered_map<ContainerIdx, ContainerDiff> results;
  DiffCalcVersionInfo info{before_vv, after_vv, before_frontiers, after_frontiers};
  while (!work.empty()) {
    std::stable_sort(work.begin(), work.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::pair<std::uint16_t, ContainerIdx>> round = std::exchange(work, {});
    for (auto [depth, idx] : round) {
      if (results.contains(idx)) continue;
      auto& entry = calculators_.at(idx);
      if (entry.first == 0) {
        if (std::optional<std::uint16_t> known = arena.get_depth(idx)) {
          entry.first = *known;
          work.emplace_back(*known, idx);
          continue;
        }
      }
      std::optional<ContainerID> id = arena.idx_to_id(idx);
      QUIB_ASSERT_MSG(id.has_value(), "a container with a calculator has an id in the arena");
      bool is_new = new_containers.erase(*id) > 0;
      std::uint16_t parent_depth = entry.first;
      OnNewContainer on_new = [&](const ContainerID& child) {
        new_containers.insert(child);
        new_depth[child] = (parent_depth == 0 || parent_depth == 65535) ? 0 : static_cast<std::uint16_t>(parent_depth + 1);
        return arena.register_container(child);
      };
      auto diff = std::visit(
          [&](auto& c) {
            auto d = c.calculate_diff(ctx, idx, info, on_new);
            c.finish_this_round();
            return d;
          },
          entry.second);
      if (!diff) return std::unexpected(diff.error());
      if (is_empty(diff->first) && !is_new) continue;
      results.emplace(idx, ContainerDiff{StateDiff(std::move(diff->first)), idx, is_new, diff->second});
    }
  }

  for (const ContainerID& id : new_containers) {
    ContainerIdx idx = arena.register_container(id);
    if (results.contains(idx)) continue;
    QUIB_ASSERT_MSG(new_depth.contains(id), "every new container of the diff has a depth");
    results.emplace(idx, ContainerDiff{StateDiff(), idx, true, DiffCalcMode::Checkout});
  }

  DiffCalcResult out;
  out.mode = walk.mode;
  out.diffs.reserve(results.size());
  for (auto& [idx, d] : results) out.diffs.push_back(std::move(d));
  return out;
}

}  // namespace quib
