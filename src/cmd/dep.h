// The `dep` command. Adds, removes and shows dependencies between tasks.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "src/cmd/command.h"
#include "src/cmd/context.h"
#include "src/db/task.h"
#include "src/error.h"

namespace kiv {

// The subcommands of `dep`, each with its arguments.
struct DepCommand {
  struct Add {
    std::string child;
    std::string parent;
    bool operator==(const Add&) const = default;
  };
  struct Rm {
    std::string child;
    std::string parent;
    bool operator==(const Rm&) const = default;
  };
  struct Tree {
    std::string id;
    bool operator==(const Tree&) const = default;
  };

  std::variant<Add, Rm, Tree> value;
  bool operator==(const DepCommand&) const = default;
};

// Whether making `child` blocked by `blocker` would close a cycle in the
// blocked-by graph of `tasks` (all of them, closed and deleted ones too):
// true when `child` can be reached from `blocker`, or the two are equal.
// Walks with its own queue, so any depth is fine.
bool would_create_cycle(const std::vector<Task>& tasks, std::string_view child,
                        std::string_view blocker);

Result<> run_dep(const CommandContext& ctx, const DepCommand& command);

namespace cmd {

// `dep`: manage dependencies / blockers.
struct Dep {
  static constexpr std::string_view kName = "dep";
  DepCommand command;
  bool operator==(const Dep&) const = default;

  static cli::CommandSpec spec();
  static std::expected<Dep, cli::ConversionError> read(const cli::Matches& matches);
  Result<> run(const CommandContext& ctx) const;
};

}  // namespace cmd

}  // namespace kiv
