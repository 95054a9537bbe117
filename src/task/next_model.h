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
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/db/task.h"

namespace kiv {

enum class ScoreMode { Impact, Effort };

// "impact" or "effort".
std::string_view score_mode_word(ScoreMode mode);
// The exact words only: no case folding, no trimming.
std::optional<ScoreMode> parse_score_mode(std::string_view word);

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

// The score of a candidate with downstream score `downstream`, priority
// weight `pw` and effort weight `ew`.
double next_score(ScoreMode mode, double downstream, double pw, double ew);

// The recommendations among `tasks`, best first, at most `limit` of them
// (0 gives none). Equal scores come in ascending short-id order (then
// full-id order, so the order is total). Requires: the open tasks' ids are
// distinct.
std::vector<ScoredCandidate> rank_candidates(std::span<const Task> tasks, ScoreMode mode, std::size_t limit);

}  // namespace kiv
