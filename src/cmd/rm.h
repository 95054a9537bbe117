// The `rm` command. Soft-deletes tasks (with --recursive their subtrees) in one write.
#pragma once

#include <filesystem>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "src/db/task.h"
#include "src/cmd/context.h"
#include "src/error.h"

namespace kiv {

// Adds `id` and, through parent links, every descendant among the live
// tasks of `tasks` to `set`. Each id is visited once, so parent-link cycles
// end; the walk keeps its own stack, so any depth is fine.
void collect_subtree_ids(const std::vector<Task>& tasks, const std::string& id,
                         std::set<std::string>& set);

Result<> run_rm(const CommandContext& ctx, std::span<const std::string> references,
                bool recursive, bool force);

}  // namespace kiv
