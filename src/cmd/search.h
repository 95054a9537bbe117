// The `search` command. Searches tasks by title or description.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "src/cmd/command.h"
#include "src/cmd/context.h"
#include "src/db/task.h"
#include "src/error.h"

namespace kiv {

// Opens the current project and prints, in id order, the tasks that are
// not deleted and whose title, or else description, contains `query`
// ignoring case (full Unicode lower-casing of both sides): the table ID,
// TITLE without a header row, or with `ctx.json` the array of task objects.
// An empty query matches every task.
Result<> run_search(const CommandContext& ctx, std::string_view query);

// Keeps, in order, the tasks whose lower-cased title contains
// `lowered_query`, or whose lower-cased description does.
void retain_search_matches(std::vector<Task>& tasks, std::string_view lowered_query);

namespace cmd {

// The parsed arguments of `search` (a command record, see src/cmd/command.h).
struct Search {
  static constexpr std::string_view kName = "search";
  std::string query{};
  bool operator==(const Search&) const = default;

  static cli::CommandSpec spec();
  static Search read(cli::Fields& fields);
  Result<> run(const CommandContext& ctx) const;
};

}  // namespace cmd

}  // namespace kiv
