// The `doctor` command. Diagnoses the project's task graph and, with fix,
// applies the repairs that lose no task, all in one delta file.
#pragma once

#include <filesystem>

#include "src/cmd/command.h"
#include "src/cmd/context.h"
#include "src/error.h"

namespace kiv {

// The text report goes to standard error, the JSON report (with `ctx.json`) to
// standard output. Findings are no failure. With `fix` the project is opened
// for writing (its write lock held for the run).
Result<> run_doctor(const CommandContext& ctx, bool fix);

namespace cmd {

// The parsed arguments of `doctor` (a command record, see src/cmd/command.h).
struct Doctor {
  static constexpr std::string_view kName = "doctor";
  // A check of the project reads every block of its image.
  static constexpr ReadPlan kReadPlan = {.check = quib::ImageCheck::Whole};
  bool fix = false;
  bool operator==(const Doctor&) const = default;

  static cli::CommandSpec spec();
  static Doctor read(cli::Fields& fields);
  Result<> run(const CommandContext& ctx) const;
};

}  // namespace cmd

}  // namespace kiv
