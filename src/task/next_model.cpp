#include "src/task/next_model.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string_view>

#include "src/task/id_table.h"

namespace kiv {
namespace {

std::string_view short_suffix(std::string_view id) { return id.size() > 7 ? id.substr(id.size() - 7) : id; }

std::string short_id_of(std::string_view id) {
  std::string out = "kiv-";
  out += short_suffix(id);
  return out;
}

double priority_weight(Priority priority) {
  switch (priority) {
    case Priority::High: return 3.0;
    case Priority::Medium: return 2.0;
    case Priority::Low: return 1.0;
  }
  return 1.0;
}

double effort_weight(Effort effort) {
  switch (effort) {
    case Effort::Low: return 1.0;
    case Effort::Medium: return 2.0;
    case Effort::High: return 3.0;
  }
  return 3.0;
}

struct Impact {
  double downstream_score = 0.0;
  std::uint64_t total_unblocked = 0;
  std::uint64_t direct_unblocked = 0;
};

// The open-task graph of one ranking. Nodes are the open tasks in the order
// given; both relations are deduplicated, so a pair listed twice counts
// once. Where ids repeat, the first node with the id stands for it in
// every relation, as an id names one task.
class BlockerGraph {
 public:
  explicit BlockerGraph(std::span<const Task> tasks) : ids_(open_count(tasks)) {
    nodes_.reserve(open_count(tasks));
    for (const Task& task : tasks) {
      if (task.status != TaskStatus::Open) continue;
      if (auto first = ids_.add(task.id)) {
        if (first_of_.empty()) {
          first_of_.resize(nodes_.size());
          std::iota(first_of_.begin(), first_of_.end(), 0u);
        }
        first_of_.push_back(*first);
      } else if (!first_of_.empty()) {
        first_of_.push_back(static_cast<std::uint32_t>(nodes_.size()));
      }
      nodes_.push_back(&task);
    }
    const auto n = static_cast<std::uint32_t>(nodes_.size());

    has_open_child_.assign(n, 0);
    blocked_.assign(n, 0);
    // (blocker, blocked) pairs, sorted and deduplicated into each blocker's
    // run of dependents.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
    for (std::uint32_t i = 0; i < n; ++i) {
      const Task& task = *nodes_[i];
      if (task.parent) {
        if (auto p = ids_.find(*task.parent)) has_open_child_[*p] = 1;
      }
      if (task.blockers.empty()) continue;
      const std::uint32_t blocked = first(i);
      for (const std::string& blocker : task.blockers) {
        if (auto b = ids_.find(blocker)) pairs.emplace_back(*b, blocked);
      }
    }
    std::sort(pairs.begin(), pairs.end());
    pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
    first_dependent_.assign(n + 1, 0);
    dependents_.reserve(pairs.size());
    for (const auto& [blocker, blocked] : pairs) {
      ++first_dependent_[blocker + 1];
      dependents_.push_back(blocked);
      blocked_[blocked] = 1;
    }
    for (std::uint32_t i = 0; i < n; ++i) first_dependent_[i + 1] += first_dependent_[i];
    mark_.assign(n, 0);
  }

  std::uint32_t size() const { return static_cast<std::uint32_t>(nodes_.size()); }
  const Task& task(std::uint32_t node) const { return *nodes_[node]; }
  // Whether an open task blocks the node or names it as parent.
  bool held_back(std::uint32_t node) const { return blocked_[node] || has_open_child_[first(node)]; }

  // Breadth-first over the "blocks" relation; every task reached counts
  // once and the start never counts itself.
  Impact downstream_impact(std::uint32_t start) {
    Impact impact;
    ++epoch_;
    mark_[start] = epoch_;
    queue_.clear();
    for (std::uint32_t d : dependents(start)) {
      if (mark_[d] == epoch_) continue;
      mark_[d] = epoch_;
      queue_.push_back(d);
      ++impact.direct_unblocked;
    }
    for (std::size_t head = 0; head < queue_.size(); ++head) {
      std::uint32_t t = queue_[head];
      ++impact.total_unblocked;
      impact.downstream_score += priority_weight(nodes_[t]->priority);
      for (std::uint32_t u : dependents(t)) {
        if (mark_[u] == epoch_) continue;
        mark_[u] = epoch_;
        queue_.push_back(u);
      }
    }
    return impact;
  }

 private:
  static std::size_t open_count(std::span<const Task> tasks) {
    return static_cast<std::size_t>(
        std::count_if(tasks.begin(), tasks.end(), [](const Task& t) { return t.status == TaskStatus::Open; }));
  }
  // The first node with the id of `node`.
  std::uint32_t first(std::uint32_t node) const { return first_of_.empty() ? node : first_of_[node]; }
  std::span<const std::uint32_t> dependents(std::uint32_t node) const {
    return std::span(dependents_).subspan(first_dependent_[node], first_dependent_[node + 1] - first_dependent_[node]);
  }

  std::vector<const Task*> nodes_;
  // Node by id: the first node with it.
  IdTable ids_;
  // first(node) for every node, once an id is met twice; empty before.
  std::vector<std::uint32_t> first_of_;
  // Both of first nodes only.
  std::vector<std::uint8_t> has_open_child_;
  std::vector<std::uint8_t> blocked_;
  // The dependents of node i are dependents_[first_dependent_[i] ..
  // first_dependent_[i + 1]), ascending.
  std::vector<std::uint32_t> first_dependent_;
  std::vector<std::uint32_t> dependents_;
  // Visited marks of the current walk: a node is visited when its mark
  // equals the epoch, so no walk clears the whole table.
  std::vector<std::uint32_t> mark_;
  std::uint32_t epoch_ = 0;
  std::vector<std::uint32_t> queue_;
};

// A scored candidate before it is kept: its texts are copied only for the
// few that are.
struct Scored {
  std::uint32_t node;
  Impact impact;
  double score;
};

}  // namespace

std::string_view score_mode_word(ScoreMode mode) {
  return mode == ScoreMode::Impact ? "impact" : "effort";
}

std::optional<ScoreMode> parse_score_mode(std::string_view word) {
  if (word == "impact") return ScoreMode::Impact;
  if (word == "effort") return ScoreMode::Effort;
  return std::nullopt;
}

double next_score(ScoreMode mode, double downstream, double pw, double ew) {
  // The fourth root as two square roots, which the processor computes
  // without the maths library; for the effort weights 1, 2 and 3 it is the
  // same double as pow(ew, 0.25), so scores and their order are unchanged.
  if (mode == ScoreMode::Impact) return (downstream + 1.0) * pw / std::sqrt(std::sqrt(ew));
  return (downstream * 0.25 + 1.0) * pw / (ew * ew);
}

std::vector<ScoredCandidate> rank_candidates(std::span<const Task> tasks, ScoreMode mode, std::size_t limit) {
  if (limit == 0) return {};
  BlockerGraph graph(tasks);
  std::vector<Scored> scored;
  for (std::uint32_t i = 0; i < graph.size(); ++i) {
    if (graph.held_back(i)) continue;
    const Task& task = graph.task(i);
    const Impact impact = graph.downstream_impact(i);
    scored.push_back({i, impact,
                      next_score(mode, impact.downstream_score, priority_weight(task.priority),
                                 effort_weight(task.effort))});
  }

  // The full id breaks short-id ties, which makes the order total, so a
  // partial sort gives the same first `limit` results.
  auto before = [&](const Scored& a, const Scored& b) {
    if (a.score > b.score) return true;
    if (b.score > a.score) return false;
    const std::string& a_id = graph.task(a.node).id;
    const std::string& b_id = graph.task(b.node).id;
    const std::string_view a_short = short_suffix(a_id), b_short = short_suffix(b_id);
    if (a_short != b_short) return a_short < b_short;
    return a_id < b_id;
  };
  const std::size_t keep = std::min(limit, scored.size());
  std::partial_sort(scored.begin(), scored.begin() + static_cast<std::ptrdiff_t>(keep), scored.end(), before);
  std::vector<ScoredCandidate> out;
  out.reserve(keep);
  for (std::size_t i = 0; i < keep; ++i) {
    const Scored& s = scored[i];
    const Task& task = graph.task(s.node);
    ScoredCandidate c;
    c.id = short_id_of(task.id);
    c.title = task.title;
    c.priority = std::string(priority_word(task.priority));
    c.effort = std::string(effort_word(task.effort));
    c.score = s.score;
    c.downstream_score = s.impact.downstream_score;
    c.priority_weight = priority_weight(task.priority);
    c.effort_weight = effort_weight(task.effort);
    c.total_unblocked = s.impact.total_unblocked;
    c.direct_unblocked = s.impact.direct_unblocked;
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace kiv
