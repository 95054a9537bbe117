// The `export` command. Writes every task, deleted ones included, as one
// compact JSON object per line on standard output, in ascending id order.
#pragma once

#include <filesystem>

#include "src/cmd/command.h"
#include "src/cmd/context.h"
#include "src/error.h"

namespace kiv {

// Reads only; takes no lock.
Result<> run_export(const CommandContext& ctx);

namespace cmd {

// The parsed arguments of `export` (a command record, see src/cmd/command.h).
struct Export {
  static constexpr std::string_view kName = "export";
  bool operator==(const Export&) const = default;

  static cli::CommandSpec spec();
  static Export read(cli::Fields& fields);
  Result<> run(const CommandContext& ctx) const;
};

}  // namespace cmd

}  // namespace kiv
