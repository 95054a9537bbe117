// The `project` command. Manages projects: init, bind, unbind, delete and list.
#pragma once

#include <expected>
#include <string>
#include <variant>

#include "src/cmd/command.h"
#include "src/cmd/context.h"
#include "src/error.h"

namespace kiv {

// The subcommands of `project`, each with its arguments.
struct ProjectCommand {
  struct Init {
    std::string name;
    bool operator==(const Init&) const = default;
  };
  struct Bind {
    std::string name;
    bool operator==(const Bind&) const = default;
  };
  struct Unbind {
    bool operator==(const Unbind&) const = default;
  };
  struct Delete {
    std::string name;
    bool operator==(const Delete&) const = default;
  };
  struct List {
    bool operator==(const List&) const = default;
  };

  std::variant<Init, Bind, Unbind, Delete, List> value;
  bool operator==(const ProjectCommand&) const = default;
};

// Looks up the current directory (for every subcommand), runs the storage
// operation of the subcommand and reports it: a note on standard error for
// init, unbind and delete, a "bound {dir} -> {name}" line on standard
// output for bind, the names one per line for list; with `ctx.json` one JSON
// document on standard output and nothing on standard error. A storage
// error is returned unchanged and nothing is printed.
Result<> run_project(const CommandContext& ctx, const ProjectCommand& command);

namespace cmd {

// `project`: manage projects.
struct Project {
  static constexpr std::string_view kName = "project";
  ProjectCommand command;
  bool operator==(const Project&) const = default;

  static cli::CommandSpec spec();
  static std::expected<Project, cli::ConversionError> read(const cli::Matches& matches);
  Result<> run(const CommandContext& ctx) const;
};

}  // namespace cmd

}  // namespace kiv
