// The kiv command line as a table: every subcommand, alias, option, default
// and help text. The conversion into the Cli record looks values up by the
// argument ids used here, which are the record's field names.
#pragma once

#include "src/cli/parser.h"

namespace kiv::cli {

// The root command. The table is built once and lives for the process.
const CommandSpec& definition();

}  // namespace kiv::cli
