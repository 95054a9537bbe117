// The application's error chain: a message plus the causes beneath it.
// Each layer that passes an error up adds one line of context on top.
#pragma once

#include <expected>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace kiv {

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}

  // The outermost message, printed after "error:".
  const std::string& message() const { return message_; }
  // The causes, outermost first, printed one per "caused by:" line.
  const std::vector<std::string>& causes() const { return causes_; }

  // Returns this error under a new outer message; the old message becomes
  // the first cause.
  Error context(std::string outer) && {
    causes_.insert(causes_.begin(), std::move(message_));
    message_ = std::move(outer);
    return std::move(*this);
  }
  Error context(std::string outer) const& { return Error(*this).context(std::move(outer)); }

 private:
  std::string message_;
  std::vector<std::string> causes_;
};

template <class T = void>
using Result = std::expected<T, Error>;

template <class... Args>
std::unexpected<Error> fail(fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected(Error(fmt::format(format, std::forward<Args>(args)...)));
}

// Returns the error of `result`, a failed std::expected held in a variable,
// from the enclosing function; the variable is not used after that.
#define KIV_RETURN_IF_ERROR(result)                                      \
  do {                                                                   \
    if (!(result)) return std::unexpected(std::move((result).error()));  \
  } while (0)

// Evaluates `expr`, a std::expected, and returns its error from the
// enclosing function when it failed; its value is dropped.
#define KIV_TRY(expr)                                                    \
  do {                                                                   \
    if (auto kiv_try_result = (expr); !kiv_try_result) {                 \
      return std::unexpected(std::move(kiv_try_result.error()));         \
    }                                                                    \
  } while (0)

}  // namespace kiv
