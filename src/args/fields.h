// Reading the parser's matches into typed command records.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/args/parser.h"

namespace kiv::cli {

// A disagreement between the command-line table and a command record; with
// the table as it stands none can occur.
struct ConversionError {
  enum class Kind { kMissingArgument, kMissingSubcommand, kInvalidSubcommand };
  Kind kind;
  std::string message;
};

ConversionError missing_subcommand();
ConversionError invalid_subcommand(std::string_view name);

// Reads one level of matches into record fields. The first missing value is
// kept as the error; later reads return empty values. A value stored under
// an id with another type than the read asks for is a broken definition and
// stops the process.
class Fields {
 public:
  explicit Fields(const Matches& matches) : matches_(matches) {}

  bool flag(std::string_view id);
  std::string text(std::string_view id);
  std::size_t count(std::string_view id);
  std::optional<std::string> optional_text(std::string_view id);
  std::vector<std::string> list(std::string_view id);

  const std::optional<ConversionError>& error() const { return error_; }

 private:
  template <class T>
  const T* get(std::string_view id, const char* wanted);
  template <class T>
  T required(std::string_view id, const char* wanted);

  const Matches& matches_;
  std::optional<ConversionError> error_;
};

// Selects the nested record named by the subcommand of `matches`: `make`
// fills `record` from the subcommand's fields and returns false for an
// unknown name.
template <class Record, class Make>
std::expected<Record, ConversionError> read_subcommand(const Matches& matches, Make make) {
  if (!matches.subcommand_name()) return std::unexpected(missing_subcommand());
  const std::string& name = *matches.subcommand_name();
  Fields fields(*matches.subcommand());
  Record record;
  if (!make(name, fields, record)) return std::unexpected(invalid_subcommand(name));
  if (fields.error()) return std::unexpected(*fields.error());
  return record;
}

}  // namespace kiv::cli
