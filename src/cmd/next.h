// The `next` command. Recommends the next tasks to work on by score.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/cmd/command.h"
#include "src/cmd/context.h"
#include "src/error.h"
#include "src/task/next_model.h"

namespace kiv {

// Checks the mode word ("impact" or "effort", exactly) before the project is
// opened, ranks the open tasks and prints the result on standard output.
// Reads only.
Result<> run_next(const CommandContext& ctx, std::string_view mode, bool verbose,
                  std::size_t limit);

// The JSON object of one result row (members in key order), `rank` counted
// from 1.
nlohmann::json scored_candidate_json(std::size_t rank, const ScoredCandidate& candidate);

// Everything `next` prints for `ranked`: "No open tasks." (or "[]") when it
// is empty; otherwise the JSON line, or the table followed, with `verbose`,
// by the explanation of every score. Ends with a line feed.
std::string render_next(const std::vector<ScoredCandidate>& ranked, ScoreMode mode, bool verbose,
                        bool colour);

namespace cmd {

// The parsed arguments of `next` (a command record, see src/cmd/command.h).
struct Next {
  static constexpr std::string_view kName = "next";
  std::string mode{};
  bool verbose = false;
  std::size_t limit = 0;
  bool operator==(const Next&) const = default;

  static cli::CommandSpec spec();
  static Next read(cli::Fields& fields);
  Result<> run(const CommandContext& ctx) const;
};

}  // namespace cmd

}  // namespace kiv
