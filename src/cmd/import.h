// The `import` command. Reads tasks from a JSON Lines file ("-" for standard
// input) and writes each line over the task of its id, one delta file per
// line; the lines before a failing one stay imported, the lines after it are
// not read.
#pragma once

#include <filesystem>
#include <string_view>

#include "src/cmd/command.h"
#include "src/cmd/context.h"
#include "src/db/edits.h"
#include "src/error.h"

namespace kiv {

// Opens the project for writing (its write lock held until the end), then
// the input; an input that cannot be opened fails with the system's
// description alone ("{text} (os error {n})").
Result<> run_import(const CommandContext& ctx, std::string_view file);

// Checks a parsed line in the order id, priority, status, effort, parent,
// and makes the id and a non-empty parent canonical (an empty parent means
// none). Errors: "invalid task id '{id}'" (with its cause), "invalid
// priority '{}'", "invalid status '{}'", "invalid effort '{}'".
Result<> check_import_record(ImportTask& record);

namespace cmd {

// The parsed arguments of `import` (a command record, see src/cmd/command.h).
struct Import {
  static constexpr std::string_view kName = "import";
  std::string file{};
  bool operator==(const Import&) const = default;

  static cli::CommandSpec spec();
  static Import read(cli::Fields& fields);
  Result<> run(const CommandContext& ctx) const;
};

}  // namespace cmd

}  // namespace kiv
