/*
 * Carries out the `project` subcommands. `Project::read` turns the matched subcommand name into
 * one alternative of the `ProjectCommand` variant, and `run_project` visits that variant, calls
 * the storage function and then reports the outcome. Storage always comes before reporting, so a
 * failed operation returns its error without a success message. A new subcommand needs an entry in
 * `spec`, a branch in `read`, an alternative in the variant and a branch in the visitor.
 */
#include "src/cmd/project.h"

#include <cstdio>
#include <filesystem>
#include <system_error>
#include <type_traits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "src/cmd/print.h"
#include "src/db/bindings.h"
#include "src/db/paths.h"
#include "src/db/project.h"
#include "src/json/json.h"
#include "src/output/term_style.h"
#include "src/text/utf8.h"

namespace kiv {
namespace {

// Goes to standard error, which keeps standard output free for results that a script may read.
void note(std::string_view text) {
  const TermStyle& style = stderr_style();
  fmt::print(stderr, "{}info:{} {}\n", style.blue, style.reset, text);
}

// The current directory as JSON text; "bound_path" must be valid UTF-8.
Result<std::string> path_text(const std::filesystem::path& dir) {
  // Binding `native()` to a `std::string` relies on a platform whose paths are made of `char`,
  // such as POSIX. There a path is arbitrary bytes, hence the UTF-8 check before it may enter
  // JSON.
  const std::string& text = dir.native();
  if (!is_valid_utf8(text)) return fail("path contains invalid UTF-8 characters");
  return text;
}

// Shared by init and bind, which both end with the directory bound to `name`. Without `ctx.json`
// it prints nothing, and each caller writes its own message.
Result<> report_bound(const CommandContext& ctx, std::string_view name) {
  const std::filesystem::path& dir = ctx.dir;
  if (!ctx.json) return {};
  auto bound_path = path_text(dir);
  KIV_RETURN_IF_ERROR(bound_path);
  print_line(ctx.out, json_text(
      nlohmann::json{{"bound_path", *bound_path}, {"project", name}, {"success", true}}));
  return {};
}

}  // namespace

Result<> run_project(const CommandContext& ctx, const ProjectCommand& command) {
  const std::filesystem::path& dir = ctx.dir;

  using P = ProjectCommand;
  // The branches are chosen at compile time, one instantiation of the lambda for each alternative,
  // so `c.name` is only compiled for the alternatives that have a name.
  return std::visit(
      [&](const auto& c) -> Result<> {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, P::Init>) {
          auto project = init_project(dir, c.name);
          KIV_RETURN_IF_ERROR(project);
          if (ctx.json) return report_bound(ctx, c.name);
          note(fmt::format("initialized project '{}'", c.name));
          return {};
        } else if constexpr (std::is_same_v<T, P::Bind>) {
          auto bound = bind_project(dir, c.name);
          if (!bound) return bound;
          if (ctx.json) return report_bound(ctx, c.name);
          const TermStyle& style = stdout_style();
          print_line(ctx.out, fmt::format("{}bound{} {} -> {}", style.green, style.reset, dir.string(), c.name));
          return {};
        } else if constexpr (std::is_same_v<T, P::Unbind>) {
          auto unbound = unbind_current_dir(dir);
          if (!unbound) return unbound;
          if (ctx.json) {
            // The double braces matter: a list holding one pair becomes the object
            // {"success":true}, whereas single braces would build the array ["success",true].
            print_line(ctx.out, json_text(nlohmann::json{{"success", true}}));
          } else {
            note(fmt::format("unbound {}", dir.string()));
          }
          return {};
        } else if constexpr (std::is_same_v<T, P::Delete>) {
          auto deleted = delete_project(c.name);
          if (!deleted) return deleted;
          if (ctx.json) {
            print_line(ctx.out, json_text(nlohmann::json{{"project", c.name}, {"success", true}}));
          } else {
            note(fmt::format("deleted project '{}'", c.name));
          }
          return {};
        } else {
          // Guards the final `else`: an alternative added to the variant without its own branch
          // stops the build here instead of being handled as a list.
          static_assert(std::is_same_v<T, P::List>);
          // Listing reads the central storage root and does not use `dir`, so it works the same
          // from any directory, bound or not.
          auto root = data_root();
          KIV_RETURN_IF_ERROR(root);
          auto names = list_project_names(*root);
          KIV_RETURN_IF_ERROR(names);
          if (ctx.json) {
            std::string out;
            write_json_string_array(*names, out);
            print_line(ctx.out, out);
          } else {
            for (const auto& name : *names) print_line(ctx.out, name);
          }
          return {};
        }
      },
      command.value);
}

}  // namespace kiv

namespace kiv::cmd {

cli::CommandSpec Project::spec() {
  using namespace cli;
  // One argument spec serves init, bind and delete; its id "name" is the key that `read` passes to
  // `f.text`.
  const ArgSpec project_name = positional("name", "NAME", "Project name");
  return group(kName, "Manage projects",
               {
                   cli::command("init", "",
                                "Initialise a central project and bind the current directory to it",
                                {project_name}),
                   cli::command("bind", "", "Bind the current directory to an existing project",
                                {project_name}),
                   cli::command("unbind", "", "Remove the binding for the current directory"),
                   cli::command("delete", "",
                                "Delete a project from central storage and remove all directory "
                                "bindings",
                                {project_name}),
                   cli::command("list", "", "List all known projects in central storage"),
               });
}

std::expected<Project, cli::ConversionError> Project::read(const cli::Matches& matches) {
  // Fills `out` and returns true for a known name, or returns false and leaves `out` untouched.
  // The names compared here must match those declared in `spec`.
  auto make = [](const std::string& name, cli::Fields& f, ProjectCommand& out) {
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
  auto parsed = cli::read_subcommand<ProjectCommand>(matches, make);
  KIV_RETURN_IF_ERROR(parsed);
  return Project{std::move(*parsed)};
}

Result<> Project::run(const CommandContext& ctx) const { return run_project(ctx, command); }

}  // namespace kiv::cmd
