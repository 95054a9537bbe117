// The `tidy` command. Folds the project's delta files into its base snapshot.
#pragma once

#include <filesystem>

#include "src/cmd/command.h"
#include "src/cmd/context.h"
#include "src/error.h"

namespace kiv {

// Opens the current project for writing and compacts its delta files,
// with the notes "compacting deltas into snapshot..." and "removed {n}
// delta file(s)" on standard error; standard output stays empty.
Result<> run_tidy(const CommandContext& ctx);

namespace cmd {

// The parsed arguments of `tidy` (a command record, see src/cmd/command.h).
struct Tidy {
  static constexpr std::string_view kName = "tidy";
  // Compaction rewrites the whole image, checked first.
  static constexpr ReadPlan kReadPlan = {.check = quib::ImageCheck::Whole};
  bool operator==(const Tidy&) const = default;

  static cli::CommandSpec spec();
  static Tidy read(cli::Fields& fields);
  Result<> run(const CommandContext& ctx) const;
};

}  // namespace cmd

}  // namespace kiv
