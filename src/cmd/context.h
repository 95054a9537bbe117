// What every command runs with, gathered once by the dispatcher.
#pragma once

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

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
};

}  // namespace kiv
