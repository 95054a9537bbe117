/*
 * Turns the process arguments into a Cli record, or into the text and status to exit with.
 * parse_command_line runs the parser over the table from definition() and passes the matches to
 * to_cli, which reads the global options and then lets to_command pick the record type whose kName
 * equals the chosen subcommand. Conversion errors travel back up as values and become a usage
 * error at the top.
 */
#include "src/cli/command_line.h"

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "src/cli/definition.h"
#include "src/error.h"
#include "src/text/utf8.h"

namespace kiv::cli {
namespace {

// Chooses the reading style at compile time. A record read from Fields is built first and checked
// afterwards through fields.error(), so on an error the finished record is dropped; a record read
// from Matches reports its own error.
template <class Record>
std::expected<Command, ConversionError> read_record(const Matches& matches) {
  if constexpr (ReadFromFields<Record>) {
    Fields fields(matches);
    Record record = Record::read(fields);
    if (fields.error()) return std::unexpected(*fields.error());
    return Command{std::move(record)};
  } else {
    auto record = Record::read(matches);
    KIV_RETURN_IF_ERROR(record);
    return Command{std::move(*record)};
  }
}

// The record of the command that `matches` selected, read from its matches.
template <class... Records>
std::expected<Command, ConversionError> to_command(const Matches& matches,
                                                   const std::variant<Records...>*) {
  // A record in the variant that lacks a required member stops the build here.
  static_assert((CommandRecord<Records> && ...));
  if (!matches.subcommand_name()) return std::unexpected(missing_subcommand());
  const std::string& name = *matches.subcommand_name();
  const Matches& sub = *matches.subcommand();
  // The fold runs left to right and skips the rest once a record was read, even if that read
  // failed. For "list", Project and Create do not match, List is read, and the later names are not
  // compared.
  std::optional<std::expected<Command, ConversionError>> command;
  ((command || name != Records::kName ? void() : void(command = read_record<Records>(sub))), ...);
  if (!command) return std::unexpected(invalid_subcommand(name));
  return std::move(*command);
}

}  // namespace

std::expected<Cli, ConversionError> to_cli(const Matches& matches) {
  Fields fields(matches);
  Cli cli;
  cli.json = fields.flag("json");
  if (fields.error()) return std::unexpected(*fields.error());
  cli.project = fields.optional_text("project");
  // The null pointer only carries the variant's type, from which Records is deduced; it is never
  // dereferenced.
  auto command = to_command(matches, static_cast<const decltype(Command::value)*>(nullptr));
  KIV_RETURN_IF_ERROR(command);
  cli.command = std::move(*command);
  return cli;
}

std::variant<Cli, ParseExit> parse_command_line(std::string_view program,
                                                std::span<const std::string> args) {
  ParseOutcome outcome = parse(definition(), program, args);
  if (auto* exit = std::get_if<ParseExit>(&outcome)) return std::move(*exit);
  auto cli = to_cli(std::get<Matches>(outcome));
  if (!cli) {
    // Status 2 with false for standard output makes run_main write the text to standard error.
    return ParseExit{2, false, usage_error(definition(), program, {}, cli.error().message)};
  }
  return std::move(*cli);
}

std::string program_name(const char* argv0) {
  std::string_view path = argv0 != nullptr ? argv0 : "";
  // "/usr/bin/kiv" becomes "kiv"; a path ending in a slash becomes empty and takes the fallback
  // below.
  if (auto slash = path.rfind('/'); slash != std::string_view::npos) {
    path.remove_prefix(slash + 1);
  }
  if (path.empty() || !is_valid_utf8(path)) return "kiv";
  return std::string(path);
}

}  // namespace kiv::cli
