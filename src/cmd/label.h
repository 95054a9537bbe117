// The `label` command. Adds, removes and lists labels.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <variant>

#include "src/cmd/command.h"
#include "src/cmd/context.h"
#include "src/error.h"

namespace kiv {

// The subcommands of `label`, each with its arguments.
struct LabelCommand {
  struct Add {
    std::string id;
    std::string label;
    bool operator==(const Add&) const = default;
  };
  struct Rm {
    std::string id;
    std::string label;
    bool operator==(const Rm&) const = default;
  };
  struct List {
    std::string id;
    bool operator==(const List&) const = default;
  };
  struct ListAll {
    bool operator==(const ListAll&) const = default;
  };

  std::variant<Add, Rm, List, ListAll> value;
  bool operator==(const LabelCommand&) const = default;
};

Result<> run_label(const CommandContext& ctx, const LabelCommand& command);

namespace cmd {

// `label`: manage labels.
struct Label {
  static constexpr std::string_view kName = "label";
  LabelCommand command;
  bool operator==(const Label&) const = default;

  static cli::CommandSpec spec();
  static std::expected<Label, cli::ConversionError> read(const cli::Matches& matches);
  Result<> run(const CommandContext& ctx) const;
  // Only `label list-all` reads every task.
  ReadPlan read_plan() const {
    return {.tasks = std::holds_alternative<LabelCommand::ListAll>(command.value) ? StateRead::kEveryTask
                                                                                  : StateRead::kFewTasks};
  }
};

}  // namespace cmd

}  // namespace kiv
