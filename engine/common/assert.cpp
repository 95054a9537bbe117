/*
 * Prints the message by its length, as a string_view need not end in a null byte, then flushes and
 * aborts.
 */
#include "engine/common/assert.h"

#include <cstdio>
#include <cstdlib>

namespace quib {

void fatal(std::string_view message, std::source_location where) {
  std::fprintf(stderr, "%.*s\n    at %s:%u (%s)\n", static_cast<int>(message.size()), message.data(),
               where.file_name(), static_cast<unsigned>(where.line()), where.function_name());
  std::fflush(stderr);
  std::abort();
}

}  // namespace quib
