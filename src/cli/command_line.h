// From process arguments to the Cli record: kiv's command-line table run
// through the parser, then the matches converted into typed records.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "src/args/fields.h"
#include "src/args/parser.h"
#include "src/cli/cli.h"

namespace kiv::cli {

// Converts the parser's matches into a Cli record. A value stored under an
// id with another type than the record expects is a broken definition and
// stops the process.
std::expected<Cli, ConversionError> to_cli(const Matches& matches);

// Parses `args` (without the program name) into a Cli record, or the text
// and exit status the process ends with (help, version, usage errors, and
// conversion errors rendered as usage errors).
std::variant<Cli, ParseExit> parse_command_line(std::string_view program,
                                                std::span<const std::string> args);

// The name usage lines show: the file name of argv[0] when it is valid
// UTF-8 and not empty, else "kiv".
std::string program_name(const char* argv0);

}  // namespace kiv::cli
