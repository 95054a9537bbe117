/*
 * Fills one CommandContext from the parsed options, the environment and the working directory,
 * then visits the command variant to run the record it holds.
 */
#include "src/cli/dispatch.h"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>
#include <type_traits>

#include "src/cmd/command.h"
#include "src/cmd/context.h"
#include "src/text/utf8.h"

namespace kiv {
namespace {

// KIV_PROJECT when it is set to valid UTF-8.
std::optional<std::string> project_from_environment() {
  const char* value = std::getenv("KIV_PROJECT");
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

}  // namespace

Result<> dispatch(const Cli& cli) {
  CommandContext ctx;
  ctx.json = cli.json;
  // Tests presence, not content: the environment counts only when no project was given.
  ctx.project = cli.project ? cli.project : project_from_environment();

  return std::visit(
      [&ctx](const auto& command) -> Result<> {
        using Record = std::decay_t<decltype(command)>;
        // Decided per record type, so a command that opts out still runs when its working
        // directory has been removed.
        if constexpr (reads_directory<Record>()) {
          std::error_code error;
          ctx.dir = std::filesystem::current_path(error);
          if (error) return fail("{}", error.message());
        }
        ctx.read = read_plan(command);
        return command.run(ctx);
      },
      cli.command.value);
}

}  // namespace kiv
