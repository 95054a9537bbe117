// What every command runs with, gathered once by the dispatcher.
#pragma once

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kiv {

// How much of a project's state a command reads: every task (a listing, a
// search, a check of the whole project) or the few named on its command
// line. The process is fitted to it before the project opens: helper
// threads pay for themselves only on a read of every task.
enum class StateRead { kEveryTask, kFewTasks };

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
