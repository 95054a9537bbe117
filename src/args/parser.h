// A small table-driven command-line parser. A command is described by a
// CommandSpec tree; parse() checks a word list against it and yields the
// matched values, or the text and exit status the process must end with
// (help, version and usage errors).
//
// Rules it enforces, whatever the table says:
// - every argument must be valid UTF-8;
// - a flag or single-value option may be given at most once;
// - a count option takes strict unsigned decimal (digits, an optional leading
//   "+"), with no sign, hex, blanks or overflow;
// - global options are accepted at every level, before or after subcommands;
// - "--" ends option parsing for the rest of the line.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kiv::cli {

enum class ArgKind {
  kFlag,            // no value; present means true
  kText,            // exactly one value
  kPositional,      // one positional value
  kPositionalList,  // all remaining positionals, one or more
  kCount,           // one unsigned decimal value
};

struct ArgSpec {
  std::string_view id{};         // the field name the value is stored under
  char short_name = 0;           // 0: no short form
  std::string_view long_name{};  // without the leading "--"; empty: none
  std::string_view value_name{};
  ArgKind kind = ArgKind::kFlag;
  bool required = false;  // positionals only: the line is rejected without it
  std::optional<std::string_view> default_value{};
  std::string_view help{};
  bool global = false;  // accepted in every subcommand below its command too
};

struct CommandSpec {
  std::string_view name{};
  std::string_view alias{};  // visible alias; empty: none
  std::string_view about{};
  std::string_view version{};  // non-empty: the command takes -V/--version
  std::vector<ArgSpec> args{};
  // A command with subcommands requires one, shows its help (on standard
  // error, status 2) when nothing follows its name, and has a "help"
  // subcommand.
  std::vector<CommandSpec> subcommands{};
};

using Value = std::variant<bool, std::string, std::vector<std::string>, std::size_t>;

// The values matched at one command level. Global options are stored in the
// root's matches, wherever on the line they were given.
class Matches {
 public:
  // Returns the value stored under `id`, or nullptr when the argument was
  // neither given nor defaulted.
  const Value* find(std::string_view id) const;
  void set(std::string_view id, Value value);

  // The canonical name of the matched subcommand, and its matches.
  const std::optional<std::string>& subcommand_name() const { return subcommand_name_; }
  const Matches* subcommand() const { return subcommand_.get(); }
  Matches& set_subcommand(std::string name);

 private:
  std::vector<std::pair<std::string, Value>> values_;
  std::optional<std::string> subcommand_name_;
  std::unique_ptr<Matches> subcommand_;
};

// How the process ends instead of running a command.
struct ParseExit {
  int status = 0;
  bool to_stdout = false;  // false: standard error
  std::string text;
};

using ParseOutcome = std::variant<Matches, ParseExit>;

// Parses `args` (the process arguments without the program name) against
// `root`. `program` is the name shown in usage lines.
ParseOutcome parse(const CommandSpec& root, std::string_view program,
                   std::span<const std::string> args);

// The usage-error text (message, usage line of the command named by `path`,
// a pointer to --help), as parse() renders it. `path` lists the command
// names below the root; an empty path names the root.
std::string usage_error(const CommandSpec& root, std::string_view program,
                        std::span<const std::string_view> path, std::string_view message);

// Reads a count value: digits with an optional leading "+", fitting in
// std::size_t. Anything else gives no value.
std::optional<std::size_t> parse_count(std::string_view text);

}  // namespace kiv::cli
