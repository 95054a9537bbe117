#include "src/cli/entry.h"

#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <system_error>
#include <vector>

#include "src/cli/command_line.h"
#include "src/cli/dispatch.h"
#include "src/text/utf8.h"

namespace kiv {
namespace {

// With a handler installed (rather than the default action), a write to a
// pipe nobody reads fails with EPIPE instead of killing the process. Unlike
// an ignored signal, a handler does not carry over into programs we start.
void on_sigpipe(int) {}

void catch_sigpipe() {
  struct sigaction action {};
  action.sa_handler = on_sigpipe;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGPIPE, &action, nullptr);
}

// Whether standard output is a pipe or socket whose reading end is gone.
bool stdout_reader_gone() {
  pollfd fd{STDOUT_FILENO, POLLOUT, 0};
  return poll(&fd, 1, 0) == 1 && (fd.revents & POLLERR) != 0;
}

enum class Flushed { kOk, kReaderGone, kFailed };

// Flushes standard output and tells whether everything written reached it.
Flushed flush_stdout(int& error_number) {
  errno = 0;
  bool failed = std::fflush(stdout) != 0;
  error_number = errno;
  failed = failed || std::ferror(stdout) != 0;
  if (!failed) return Flushed::kOk;
  if (error_number == EPIPE || stdout_reader_gone()) return Flushed::kReaderGone;
  return Flushed::kFailed;
}

// Ends a run that would exit with `status`: a failed write to standard
// output turns success into status 1 with an error report.
int finish(int status) {
  int error_number = 0;
  switch (flush_stdout(error_number)) {
    case Flushed::kOk:
    case Flushed::kReaderGone:
      return status;
    case Flushed::kFailed: {
      Error error("failed to write to standard output");
      if (error_number != 0) {
        error = Error(std::strerror(error_number)).context("failed to write to standard output");
      }
      write_error_report(stderr, error, stderr_style());
      return 1;
    }
  }
  return status;
}

}  // namespace

void write_error_report(std::FILE* out, const Error& error, const TermStyle& style) {
  // Written with stdio, which reports a failed write instead of throwing:
  // the report has no failure path of its own.
  // Messages quote what the user, a file or a peer gave: each stays one
  // line, and no control character reaches the terminal.
  std::string text = fmt::format("{}error:{} {}\n", style.red, style.reset, escape_controls(error.message(), false));
  for (const auto& cause : error.causes()) {
    text += fmt::format("{}caused by:{} {}\n", style.red, style.reset, escape_controls(cause, false));
  }
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
}

int run_main(int argc, char** argv) {
  catch_sigpipe();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::string program = cli::program_name(argc > 0 ? argv[0] : nullptr);

  auto parsed = cli::parse_command_line(program, args);
  if (auto* exit = std::get_if<cli::ParseExit>(&parsed)) {
    std::fwrite(exit->text.data(), 1, exit->text.size(), exit->to_stdout ? stdout : stderr);
    return finish(exit->status);
  }

  Result<> result;
  try {
    result = dispatch(std::get<Cli>(parsed));
  } catch (const std::system_error& e) {
    // fmt reports failed writes by throwing.
    if (e.code().value() == EPIPE || stdout_reader_gone()) return 0;
    result = std::unexpected(Error(e.what()));
  } catch (const std::bad_alloc&) {
    result = std::unexpected(Error("out of memory"));
  } catch (const std::exception& e) {
    result = std::unexpected(Error(e.what()));
  }
  if (!result) {
    std::fflush(stdout);
    write_error_report(stderr, result.error(), stderr_style());
    return 1;
  }
  return finish(0);
}

}  // namespace kiv
