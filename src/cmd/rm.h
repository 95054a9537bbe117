// The `rm` command. Soft-deletes tasks (with --recursive their subtrees) in one write.
#pragma once

#include <filesystem>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "src/cmd/command.h"
#include "src/cmd/context.h"
#include "src/db/task.h"
#include "src/error.h"

namespace kiv {

// Adds `id` and, through parent links, every descendant among the live
// tasks of `tasks` to `set`. Each id is visited once, so parent-link cycles
// end; the walk keeps its own stack, so any depth is fine.
void collect_subtree_ids(const std::vector<Task>& tasks, const std::string& id,
                         std::set<std::string>& set);

Result<> run_rm(const CommandContext& ctx, std::span<const std::string> references,
                bool recursive, bool force);

namespace cmd {

// The parsed arguments of `rm` (a command record, see src/cmd/command.h).
struct Rm {
  static constexpr std::string_view kName = "rm";
  bool force = false;
  bool recursive = false;
  std::vector<std::string> ids{};
  bool operator==(const Rm&) const = default;

  static cli::CommandSpec spec();
  static Rm read(cli::Fields& fields);
  Result<> run(const CommandContext& ctx) const;
};

}  // namespace cmd

}  // namespace kiv
