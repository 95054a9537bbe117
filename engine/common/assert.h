// Stopping the process on a broken internal invariant.
//
// Anything that bytes from a file or a peer can cause must be returned as an
// error value instead; these macros are for states the engine itself must
// never reach. Each prints its message (first, on a line of its own, so that
// tests can match its beginning) and the source location to standard error,
// then aborts.
#pragma once

#include <source_location>
#include <string_view>

#include <fmt/format.h>

namespace quib {

// Prints `message` and `where` to standard error and aborts. Never returns.
[[noreturn]] void fatal(std::string_view message,
                        std::source_location where = std::source_location::current());

}  // namespace quib

// Stops with "assertion failed: <cond as written>" when `cond` is false.
#define QUIB_ASSERT(cond)                                     \
  do {                                                        \
    if (!(cond)) [[unlikely]]                                 \
      ::quib::fatal("assertion failed: " #cond);              \
  } while (0)

// Stops with the formatted message when `cond` is false. The format string
// and its arguments follow fmt's rules; they are only evaluated on failure.
#define QUIB_ASSERT_MSG(cond, ...)                            \
  do {                                                        \
    if (!(cond)) [[unlikely]]                                 \
      ::quib::fatal(::fmt::format(__VA_ARGS__));              \
  } while (0)

// Stops with a formatted message unconditionally.
#define QUIB_PANIC(...) ::quib::fatal(::fmt::format(__VA_ARGS__))

// Marks a branch the engine's own invariants rule out.
#define QUIB_UNREACHABLE() ::quib::fatal("internal error: entered unreachable code")
