// The next-task recommendation: which open tasks to take up first.
//
// From the loaded tasks (deleted ones left out) it builds a blocker graph
// among the open tasks, takes as candidates the open tasks that no open task
// blocks and that no open task names as parent, scores each by the
// priority-weighted open work it unblocks (directly or through a chain of
// blockers) against its effort, and orders them best first.
//
// The graph is keyed by the full task id; the short id ("kiv-" and the last
// seven characters) is only what a ranking shows and the tie-breaker of its
// order. Two tasks whose ids end in the same seven characters stay two tasks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "src/db/task.h"

namespace kiv {

enum class ScoreMode { Impact, Effort };

// "impact" or "effort".
std::string_view score_mode_word(ScoreMode mode);
// The exact words only: no case folding, no trimming.
std::optional<ScoreMode> parse_score_mode(std::string_view word);

// One open task, as the ranking knows it.
struct NextCandidate {
  std::string id;        // full task id: the key of the graph
  std::string short_id;  // what the ranking shows
  std::string title;
  std::string priority;            // "high", "medium" or "low"
  std::string effort;              // "low", "medium" or "high"
  std::uint32_t priority_rank = 2;  // 1 high, 2 medium, 3 low
  std::uint32_t effort_rank = 2;    // 1 low, 2 medium, 3 high
};

// A blocker relation between two full ids; the blocker may be in any state
// or missing altogether: the ranking keeps only edges between open tasks.
struct BlockerEdge {
  std::string blocked;
  std::string blocker;
};

// One recommendation.
struct ScoredCandidate {
  std::string id;  // the short id
  std::string title;
  std::string priority;
  std::string effort;
  double score = 0.0;
  double downstream_score = 0.0;  // priority weights of all open tasks unblocked
  double priority_weight = 0.0;   // 3.0 high, 2.0 medium, 1.0 low
  double effort_weight = 0.0;     // 1.0 low, 2.0 medium, 3.0 high
  std::uint64_t total_unblocked = 0;
  std::uint64_t direct_unblocked = 0;
};

// One candidate per open task, in the order of `tasks`.
std::vector<NextCandidate> next_candidates(const std::vector<Task>& tasks);

// For each open task in order, one edge per entry of its blockers, in order.
std::vector<BlockerEdge> blocker_edges(const std::vector<Task>& tasks);

// The full ids of the parents of open tasks, whatever the parent's state.
std::unordered_set<std::string> open_parent_ids(const std::vector<Task>& tasks);

// The score of a candidate with downstream score `downstream`, priority
// weight `pw` and effort weight `ew`.
double next_score(ScoreMode mode, double downstream, double pw, double ew);

// The recommendations, best first, at most `limit` of them (0 gives none).
// Equal scores come in ascending short-id order (then full-id order, so the
// order is total). Requires: the candidates' ids are distinct.
std::vector<ScoredCandidate> rank_candidates(const std::vector<NextCandidate>& candidates,
                                             const std::vector<BlockerEdge>& edges,
                                             const std::unordered_set<std::string>& open_parents,
                                             ScoreMode mode, std::size_t limit);

}  // namespace kiv
