#include "src/cli/command_line.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

#include "src/cli/definition.h"
#include "src/error.h"
#include "src/text/utf8.h"

namespace kiv::cli {
namespace {

const char* type_name(const Value& value) {
  switch (value.index()) {
    case 0:
      return "bool";
    case 1:
      return "text";
    case 2:
      return "list of texts";
    default:
      return "unsigned integer";
  }
}

// Reads one level of matches into record fields. The first missing value is
// kept as the error; later reads return empty values.
class Fields {
 public:
  explicit Fields(const Matches& matches) : matches_(matches) {}

  bool flag(std::string_view id) { return required<bool>(id, "bool"); }
  std::string text(std::string_view id) { return required<std::string>(id, "text"); }
  std::size_t count(std::string_view id) { return required<std::size_t>(id, "unsigned integer"); }
  std::optional<std::string> optional_text(std::string_view id) {
    const auto* value = get<std::string>(id, "text");
    return value ? std::optional<std::string>(*value) : std::nullopt;
  }
  std::vector<std::string> list(std::string_view id) {
    const auto* value = get<std::vector<std::string>>(id, "list of texts");
    return value ? *value : std::vector<std::string>{};
  }

  const std::optional<ConversionError>& error() const { return error_; }

 private:
  template <class T>
  const T* get(std::string_view id, const char* wanted) {
    const Value* value = matches_.find(id);
    if (value == nullptr) return nullptr;
    const T* typed = std::get_if<T>(value);
    if (typed == nullptr) {
      std::fprintf(stderr,
                   "Mismatch between definition and access of `%.*s`. Could not downcast to "
                   "%s, need to downcast to %s\n",
                   static_cast<int>(id.size()), id.data(), wanted, type_name(*value));
      std::abort();
    }
    return typed;
  }

  template <class T>
  T required(std::string_view id, const char* wanted) {
    if (const T* value = get<T>(id, wanted)) return *value;
    if (!error_) {
      error_ =
          ConversionError{ConversionError::Kind::kMissingArgument,
                          fmt::format("the following required argument was not provided: {}", id)};
    }
    return T{};
  }

  const Matches& matches_;
  std::optional<ConversionError> error_;
};

ConversionError missing_subcommand() {
  return {ConversionError::Kind::kMissingSubcommand,
          "a subcommand is required but one was not provided"};
}

ConversionError invalid_subcommand(std::string_view name) {
  return {ConversionError::Kind::kInvalidSubcommand,
          fmt::format("the subcommand '{}' wasn't recognized", name)};
}

// Selects the nested record named by the subcommand of `matches`; `make`
// fills it from the subcommand's fields and returns false for an unknown
// name.
template <class Record, class Make>
std::expected<Record, ConversionError> nested(const Matches& matches, Make make) {
  if (!matches.subcommand_name()) return std::unexpected(missing_subcommand());
  const std::string& name = *matches.subcommand_name();
  Fields fields(*matches.subcommand());
  Record record;
  if (!make(name, fields, record)) return std::unexpected(invalid_subcommand(name));
  if (fields.error()) return std::unexpected(*fields.error());
  return record;
}

std::expected<ProjectCommand, ConversionError> to_project(const Matches& matches) {
  auto make = [](const std::string& name, Fields& f, ProjectCommand& out) {
    using P = ProjectCommand;
    if (name == "init") {
      out.value = P::Init{f.text("name")};
    } else if (name == "bind") {
      out.value = P::Bind{f.text("name")};
    } else if (name == "unbind") {
      out.value = P::Unbind{};
    } else if (name == "delete") {
      out.value = P::Delete{f.text("name")};
    } else if (name == "list") {
      out.value = P::List{};
    } else {
      return false;
    }
    return true;
  };
  return nested<ProjectCommand>(matches, make);
}

std::expected<DepCommand, ConversionError> to_dep(const Matches& matches) {
  auto make = [](const std::string& name, Fields& f, DepCommand& out) {
    if (name == "add") {
      out.value = DepCommand::Add{f.text("child"), f.text("parent")};
    } else if (name == "rm") {
      out.value = DepCommand::Rm{f.text("child"), f.text("parent")};
    } else if (name == "tree") {
      out.value = DepCommand::Tree{f.text("id")};
    } else {
      return false;
    }
    return true;
  };
  return nested<DepCommand>(matches, make);
}

std::expected<LabelCommand, ConversionError> to_label(const Matches& matches) {
  auto make = [](const std::string& name, Fields& f, LabelCommand& out) {
    if (name == "add") {
      out.value = LabelCommand::Add{f.text("id"), f.text("label")};
    } else if (name == "rm") {
      out.value = LabelCommand::Rm{f.text("id"), f.text("label")};
    } else if (name == "list") {
      out.value = LabelCommand::List{f.text("id")};
    } else if (name == "list-all") {
      out.value = LabelCommand::ListAll{};
    } else {
      return false;
    }
    return true;
  };
  return nested<LabelCommand>(matches, make);
}

std::expected<Command, ConversionError> to_command(const Matches& matches) {
  std::optional<ConversionError> nested_error;
  // Takes a nested record, or notes its error and yields an empty one.
  auto take = [&nested_error]<class T>(std::expected<T, ConversionError> result) {
    if (result) return std::move(*result);
    nested_error = std::move(result.error());
    return T{};
  };
  auto command = nested<Command>(matches, [&](const std::string& name, Fields& f, Command& out) {
    const Matches& sub = *matches.subcommand();
    using C = Command;
    if (name == "project") {
      out.value = C::Project{take(to_project(sub))};
    } else if (name == "create") {
      out.value = C::Create{.title = f.optional_text("title"),
                            .priority = f.text("priority"),
                            .effort = f.text("effort"),
                            .task_type = f.text("task_type"),
                            .desc = f.optional_text("desc"),
                            .parent = f.optional_text("parent"),
                            .labels = f.optional_text("labels")};
    } else if (name == "list") {
      out.value = C::List{.status = f.optional_text("status"),
                          .priority = f.optional_text("priority"),
                          .effort = f.optional_text("effort"),
                          .label = f.optional_text("label")};
    } else if (name == "show") {
      out.value = C::Show{f.text("id")};
    } else if (name == "log") {
      out.value = C::Log{.id = f.text("id"), .message = f.text("message")};
    } else if (name == "update") {
      out.value = C::Update{.id = f.text("id"),
                            .status = f.optional_text("status"),
                            .priority = f.optional_text("priority"),
                            .effort = f.optional_text("effort"),
                            .title = f.optional_text("title"),
                            .desc = f.optional_text("desc")};
    } else if (name == "done") {
      out.value = C::Done{f.list("ids")};
    } else if (name == "rm") {
      out.value =
          C::Rm{.force = f.flag("force"), .recursive = f.flag("recursive"), .ids = f.list("ids")};
    } else if (name == "reopen") {
      out.value = C::Reopen{f.list("ids")};
    } else if (name == "dep") {
      out.value = C::Dep{take(to_dep(sub))};
    } else if (name == "label") {
      out.value = C::Label{take(to_label(sub))};
    } else if (name == "search") {
      out.value = C::Search{f.text("query")};
    } else if (name == "ready") {
      out.value = C::Ready{};
    } else if (name == "next") {
      out.value =
          C::Next{.mode = f.text("mode"), .verbose = f.flag("verbose"), .limit = f.count("limit")};
    } else if (name == "stats") {
      out.value = C::Stats{};
    } else if (name == "doctor") {
      out.value = C::Doctor{f.flag("fix")};
    } else if (name == "tidy") {
      out.value = C::Tidy{};
    } else if (name == "export") {
      out.value = C::Export{};
    } else if (name == "import") {
      out.value = C::Import{f.text("file")};
    } else if (name == "sync") {
      out.value = C::Sync{f.optional_text("code")};
    } else if (name == "skill") {
      out.value = C::Skill{f.optional_text("dir")};
    } else {
      return false;
    }
    return true;
  });
  if (command && nested_error) return std::unexpected(std::move(*nested_error));
  return command;
}

}  // namespace

std::expected<Cli, ConversionError> to_cli(const Matches& matches) {
  Fields fields(matches);
  Cli cli;
  cli.json = fields.flag("json");
  if (fields.error()) return std::unexpected(*fields.error());
  cli.project = fields.optional_text("project");
  auto command = to_command(matches);
  KIV_RETURN_IF_ERROR(command);
  cli.command = std::move(*command);
  return cli;
}

std::variant<Cli, ParseExit> parse_command_line(std::string_view program,
                                                std::span<const std::string> args) {
  ParseOutcome outcome = parse(definition(), program, args);
  if (auto* exit = std::get_if<ParseExit>(&outcome)) return std::move(*exit);
  auto cli = to_cli(std::get<Matches>(outcome));
  if (!cli) {
    return ParseExit{2, false, usage_error(definition(), program, {}, cli.error().message)};
  }
  return std::move(*cli);
}

std::string program_name(const char* argv0) {
  std::string_view path = argv0 != nullptr ? argv0 : "";
  if (auto slash = path.rfind('/'); slash != std::string_view::npos) {
    path.remove_prefix(slash + 1);
  }
  if (path.empty() || !is_valid_utf8(path)) return "kiv";
  return std::string(path);
}

}  // namespace kiv::cli
