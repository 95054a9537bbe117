#include "src/task/next_model.h"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <unordered_map>

namespace kiv {
namespace {

std::string short_id_of(std::string_view id) {
  std::string out = "kiv-";
  out += id.size() > 7 ? id.substr(id.size() - 7) : id;
  return out;
}

double priority_weight(std::uint32_t rank) {
  switch (rank) {
    case 1: return 3.0;
    case 2: return 2.0;
    default: return 1.0;
  }
}

double effort_weight(std::uint32_t rank) {
  switch (rank) {
    case 1: return 1.0;
    case 2: return 2.0;
    default: return 3.0;
  }
}

struct Impact {
  double downstream_score = 0.0;
  std::uint64_t total_unblocked = 0;
  std::uint64_t direct_unblocked = 0;
};

// The open-task graph of one ranking. Nodes are indexes into the candidate
// list; both relations are deduplicated, so a pair listed twice counts once.
class BlockerGraph {
 public:
  BlockerGraph(const std::vector<NextCandidate>& candidates, const std::vector<BlockerEdge>& edges)
      : candidates_(candidates),
        blocked_by_count_(candidates.size(), 0),
        dependents_(candidates.size()),
        mark_(candidates.size(), 0) {
    index_.reserve(candidates.size());
    for (std::uint32_t i = 0; i < candidates.size(); ++i) index_.emplace(candidates[i].id, i);
    if (index_.empty()) return;
    std::vector<std::vector<std::uint32_t>> blocked_by(candidates.size());
    for (const BlockerEdge& edge : edges) {
      auto a = index_.find(edge.blocked);
      auto b = index_.find(edge.blocker);
      if (a == index_.end() || b == index_.end()) continue;
      blocked_by[a->second].push_back(b->second);
      dependents_[b->second].push_back(a->second);
    }
    for (std::uint32_t i = 0; i < candidates.size(); ++i) {
      dedup(blocked_by[i]);
      dedup(dependents_[i]);
      blocked_by_count_[i] = blocked_by[i].size();
    }
  }

  bool blocked(std::uint32_t node) const { return blocked_by_count_[node] != 0; }

  // Breadth-first over the "blocks" relation; every task reached counts
  // once and the start never counts itself.
  Impact downstream_impact(std::uint32_t start) {
    Impact impact;
    ++epoch_;
    mark_[start] = epoch_;
    queue_.clear();
    for (std::uint32_t d : dependents_[start]) {
      if (mark_[d] == epoch_) continue;
      mark_[d] = epoch_;
      queue_.push_back(d);
      ++impact.direct_unblocked;
    }
    for (std::size_t head = 0; head < queue_.size(); ++head) {
      std::uint32_t t = queue_[head];
      ++impact.total_unblocked;
      impact.downstream_score += priority_weight(candidates_[t].priority_rank);
      for (std::uint32_t u : dependents_[t]) {
        if (mark_[u] == epoch_) continue;
        mark_[u] = epoch_;
        queue_.push_back(u);
      }
    }
    return impact;
  }

 private:
  static void dedup(std::vector<std::uint32_t>& v) {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
  }

  const std::vector<NextCandidate>& candidates_;
  std::unordered_map<std::string_view, std::uint32_t> index_;
  std::vector<std::size_t> blocked_by_count_;
  std::vector<std::vector<std::uint32_t>> dependents_;
  // Visited marks of the current walk: a node is visited when its mark
  // equals the epoch, so no walk clears the whole table.
  std::vector<std::uint64_t> mark_;
  std::uint64_t epoch_ = 0;
  std::vector<std::uint32_t> queue_;
};

bool ranks_before(const ScoredCandidate& a, const std::string& a_full, const ScoredCandidate& b,
                  const std::string& b_full) {
  if (a.score > b.score) return true;
  if (b.score > a.score) return false;
  if (a.id != b.id) return a.id < b.id;
  return a_full < b_full;
}

}  // namespace

std::string_view score_mode_word(ScoreMode mode) {
  return mode == ScoreMode::Impact ? "impact" : "effort";
}

std::optional<ScoreMode> parse_score_mode(std::string_view word) {
  if (word == "impact") return ScoreMode::Impact;
  if (word == "effort") return ScoreMode::Effort;
  return std::nullopt;
}

std::vector<NextCandidate> next_candidates(const std::vector<Task>& tasks) {
  std::vector<NextCandidate> out;
  for (const Task& task : tasks) {
    if (task.status != TaskStatus::Open) continue;
    NextCandidate c;
    c.id = task.id;
    c.short_id = short_id_of(task.id);
    c.title = task.title;
    c.priority = std::string(priority_word(task.priority));
    c.effort = std::string(effort_word(task.effort));
    c.priority_rank = static_cast<std::uint32_t>(task.priority) + 1;
    c.effort_rank = static_cast<std::uint32_t>(task.effort) + 1;
    out.push_back(std::move(c));
  }
  return out;
}

std::vector<BlockerEdge> blocker_edges(const std::vector<Task>& tasks) {
  std::vector<BlockerEdge> out;
  for (const Task& task : tasks) {
    if (task.status != TaskStatus::Open) continue;
    for (const std::string& blocker : task.blockers) out.push_back({task.id, blocker});
  }
  return out;
}

std::unordered_set<std::string> open_parent_ids(const std::vector<Task>& tasks) {
  std::unordered_set<std::string> out;
  for (const Task& task : tasks) {
    if (task.status == TaskStatus::Open && task.parent) out.insert(*task.parent);
  }
  return out;
}

double next_score(ScoreMode mode, double downstream, double pw, double ew) {
  // The fourth root as two square roots, which the processor computes
  // without the maths library; for the effort weights 1, 2 and 3 it is the
  // same double as pow(ew, 0.25), so scores and their order are unchanged.
  if (mode == ScoreMode::Impact) return (downstream + 1.0) * pw / std::sqrt(std::sqrt(ew));
  return (downstream * 0.25 + 1.0) * pw / (ew * ew);
}

std::vector<ScoredCandidate> rank_candidates(const std::vector<NextCandidate>& candidates,
                                             const std::vector<BlockerEdge>& edges,
                                             const std::unordered_set<std::string>& open_parents,
                                             ScoreMode mode, std::size_t limit) {
  if (limit == 0) return {};
  BlockerGraph graph(candidates, edges);
  // Every unblocked candidate is scored; only those kept get their texts.
  std::vector<ScoredCandidate> scored;
  std::vector<std::uint32_t> candidate_of;
  for (std::uint32_t i = 0; i < candidates.size(); ++i) {
    const NextCandidate& c = candidates[i];
    if (graph.blocked(i) || open_parents.contains(c.id)) continue;
    Impact impact = graph.downstream_impact(i);
    ScoredCandidate s;
    s.id = c.short_id;
    s.downstream_score = impact.downstream_score;
    s.priority_weight = priority_weight(c.priority_rank);
    s.effort_weight = effort_weight(c.effort_rank);
    s.score = next_score(mode, s.downstream_score, s.priority_weight, s.effort_weight);
    s.total_unblocked = impact.total_unblocked;
    s.direct_unblocked = impact.direct_unblocked;
    scored.push_back(std::move(s));
    candidate_of.push_back(i);
  }

  // Sort an index permutation: the full id breaks short-id ties, which makes
  // the order total, so a partial sort gives the same first `limit` results.
  std::vector<std::size_t> order(scored.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  auto before = [&](std::size_t a, std::size_t b) {
    return ranks_before(scored[a], candidates[candidate_of[a]].id, scored[b], candidates[candidate_of[b]].id);
  };
  std::size_t keep = std::min(limit, order.size());
  std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(keep), order.end(),
                    before);
  std::vector<ScoredCandidate> out;
  out.reserve(keep);
  for (std::size_t i = 0; i < keep; ++i) {
    ScoredCandidate& s = scored[order[i]];
    const NextCandidate& c = candidates[candidate_of[order[i]]];
    s.title = c.title;
    s.priority = c.priority;
    s.effort = c.effort;
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace kiv
