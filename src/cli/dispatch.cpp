#include "src/cli/dispatch.h"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>
#include <type_traits>

#include "src/cmd/context.h"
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
#include "src/text/utf8.h"

namespace kiv {
namespace {

// KIV_PROJECT when it is set to valid UTF-8.
std::optional<std::string> project_from_environment() {
  const char* value = std::getenv("KIV_PROJECT");
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

std::optional<std::string_view> view(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

// Converts an optional word; an absent word stays absent.
template <class T>
Result<std::optional<T>> parse_optional(const std::optional<std::string>& word,
                                        Result<T> (*parse)(std::string_view)) {
  if (!word) return std::optional<T>();
  auto value = parse(*word);
  KIV_RETURN_IF_ERROR(value);
  return std::optional<T>(*value);
}

// Runs a command that works in the current directory.
Result<> run_in(const CommandContext& ctx, const Command& command) {
  using C = Command;
  return std::visit(
      [&](const auto& c) -> Result<> {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, C::Create>) {
          auto priority = parse_priority(c.priority);
          KIV_RETURN_IF_ERROR(priority);
          auto effort = parse_effort(c.effort);
          KIV_RETURN_IF_ERROR(effort);
          return run_create(ctx, CreateArgs{.title = view(c.title),
                                            .desc = view(c.desc),
                                            .parent = view(c.parent),
                                            .labels = view(c.labels),
                                            .task_type = c.task_type,
                                            .priority = *priority,
                                            .effort = *effort,
                                            .json = ctx.json});
        } else if constexpr (std::is_same_v<T, C::List>) {
          auto priority = parse_optional(c.priority, parse_priority);
          KIV_RETURN_IF_ERROR(priority);
          auto effort = parse_optional(c.effort, parse_effort);
          KIV_RETURN_IF_ERROR(effort);
          return run_list(ctx, view(c.status), *priority, *effort, view(c.label));
        } else if constexpr (std::is_same_v<T, C::Show>) {
          return run_show(ctx, c.id);
        } else if constexpr (std::is_same_v<T, C::Log>) {
          return run_log(ctx, c.id, c.message);
        } else if constexpr (std::is_same_v<T, C::Update>) {
          auto priority = parse_optional(c.priority, parse_priority);
          KIV_RETURN_IF_ERROR(priority);
          auto effort = parse_optional(c.effort, parse_effort);
          KIV_RETURN_IF_ERROR(effort);
          return run_update(ctx, c.id,
                            UpdateArgs{.status = view(c.status),
                                       .title = view(c.title),
                                       .desc = view(c.desc),
                                       .priority = *priority,
                                       .effort = *effort,
                                       .json = ctx.json});
        } else if constexpr (std::is_same_v<T, C::Done>) {
          return run_done(ctx, c.ids);
        } else if constexpr (std::is_same_v<T, C::Rm>) {
          return run_rm(ctx, c.ids, c.recursive, c.force);
        } else if constexpr (std::is_same_v<T, C::Reopen>) {
          return run_reopen(ctx, c.ids);
        } else if constexpr (std::is_same_v<T, C::Dep>) {
          return run_dep(ctx, c.command);
        } else if constexpr (std::is_same_v<T, C::Label>) {
          return run_label(ctx, c.command);
        } else if constexpr (std::is_same_v<T, C::Search>) {
          return run_search(ctx, c.query);
        } else if constexpr (std::is_same_v<T, C::Ready>) {
          return run_ready(ctx);
        } else if constexpr (std::is_same_v<T, C::Next>) {
          return run_next(ctx, c.mode, c.verbose, c.limit);
        } else if constexpr (std::is_same_v<T, C::Stats>) {
          return run_stats(ctx);
        } else if constexpr (std::is_same_v<T, C::Doctor>) {
          return run_doctor(ctx, c.fix);
        } else if constexpr (std::is_same_v<T, C::Tidy>) {
          return run_tidy(ctx);
        } else if constexpr (std::is_same_v<T, C::Export>) {
          return run_export(ctx);
        } else if constexpr (std::is_same_v<T, C::Import>) {
          return run_import(ctx, c.file);
        } else if constexpr (std::is_same_v<T, C::Sync>) {
          return run_sync(ctx, view(c.code));
        } else {
          static_assert(std::is_same_v<T, C::Project> || std::is_same_v<T, C::Skill>);
          std::abort();  // handled before the current directory is read
        }
      },
      command.value);
}

}  // namespace

Result<> dispatch(const Cli& cli) {
  CommandContext ctx;
  ctx.json = cli.json;
  ctx.project = cli.project ? cli.project : project_from_environment();

  if (const auto* skill = std::get_if<Command::Skill>(&cli.command.value)) {
    return run_skill(ctx, view(skill->dir));
  }
  std::error_code error;
  ctx.dir = std::filesystem::current_path(error);
  if (error) return fail("{}", error.message());
  if (const auto* project = std::get_if<Command::Project>(&cli.command.value)) {
    return run_project(ctx, project->command);
  }
  return run_in(ctx, cli.command);
}

}  // namespace kiv
