// The program's outer shell: parse the command line, dispatch, and turn the
// outcome into the exit status and the error report.
#pragma once

#include <cstdio>

#include "src/error.h"
#include "src/output/term_style.h"

namespace kiv {

// Runs kiv with the process arguments and returns the exit status: 0 on
// success, 1 when the command returned an error chain (or standard output
// could not be written), 2 for usage errors; help and version end as the
// parser says. A closed pipe on standard output ends the run quietly with
// the status it would have had.
int run_main(int argc, char** argv);

// Writes `error` to `out`: a line "error: <message>", then one line
// "caused by: <cause>" per cause, outermost first, the labels in `style.red`.
void write_error_report(std::FILE* out, const Error& error, const TermStyle& style);

}  // namespace kiv
