/*
 * Turns a parsed command line into a call of one run_* function and hands that function's result
 * back. The steps have an order: the project override goes into the environment first, the two
 * commands that need no working directory are tried next, and only then is the current directory
 * read and passed on with the command. The second stage picks the branch by the type the command
 * variant holds and converts priority and effort words to their types, so a bad word ends the call
 * before the command starts.
 */
#include "src/dispatch.h"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>
#include <type_traits>

#include "src/cmd/create.h"
#include "src/cmd/dep.h"
#include "src/cmd/doctor.h"
#include "src/cmd/done.h"
#include "src/cmd/export.h"
#include "src/cmd/import.h"
#include "src/cmd/label.h"
#include "src/cmd/list.h"
#include "src/cmd/log.h"
#include "src/cmd/next.h"
#include "src/cmd/project.h"
#include "src/cmd/ready.h"
#include "src/cmd/reopen.h"
#include "src/cmd/rm.h"
#include "src/cmd/search.h"
#include "src/cmd/show.h"
#include "src/cmd/skill.h"
#include "src/cmd/stats.h"
#include "src/cmd/sync.h"
#include "src/cmd/task_args.h"
#include "src/cmd/tidy.h"
#include "src/cmd/update.h"

namespace kiv {
namespace {

// The result borrows the characters of `text`, so it is valid only as long as that string lives;
// here the strings belong to the Cli, which outlives the command's run. An empty string stays
// present: "" gives an empty view, not nullopt.
std::optional<std::string_view> view(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

// Converts an optional word; an absent word stays absent.
template <class T>
Result<std::optional<T>> parse_optional(const std::optional<std::string>& word,
                                        Result<T> (*parse)(std::string_view)) {
  // Absence is a success holding an empty optional, which keeps it apart from a word that `parse`
  // refuses, where the error is returned.
  if (!word) return std::optional<T>();
  auto value = parse(*word);
  KIV_RETURN_IF_ERROR(value);
  return std::optional<T>(*value);
}

// Runs a command that works in the current directory.
Result<> run_in(const std::filesystem::path& dir, const Command& command, bool json) {
  using C = Command;
  // The lambda is instantiated once for each alternative of the variant, and `if constexpr`
  // discards the other branches, so a branch may use fields that only its own type has. The
  // explicit return type gives every instantiation the same result type, as std::visit requires.
  return std::visit(
      [&](const auto& c) -> Result<> {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, C::Create>) {
          // Unlike in List and Update, both words are always parsed here. Priority goes first, so
          // when both are bad its error is the one reported.
          auto priority = parse_priority(c.priority);
          KIV_RETURN_IF_ERROR(priority);
          auto effort = parse_effort(c.effort);
          KIV_RETURN_IF_ERROR(effort);
          return run_create(dir, CreateArgs{.title = view(c.title),
                                            .desc = view(c.desc),
                                            .parent = view(c.parent),
                                            .labels = view(c.labels),
                                            .task_type = c.task_type,
                                            .priority = *priority,
                                            .effort = *effort,
                                            .json = json});
        } else if constexpr (std::is_same_v<T, C::List>) {
          // With only an effort given, `*priority` is nullopt and `*effort` holds the parsed
          // value. The status is passed on as text, not checked here.
          auto priority = parse_optional(c.priority, parse_priority);
          KIV_RETURN_IF_ERROR(priority);
          auto effort = parse_optional(c.effort, parse_effort);
          KIV_RETURN_IF_ERROR(effort);
          return run_list(dir, view(c.status), *priority, *effort, view(c.label), json);
        } else if constexpr (std::is_same_v<T, C::Show>) {
          return run_show(dir, c.id, json);
        } else if constexpr (std::is_same_v<T, C::Log>) {
          return run_log(dir, c.id, c.message, json);
        } else if constexpr (std::is_same_v<T, C::Update>) {
          auto priority = parse_optional(c.priority, parse_priority);
          KIV_RETURN_IF_ERROR(priority);
          auto effort = parse_optional(c.effort, parse_effort);
          KIV_RETURN_IF_ERROR(effort);
          return run_update(dir, c.id,
                            UpdateArgs{.status = view(c.status),
                                       .title = view(c.title),
                                       .desc = view(c.desc),
                                       .priority = *priority,
                                       .effort = *effort,
                                       .json = json});
        } else if constexpr (std::is_same_v<T, C::Done>) {
          return run_done(dir, c.ids, json);
        } else if constexpr (std::is_same_v<T, C::Rm>) {
          return run_rm(dir, c.ids, c.recursive, c.force, json);
        } else if constexpr (std::is_same_v<T, C::Reopen>) {
          return run_reopen(dir, c.ids, json);
        } else if constexpr (std::is_same_v<T, C::Dep>) {
          return run_dep(dir, c.command, json);
        } else if constexpr (std::is_same_v<T, C::Label>) {
          return run_label(dir, c.command, json);
        } else if constexpr (std::is_same_v<T, C::Search>) {
          return run_search(dir, c.query, json);
        } else if constexpr (std::is_same_v<T, C::Ready>) {
          return run_ready(dir, json);
        } else if constexpr (std::is_same_v<T, C::Next>) {
          return run_next(dir, c.mode, c.verbose, c.limit, json);
        } else if constexpr (std::is_same_v<T, C::Stats>) {
          return run_stats(dir);
        } else if constexpr (std::is_same_v<T, C::Doctor>) {
          return run_doctor(dir, c.fix, json);
        } else if constexpr (std::is_same_v<T, C::Tidy>) {
          return run_tidy(dir);
        } else if constexpr (std::is_same_v<T, C::Export>) {
          return run_export(dir);
        } else if constexpr (std::is_same_v<T, C::Import>) {
          return run_import(dir, c.file);
        } else if constexpr (std::is_same_v<T, C::Sync>) {
          return run_sync(dir, view(c.code), json);
        } else {
          // The condition depends on T, so a new command type without a branch above fails to
          // compile instead of reaching the abort at run time.
          static_assert(std::is_same_v<T, C::Project> || std::is_same_v<T, C::Skill>);
          std::abort();  // handled before the current directory is read
        }
      },
      command.value);
}

}  // namespace

Result<> dispatch(const Cli& cli) {
  // The final 1 replaces an inherited KIV_PROJECT. This stands before the early returns below so
  // that it also holds for them; without the option the inherited value stays.
  if (cli.project) setenv("KIV_PROJECT", cli.project->c_str(), 1);

  if (const auto* project = std::get_if<Command::Project>(&cli.command.value)) {
    return run_project(project->command, cli.json);
  }
  if (const auto* skill = std::get_if<Command::Skill>(&cli.command.value)) {
    return run_skill(view(skill->dir));
  }

  // The error_code overload reports a failure, such as a removed directory, as a value instead of
  // throwing, so it leaves as an ordinary Result.
  std::error_code error;
  std::filesystem::path dir = std::filesystem::current_path(error);
  if (error) return fail("{}", error.message());
  return run_in(dir, cli.command, cli.json);
}

}  // namespace kiv
