// What every command runs with, gathered once by the dispatcher.
#pragma once

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "src/db/read_plan.h"

namespace kiv {

struct CommandContext {
  // The working directory; empty for a command that never reads it.
  std::filesystem::path dir;
  // The project named by --project, else by KIV_PROJECT; none selects the
  // project bound to `dir` or one of its ancestors.
  std::optional<std::string> project;
  // --json: results as JSON.
  bool json = false;
  // Where results go; notes, warnings and errors go to standard error.
  std::FILE* out = stdout;
  // How the command reads its project, from its record (read_plan in
  // src/cmd/command.h); the command hands it to the open.
  ReadPlan read;

  // What a child process of the command (the editor) finds in its
  // environment beside kiv's own: the chosen project as KIV_PROJECT, so that
  // a kiv it runs works on the same project. kiv's own environment is never
  // changed; inside kiv the project travels in `project`.
  std::vector<std::pair<std::string, std::string>> child_environment() const {
    if (!project) return {};
    return {{"KIV_PROJECT", *project}};
  }
};

}  // namespace kiv
