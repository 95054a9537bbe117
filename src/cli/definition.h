// The kiv command line as a table: the global options, then every command's
// own line (alias, options, defaults and help texts) in the order of the
// command table. The conversion into the Cli record looks values up by the
// argument ids used there, which are the records' field names.
#pragma once

#include "src/args/parser.h"

namespace kiv::cli {

// The root command. The table is built once and lives for the process.
const CommandSpec& definition();

}  // namespace kiv::cli
