/*
 * Builds the root command on the first call of definition(), joining the two global options with
 * the spec() of each record in the Command variant.
 */
#include "src/cli/definition.h"

#include <variant>

#include "src/args/spec.h"
#include "src/cli/cli.h"

namespace kiv::cli {
namespace {

template <class... Records>
std::vector<CommandSpec> specs_of(const std::variant<Records...>*) {
  // The pack expands in the order of the variant's alternatives, so moving one there moves its
  // entry here too.
  return {Records::spec()...};
}

CommandSpec build() {
  ArgSpec json = flag("json", 'j', "json", "JSON", "Output JSON");
  json.global = true;
  ArgSpec project = text("project", 0, "project", "PROJECT",
                         "Select a project explicitly (overrides cwd binding)");
  project.global = true;

  return CommandSpec{
      .name = "kiv",
      .about = "Todo tracker for AI agents",
      .version = KIV_VERSION,
      .args = {json, project},
      .subcommands = specs_of(static_cast<const decltype(Command::value)*>(nullptr)),
  };
}

}  // namespace

const CommandSpec& definition() {
  static const CommandSpec root = build();
  return root;
}

}  // namespace kiv::cli
