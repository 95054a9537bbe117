// What every command record provides. A record holds one command's parsed
// arguments and lives with the command in src/cmd/<name>.h; the table of
// all records is the Command variant in src/cli/cli.h, which the parser's
// definition, the conversion and the dispatcher walk. A record has:
//
//   static constexpr std::string_view kName;  the word that selects it
//   static cli::CommandSpec spec();            its alias, help text and
//                                              arguments (or subcommands)
//   static R read(cli::Fields& fields);        its fields from the matches,
//     or, for a command with subcommands,
//   static std::expected<R, cli::ConversionError> read(const cli::Matches&);
//   Result<> run(const CommandContext& ctx) const;
//
// and, for a command that never looks at the working directory,
//   static constexpr bool kReadsDirectory = false;
// and, for a command that reads its project other than by the default
// ReadPlan (every task, the image checked on read),
//   static constexpr ReadPlan kReadPlan = {...};
// or, where that depends on its subcommand,
//   ReadPlan read_plan() const;
#pragma once

#include <concepts>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "src/args/fields.h"
#include "src/args/parser.h"
#include "src/args/spec.h"
#include "src/cmd/context.h"
#include "src/error.h"

namespace kiv {

template <class R>
concept ReadFromFields = requires(cli::Fields& fields) {
  { R::read(fields) } -> std::same_as<R>;
};

template <class R>
concept ReadFromMatches = requires(const cli::Matches& matches) {
  { R::read(matches) } -> std::same_as<std::expected<R, cli::ConversionError>>;
};

template <class R>
concept CommandRecord = requires(const R& record, const CommandContext& ctx) {
  { R::kName } -> std::convertible_to<std::string_view>;
  { R::spec() } -> std::same_as<cli::CommandSpec>;
  { record.run(ctx) } -> std::same_as<Result<>>;
}
&&(ReadFromFields<R> || ReadFromMatches<R>);

// Whether the dispatcher reads the working directory before running `R`.
template <CommandRecord R>
constexpr bool reads_directory() {
  if constexpr (requires { R::kReadsDirectory; }) {
    return R::kReadsDirectory;
  } else {
    return true;
  }
}

// How `record` reads its project.
template <CommandRecord R>
constexpr ReadPlan read_plan(const R& record) {
  if constexpr (requires { R::kReadPlan; }) {
    return R::kReadPlan;
  } else if constexpr (requires { { record.read_plan() } -> std::same_as<ReadPlan>; }) {
    return record.read_plan();
  } else {
    return ReadPlan{};
  }
}

// A view of an optional text of a record; valid while the record lives.
inline std::optional<std::string_view> view(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

// Converts an optional word; an absent word stays absent.
template <class T>
Result<std::optional<T>> parse_optional(const std::optional<std::string>& word,
                                        Result<T> (*parse)(std::string_view)) {
  if (!word) return std::optional<T>();
  auto value = parse(*word);
  KIV_RETURN_IF_ERROR(value);
  return std::optional<T>(*value);
}

// The positional task id most commands take.
inline cli::ArgSpec task_id_arg() { return cli::positional("id", "ID", "Task ID"); }

}  // namespace kiv
