/*
 * Walks the word list once, left to right, and fills a tree of Matches, one node for each command
 * level, or stops at the first word that ends the process. run() sends each word other than the
 * first "--" to take_word, take_long or take_short_cluster; an empty optional from them means go
 * on, and a ParseExit is passed straight up. chain_ and stores_ grow together when a subcommand is
 * entered, so messages, option lookup and storing follow the deepest level reached. finish() runs
 * after the last word, because it takes a value not yet stored as not given.
 */
#include "src/args/parser.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "src/text/utf8.h"

namespace kiv::cli {

// The pointer leads into values_, so a later set() of a new id may leave it dangling.
const Value* Matches::find(std::string_view id) const {
  for (const auto& [key, value] : values_) {
    if (key == id) return &value;
  }
  return nullptr;
}

// Replaces in place, so an id occurs once; the growing positional list relies on this.
void Matches::set(std::string_view id, Value value) {
  for (auto& [key, old] : values_) {
    if (key == id) {
      old = std::move(value);
      return;
    }
  }
  values_.emplace_back(std::string(id), std::move(value));
}

// The child lives on the heap, so the returned reference survives a move of this object, but not
// another call, which replaces the child.
Matches& Matches::set_subcommand(std::string name) {
  subcommand_name_ = std::move(name);
  subcommand_ = std::make_unique<Matches>();
  return *subcommand_;
}

std::optional<std::size_t> parse_count(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // Tested after the sign is removed, so a lone "+" is refused; in "++5" the second sign fails the
  // digit test.
  if (text.empty()) return std::nullopt;
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  std::size_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    std::size_t digit = static_cast<std::size_t>(c - '0');
    // Tests before multiplying, since the product could wrap. With a 64-bit size_t the limit ends
    // in ...1615: for 18446744073709551615 the last digit 5 allows a value up to
    // 1844674407370955161, which is just reached, while a last digit 6 allows only ...160 and is
    // refused.
    if (value > (kMax - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

namespace {

bool is_positional(const ArgSpec& arg) {
  return arg.kind == ArgKind::kPositional || arg.kind == ArgKind::kPositionalList;
}

const CommandSpec* find_subcommand(const CommandSpec& command, std::string_view word) {
  for (const auto& sub : command.subcommands) {
    // Without the emptiness test an empty word would match the first command that has no alias.
    if (sub.name == word || (!sub.alias.empty() && sub.alias == word)) return &sub;
  }
  return nullptr;
}

// "<ID>", "[TITLE]" or "<IDS>...".
std::string positional_label(const ArgSpec& arg) {
  std::string label =
      arg.required ? fmt::format("<{}>", arg.value_name) : fmt::format("[{}]", arg.value_name);
  if (arg.kind == ArgKind::kPositionalList) label += "...";
  return label;
}

// How an option is named in messages: "--json", "--limit <LIMIT>".
std::string option_label(const ArgSpec& arg) {
  std::string name = arg.long_name.empty() ? fmt::format("-{}", arg.short_name)
                                           : fmt::format("--{}", arg.long_name);
  if (arg.kind == ArgKind::kFlag) return name;
  return fmt::format("{} <{}>", name, arg.value_name);
}

// The chain of commands from the root that a path of names selects; stops at
// the first name that is not a subcommand.
std::vector<const CommandSpec*> resolve_path(const CommandSpec& root,
                                             std::span<const std::string_view> path) {
  // The root is in the chain from the start, so back() is valid even for an empty path.
  std::vector<const CommandSpec*> chain{&root};
  for (std::string_view name : path) {
    const CommandSpec* sub = find_subcommand(*chain.back(), name);
    if (sub == nullptr) break;
    chain.push_back(sub);
  }
  return chain;
}

// The program name stands for the root, so names are added from index 1. Program "app" with the
// chain root, "show" and a required positional ID gives "Usage: app show [OPTIONS] <ID>".
std::string usage_line(std::string_view program, const std::vector<const CommandSpec*>& chain) {
  std::string line = fmt::format("Usage: {}", program);
  for (size_t i = 1; i < chain.size(); ++i) line += fmt::format(" {}", chain[i]->name);
  line += " [OPTIONS]";
  const CommandSpec& command = *chain.back();
  if (!command.subcommands.empty()) {
    line += " <COMMAND>";
  } else {
    for (const auto& arg : command.args) {
      if (is_positional(arg)) line += fmt::format(" {}", positional_label(arg));
    }
  }
  return line;
}

std::string render_usage_error(std::string_view program,
                               const std::vector<const CommandSpec*>& chain,
                               std::string_view message) {
  return fmt::format("error: {}\n\n{}\n\nFor more information, try '--help'.\n", message,
                     usage_line(program, chain));
}

std::string render_help(std::string_view program, const std::vector<const CommandSpec*>& chain) {
  const CommandSpec& command = *chain.back();
  using Row = std::pair<std::string, std::string>;
  // Rows are gathered before anything is printed, because the left column has one width across all
  // three sections.
  std::vector<Row> commands, arguments, options;

  for (const auto& sub : command.subcommands) {
    std::string about(sub.about);
    if (!sub.alias.empty()) about += fmt::format(" [aliases: {}]", sub.alias);
    commands.emplace_back(std::string(sub.name), std::move(about));
  }
  // "help" is not in the table; take_word handles it wherever there are subcommands.
  if (!command.subcommands.empty()) {
    commands.emplace_back("help", "Print this message or the help of the given subcommand(s)");
  }

  auto add_option = [&options](const ArgSpec& arg) {
    // Blanks replace a missing short form and its comma, so long names line up: "-j, --json" and "
    // --json" both start the long name in the fifth column.
    std::string left = arg.short_name != 0 ? fmt::format("-{}", arg.short_name) : "  ";
    if (!arg.long_name.empty()) {
      left += arg.short_name != 0 ? ", " : "  ";
      left += fmt::format("--{}", arg.long_name);
    }
    if (arg.kind != ArgKind::kFlag) left += fmt::format(" <{}>", arg.value_name);
    std::string help(arg.help);
    if (arg.default_value) help += fmt::format(" [default: {}]", *arg.default_value);
    options.emplace_back(std::move(left), std::move(help));
  };
  for (const auto& arg : command.args) {
    if (is_positional(arg)) {
      arguments.emplace_back(positional_label(arg), std::string(arg.help));
    } else {
      add_option(arg);
    }
  }
  // The levels above the last one add only their global options, the same scope that find_long and
  // find_short search.
  for (size_t i = 0; i + 1 < chain.size(); ++i) {
    for (const auto& arg : chain[i]->args) {
      if (arg.global) add_option(arg);
    }
  }
  options.emplace_back("-h, --help", "Print help");
  if (!command.version.empty()) options.emplace_back("-V, --version", "Print version");

  size_t width = 0;
  for (const auto* rows : {&commands, &arguments, &options}) {
    for (const auto& row : *rows) width = std::max(width, row.first.size());
  }

  std::string text;
  if (!command.about.empty()) text += fmt::format("{}\n\n", command.about);
  text += usage_line(program, chain) + "\n";
  auto section = [&](std::string_view title, const std::vector<Row>& rows) {
    if (rows.empty()) return;
    text += fmt::format("\n{}:\n", title);
    for (const auto& [left, right] : rows) {
      // The inner braces take `width` as the padding of `left`.
      text += fmt::format("  {:<{}}  {}\n", left, width, right);
    }
  };
  section("Commands", commands);
  section("Arguments", arguments);
  section("Options", options);
  return text;
}

// One parse of one word list; holds the state that moves from word to word.
class Parser {
 public:
  // The root, the program name and the words are referred to, not copied, and must outlive the
  // parse. stores_ holds the address of root_matches_, so a copied or moved Parser would still
  // point into the old object.
  Parser(const CommandSpec& root, std::string_view program, std::span<const std::string> args)
      : program_(program), args_(args), chain_{&root}, stores_{&root_matches_} {}

  ParseOutcome run();

 private:
  // `arg` and `store` are set only with kNone, so callers must test `special` before using them.
  struct Option {
    enum class Special { kNone, kHelp, kVersion } special = Special::kNone;
    const ArgSpec* arg = nullptr;
    Matches* store = nullptr;
  };

  const CommandSpec& current() const { return *chain_.back(); }

  ParseExit usage(std::string_view message) const {
    return ParseExit{2, false, render_usage_error(program_, chain_, message)};
  }
  // Help that was asked for is a success on standard output; help shown because the line stops too
  // early is an error with status 2.
  ParseExit help(const std::vector<const CommandSpec*>& chain, bool requested) const {
    return requested ? ParseExit{0, true, render_help(program_, chain)}
                     : ParseExit{2, false, render_help(program_, chain)};
  }

  std::optional<Option> find_long(std::string_view name) const;
  std::optional<Option> find_short(char name) const;
  // Stores a value of `option`; `value` is absent for flags.
  std::optional<ParseExit> store(const Option& option, std::optional<std::string_view> value);
  // `index` is a reference here because an option may use up the next word; take_word only looks
  // ahead and gets a copy.
  std::optional<ParseExit> take_long(std::string_view word, size_t& index);
  std::optional<ParseExit> take_short_cluster(std::string_view word, size_t& index);
  std::optional<ParseExit> take_word(std::string_view word, size_t index);
  std::optional<ParseExit> help_subcommand(size_t index) const;
  std::optional<ParseExit> finish();

  std::string_view program_;
  std::span<const std::string> args_;
  Matches root_matches_;
  std::vector<const CommandSpec*> chain_;
  std::vector<Matches*> stores_;  // the matches of each level of chain_
  // Options stored so far, compared by address, so a global option given once before and once
  // after a subcommand counts as a repeat.
  std::vector<const ArgSpec*> given_;
  size_t next_positional_ = 0;  // index into current().args of positionals
  bool positional_only_ = false;
};

std::optional<Parser::Option> Parser::find_long(std::string_view name) const {
  // The built-in name is tested first, so a table entry called "help" is not reached. "version"
  // falls through to the table when the current command has no version.
  if (name == "help") return Option{Option::Special::kHelp};
  if (name == "version" && !current().version.empty()) return Option{Option::Special::kVersion};
  // Searches from the deepest level outwards, so a command's own option hides a global one of the
  // same name further up.
  for (size_t level = chain_.size(); level-- > 0;) {
    bool own = level + 1 == chain_.size();
    for (const auto& arg : chain_[level]->args) {
      if (is_positional(arg) || (!own && !arg.global)) continue;
      if (!arg.long_name.empty() && arg.long_name == name) {
        // The store is that of the level declaring the option, so a global option of the root
        // lands in the root's matches even when it follows a subcommand.
        return Option{Option::Special::kNone, &arg, stores_[level]};
      }
    }
  }
  return std::nullopt;
}

// Follows the same order and scope as find_long.
std::optional<Parser::Option> Parser::find_short(char name) const {
  if (name == 'h') return Option{Option::Special::kHelp};
  if (name == 'V' && !current().version.empty()) return Option{Option::Special::kVersion};
  for (size_t level = chain_.size(); level-- > 0;) {
    bool own = level + 1 == chain_.size();
    for (const auto& arg : chain_[level]->args) {
      if (is_positional(arg) || (!own && !arg.global)) continue;
      // Zero means no short form; without the test a NUL character in a word would match such an
      // argument.
      if (arg.short_name != 0 && arg.short_name == name) {
        return Option{Option::Special::kNone, &arg, stores_[level]};
      }
    }
  }
  return std::nullopt;
}

// Needs an option with `arg` set, and a value for every kind but a flag; both callers see to this
// before the call.
std::optional<ParseExit> Parser::store(const Option& option,
                                       std::optional<std::string_view> value) {
  const ArgSpec& arg = *option.arg;
  if (std::find(given_.begin(), given_.end(), &arg) != given_.end()) {
    return usage(fmt::format("the argument '{}' cannot be used multiple times", option_label(arg)));
  }
  given_.push_back(&arg);
  switch (arg.kind) {
    case ArgKind::kFlag:
      option.store->set(arg.id, true);
      break;
    case ArgKind::kCount: {
      auto count = parse_count(*value);
      if (!count) {
        return usage(
            fmt::format("invalid value '{}' for '{}': expected an unsigned decimal integer", *value,
                        option_label(arg)));
      }
      option.store->set(arg.id, *count);
      break;
    }
    // Only kText gets here, as the lookups skip positionals.
    default:
      option.store->set(arg.id, std::string(*value));
      break;
  }
  return std::nullopt;
}

std::optional<ParseExit> Parser::take_long(std::string_view word, size_t& index) {
  std::string_view body = word.substr(2);
  std::optional<std::string_view> inline_value;
  // Splits at the first "=", so "--title=a=b" gives the value "a=b", and "--title=" gives an empty
  // value instead of taking the next word.
  if (auto eq = body.find('='); eq != std::string_view::npos) {
    inline_value = body.substr(eq + 1);
    body = body.substr(0, eq);
  }
  auto option = find_long(body);
  if (!option) return usage(fmt::format("unexpected argument '--{}' found", body));
  // Ends the parse at once: mistakes further along the line go unreported, while one in an earlier
  // word has already won.
  if (option->special == Option::Special::kHelp) return help(chain_, true);
  if (option->special == Option::Special::kVersion) {
    return ParseExit{0, true, fmt::format("{} {}\n", chain_.front()->name, current().version)};
  }
  if (option->arg->kind == ArgKind::kFlag) {
    if (inline_value) {
      return usage(fmt::format("unexpected value '{}' for '{}' found; no more were expected",
                               *inline_value, option_label(*option->arg)));
    }
    return store(*option, std::nullopt);
  }
  if (!inline_value) {
    if (index + 1 >= args_.size()) {
      return usage(fmt::format("a value is required for '{}' but none was supplied",
                               option_label(*option->arg)));
    }
    // The next word is the value whatever it looks like, even "--json" or "--". Advancing the
    // index keeps run() from reading it again.
    inline_value = args_[++index];
  }
  return store(*option, inline_value);
}

std::optional<ParseExit> Parser::take_short_cluster(std::string_view word, size_t& index) {
  for (size_t pos = 1; pos < word.size(); ++pos) {
    char name = word[pos];
    auto option = static_cast<unsigned char>(name) < 0x80 ? find_short(name) : std::nullopt;
    if (!option) {
      // A byte from 0x80 up belongs to a longer UTF-8 character, so the whole rest of the word is
      // shown rather than a cut character.
      std::string_view shown =
          static_cast<unsigned char>(name) < 0x80 ? word.substr(pos, 1) : word.substr(pos);
      return usage(fmt::format("unexpected argument '-{}' found", shown));
    }
    if (option->special == Option::Special::kHelp) return help(chain_, true);
    if (option->special == Option::Special::kVersion) {
      return ParseExit{0, true, fmt::format("{} {}\n", chain_.front()->name, current().version)};
    }
    if (option->arg->kind == ArgKind::kFlag) {
      // A flag lets the cluster go on: in "-vn5", with a flag v and a count n, v is stored and
      // then n takes "5".
      if (auto exit = store(*option, std::nullopt)) return exit;
      continue;
    }
    // The rest of the word is the value ("-n5", "-n=5"), else the next word.
    std::string_view rest = word.substr(pos + 1);
    if (!rest.empty() && rest.front() == '=') rest.remove_prefix(1);
    // Tests the word and not `rest`, which is also empty for "-n=": that form stores an empty
    // value, while a bare "-n" goes on to the next word.
    if (pos + 1 < word.size()) return store(*option, rest);
    if (index + 1 >= args_.size()) {
      return usage(fmt::format("a value is required for '{}' but none was supplied",
                               option_label(*option->arg)));
    }
    return store(*option, std::string_view(args_[++index]));
  }
  return std::nullopt;
}

// `index` is the position of "help" itself. Each word after it must name a subcommand, options
// included, and with none the current command's help is shown.
std::optional<ParseExit> Parser::help_subcommand(size_t index) const {
  std::vector<const CommandSpec*> chain = chain_;
  for (size_t i = index + 1; i < args_.size(); ++i) {
    const CommandSpec* sub = find_subcommand(*chain.back(), args_[i]);
    if (sub == nullptr) {
      // Renders with the local chain, so the usage line shows the command reached by the help
      // words; usage() would show the one in chain_.
      return ParseExit{2, false,
                       render_usage_error(program_, chain,
                                          fmt::format("unrecognized subcommand '{}'", args_[i]))};
    }
    chain.push_back(sub);
  }
  return help(chain, true);
}

std::optional<ParseExit> Parser::take_word(std::string_view word, size_t index) {
  const CommandSpec& command = current();
  // After "--" a word is no longer matched as a subcommand, not even "help", and goes to the
  // positionals.
  if (!command.subcommands.empty() && !positional_only_) {
    if (word == "help") return help_subcommand(index);
    const CommandSpec* sub = find_subcommand(command, word);
    if (sub == nullptr) return usage(fmt::format("unrecognized subcommand '{}'", word));
    // Stores the table's name even when the alias was typed, so readers compare against one
    // spelling.
    Matches& matches = stores_.back()->set_subcommand(std::string(sub->name));
    // Both vectors must grow together: the lookups and finish() use one level number for the two.
    chain_.push_back(sub);
    stores_.push_back(&matches);
    next_positional_ = 0;
    // Applies only when the name is the last word. If an option follows and no subcommand does,
    // finish() reports the missing subcommand instead.
    if (!sub->subcommands.empty() && index + 1 == args_.size()) return help(chain_, false);
    return std::nullopt;
  }

  size_t seen = 0;
  for (const auto& arg : command.args) {
    if (!is_positional(arg)) continue;
    // Passes over the positionals already filled. With next_positional_ at 1 and the arguments
    // flag, A, B, the flag is not counted, A is skipped as number 0, and B takes the word.
    if (seen++ < next_positional_) continue;
    if (arg.kind == ArgKind::kPositionalList) {
      // The list is copied, extended and stored again, since find() gives read-only access.
      // next_positional_ stays put, so the list takes all later words and has to be the last
      // positional.
      const Value* old = stores_.back()->find(arg.id);
      std::vector<std::string> list;
      if (old != nullptr) list = std::get<std::vector<std::string>>(*old);
      list.emplace_back(word);
      stores_.back()->set(arg.id, std::move(list));
    } else {
      stores_.back()->set(arg.id, std::string(word));
      ++next_positional_;
    }
    return std::nullopt;
  }
  return usage(fmt::format("unexpected argument '{}' found", word));
}

std::optional<ParseExit> Parser::finish() {
  if (!current().subcommands.empty()) {
    return usage("a subcommand is required but one was not provided");
  }
  std::vector<std::string> missing;
  for (const auto& arg : current().args) {
    // Checked before the defaults are filled in, so a default value does not satisfy a required
    // positional.
    if (is_positional(arg) && arg.required && stores_.back()->find(arg.id) == nullptr) {
      missing.push_back(positional_label(arg));
    }
  }
  if (!missing.empty()) {
    return usage(fmt::format("the following required arguments were not provided: {}",
                             fmt::join(missing, " ")));
  }
  // Visits every level, because the commands above the last one have options of their own. Values
  // already given are kept.
  for (size_t level = 0; level < chain_.size(); ++level) {
    for (const auto& arg : chain_[level]->args) {
      if (stores_[level]->find(arg.id) != nullptr) continue;
      // Each flag in the chain ends up with a stored value, so reading one as a required field
      // finds it. An option without a default stays absent.
      if (arg.kind == ArgKind::kFlag) {
        stores_[level]->set(arg.id, false);
      } else if (arg.default_value && arg.kind == ArgKind::kCount) {
        auto count = parse_count(*arg.default_value);
        if (count) stores_[level]->set(arg.id, *count);
      } else if (arg.default_value) {
        stores_[level]->set(arg.id, std::string(*arg.default_value));
      }
    }
  }
  return std::nullopt;
}

ParseOutcome Parser::run() {
  // Checks the whole list before acting on any word, so a bad argument is reported even after
  // "--help". The message counts from 1 and leaves out the word itself.
  for (size_t i = 0; i < args_.size(); ++i) {
    if (!is_valid_utf8(args_[i])) {
      return usage(fmt::format("invalid UTF-8 was detected in argument {}", i + 1));
    }
  }
  if (args_.empty() && !current().subcommands.empty()) return help(chain_, false);

  for (size_t i = 0; i < args_.size(); ++i) {
    std::string_view word = args_[i];
    std::optional<ParseExit> exit;
    // An empty word and a lone "-" are ordinary words. positional_only_ comes first, so a second
    // "--" is taken as a word too.
    if (positional_only_ || word.size() < 2 || word.front() != '-') {
      exit = take_word(word, i);
    } else if (word == "--") {
      positional_only_ = true;
    } else if (word.starts_with("--")) {
      exit = take_long(word, i);
    } else {
      exit = take_short_cluster(word, i);
    }
    if (exit) return std::move(*exit);
  }
  if (auto exit = finish()) return std::move(*exit);
  // Matches owns its child through a unique_ptr and cannot be copied, so the member has to be
  // moved out; stores_ must not be used after this.
  return std::move(root_matches_);
}

}  // namespace

ParseOutcome parse(const CommandSpec& root, std::string_view program,
                   std::span<const std::string> args) {
  // The result owns its strings, so it may outlive the parser and the words.
  return Parser(root, program, args).run();
}

std::string usage_error(const CommandSpec& root, std::string_view program,
                        std::span<const std::string_view> path, std::string_view message) {
  return render_usage_error(program, resolve_path(root, path), message);
}

}  // namespace kiv::cli
