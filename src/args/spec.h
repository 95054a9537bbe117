// Short forms for writing command-line tables.
#pragma once

#include <string_view>
#include <utility>
#include <vector>

#include "src/args/parser.h"

namespace kiv::cli {

// A flag: present means true.
inline ArgSpec flag(std::string_view id, char short_name, std::string_view long_name,
                    std::string_view value_name, std::string_view help) {
  // ArgSpec fields not named in the initializer keep their own defaults, so a flag carries no
  // default value and is not marked required here.
  return ArgSpec{.id = id,
                 .short_name = short_name,
                 .long_name = long_name,
                 .value_name = value_name,
                 .kind = ArgKind::kFlag,
                 .help = help};
}

// An option with one value.
inline ArgSpec text(std::string_view id, char short_name, std::string_view long_name,
                    std::string_view value_name, std::string_view help) {
  // Differs from flag only in the kind, which makes the argument take a value.
  return ArgSpec{.id = id,
                 .short_name = short_name,
                 .long_name = long_name,
                 .value_name = value_name,
                 .kind = ArgKind::kText,
                 .help = help};
}

// Wraps another helper: the spec comes in by value, gets the default and goes out again, as in
// with_default(text("effort", ...), "medium"). A command can then read the option as plain text
// instead of optional text, as `create` does.
inline ArgSpec with_default(ArgSpec arg, std::string_view value) {
  arg.default_value = value;
  return arg;
}

// Sets no short or long name, since a positional is recognised by its place on the command line.
inline ArgSpec positional(std::string_view id, std::string_view value_name, std::string_view help) {
  return ArgSpec{.id = id,
                 .value_name = value_name,
                 .kind = ArgKind::kPositional,
                 .required = true,
                 .help = help};
}

// Starts from positional and lifts only the required mark, so both forms stay alike. `create` uses
// it for the title, whose absence has a meaning of its own.
inline ArgSpec optional_positional(std::string_view id, std::string_view value_name,
                                   std::string_view help) {
  ArgSpec arg = positional(id, value_name, help);
  arg.required = false;
  return arg;
}

// All remaining positionals, one or more.
inline ArgSpec positional_list(std::string_view id, std::string_view value_name,
                               std::string_view help) {
  // The required mark set by positional stays on, which is where "one or more" comes from.
  ArgSpec arg = positional(id, value_name, help);
  arg.kind = ArgKind::kPositionalList;
  return arg;
}

// An empty alias means there is none, as the subcommands of `dep` show.
inline CommandSpec command(std::string_view name, std::string_view alias, std::string_view about,
                           std::vector<ArgSpec> args = {}) {
  return CommandSpec{.name = name, .alias = alias, .about = about, .args = std::move(args)};
}

// Takes no arguments of its own; each subcommand in the list brings its own.
inline CommandSpec group(std::string_view name, std::string_view about,
                         std::vector<CommandSpec> subcommands) {
  return CommandSpec{.name = name, .about = about, .subcommands = std::move(subcommands)};
}

}  // namespace kiv::cli
