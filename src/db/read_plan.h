// How a command reads its project, decided once from the command's record
// (src/cmd/command.h) and passed down to the open that loads it, as a
// storage engine takes its read options with each call rather than from
// settings of the process.
#pragma once

#include <cstdint>

#include "engine/common/image_check.h"

namespace kiv {

// How much of a project's state a command reads: every task (a listing, a
// search, a check of the whole project) or the few named on its command
// line. Helper threads pay for themselves only on a read of every task.
enum class StateRead { kEveryTask, kFewTasks };

struct ReadPlan {
  StateRead tasks = StateRead::kEveryTask;
  // OnRead (what a command that reads a few tasks wants): a damaged
  // container entry of the base fails the first read of its block instead
  // of the open. Whole: for a command that reads or rewrites everything, or
  // whose job is to check the project.
  quib::ImageCheck check = quib::ImageCheck::OnRead;

  bool operator==(const ReadPlan&) const = default;
};

// The most threads the load of a base snapshot of `snapshot_bytes` under
// `plan` may use, the calling one among them: helpers only for a read of
// every task of a large project, since starting them (a thread and a fresh
// heap each) costs more than a small or narrow read could save.
unsigned load_threads(const ReadPlan& plan, std::uintmax_t snapshot_bytes);

}  // namespace kiv
