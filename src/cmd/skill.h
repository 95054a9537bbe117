// The `skill` command. Installs the agent skill file.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "src/cmd/command.h"
#include "src/cmd/context.h"
#include "src/error.h"

namespace kiv {

// Writes the built-in skill text to <skills dir>/managing-tasks-with-kiv/SKILL.md,
// creating the folders, and reports the path in the note "wrote {path}" on
// standard error. The skills directory is `dir` when given, else
// $XDG_CONFIG_HOME/agents/skills (when set and not empty), else
// $HOME/.config/agents/skills; with neither variable usable it fails with
// "neither $XDG_CONFIG_HOME nor $HOME is set". Failures to create the
// folder or write the file are the operating system's errors, unadorned.
Result<> run_skill(const CommandContext& ctx, std::optional<std::string_view> dir);

// The skills directory chosen as above, without touching the disk.
Result<std::filesystem::path> skills_dir(std::optional<std::string_view> dir);

namespace cmd {

// `skill`. Runs without reading the working directory.
struct Skill {
  static constexpr std::string_view kName = "skill";
  static constexpr bool kReadsDirectory = false;
  std::optional<std::string> dir{};
  bool operator==(const Skill&) const = default;

  static cli::CommandSpec spec();
  static Skill read(cli::Fields& fields);
  Result<> run(const CommandContext& ctx) const;
};

}  // namespace cmd

}  // namespace kiv
