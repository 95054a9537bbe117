#include "src/cli/definition.h"

namespace kiv::cli {
namespace {

ArgSpec flag(std::string_view id, char short_name, std::string_view long_name,
             std::string_view value_name, std::string_view help) {
  return ArgSpec{.id = id,
                 .short_name = short_name,
                 .long_name = long_name,
                 .value_name = value_name,
                 .kind = ArgKind::kFlag,
                 .help = help};
}

ArgSpec text(std::string_view id, char short_name, std::string_view long_name,
             std::string_view value_name, std::string_view help) {
  return ArgSpec{.id = id,
                 .short_name = short_name,
                 .long_name = long_name,
                 .value_name = value_name,
                 .kind = ArgKind::kText,
                 .help = help};
}

ArgSpec with_default(ArgSpec arg, std::string_view value) {
  arg.default_value = value;
  return arg;
}

ArgSpec positional(std::string_view id, std::string_view value_name, std::string_view help) {
  return ArgSpec{.id = id,
                 .value_name = value_name,
                 .kind = ArgKind::kPositional,
                 .required = true,
                 .help = help};
}

ArgSpec optional_positional(std::string_view id, std::string_view value_name,
                            std::string_view help) {
  return ArgSpec{.id = id,
                 .value_name = value_name,
                 .kind = ArgKind::kPositional,
                 .required = false,
                 .help = help};
}

ArgSpec positional_list(std::string_view id, std::string_view value_name, std::string_view help) {
  return ArgSpec{.id = id,
                 .value_name = value_name,
                 .kind = ArgKind::kPositionalList,
                 .required = true,
                 .help = help};
}

CommandSpec command(std::string_view name, std::string_view alias, std::string_view about,
                    std::vector<ArgSpec> args = {}) {
  return CommandSpec{.name = name, .alias = alias, .about = about, .args = std::move(args)};
}

CommandSpec group(std::string_view name, std::string_view about,
                  std::vector<CommandSpec> subcommands) {
  return CommandSpec{.name = name, .about = about, .subcommands = std::move(subcommands)};
}

CommandSpec build() {
  const ArgSpec task_id = positional("id", "ID", "Task ID");
  const ArgSpec project_name = positional("name", "NAME", "Project name");

  ArgSpec json = flag("json", 'j', "json", "JSON", "Output JSON");
  json.global = true;
  ArgSpec project = text("project", 0, "project", "PROJECT",
                         "Select a project explicitly (overrides cwd binding)");
  project.global = true;

  ArgSpec limit{.id = "limit",
                .short_name = 'n',
                .long_name = "limit",
                .value_name = "LIMIT",
                .kind = ArgKind::kCount,
                .default_value = "5",
                .help = "Maximum number of results"};

  return CommandSpec{
      .name = "kiv",
      .about = "Todo tracker for AI agents",
      .version = KIV_VERSION,
      .args = {json, project},
      .subcommands = {
          group("project", "Manage projects",
                {
                    command("init", "",
                            "Initialise a central project and bind the current directory to it",
                            {project_name}),
                    command("bind", "", "Bind the current directory to an existing project",
                            {project_name}),
                    command("unbind", "", "Remove the binding for the current directory"),
                    command("delete", "",
                            "Delete a project from central storage and remove all directory "
                            "bindings",
                            {project_name}),
                    command("list", "", "List all known projects in central storage"),
                }),
          command(
              "create", "add", "Create a new task",
              {
                  optional_positional("title", "TITLE", "Task title"),
                  with_default(
                      text("priority", 'p', "priority", "PRIORITY", "Priority (low, medium, high)"),
                      "medium"),
                  with_default(
                      text("effort", 'e', "effort", "EFFORT", "Effort (low, medium, high)"),
                      "medium"),
                  with_default(text("task_type", 't', "type", "TASK_TYPE", "Task type"), "task"),
                  text("desc", 'd', "desc", "DESC", "Description"),
                  text("parent", 0, "parent", "PARENT", "Parent task ID (creates a subtask)"),
                  text("labels", 'l', "labels", "LABELS", "Labels (comma-separated)"),
              }),
          command(
              "list", "ls", "List tasks",
              {
                  text("status", 's', "status", "STATUS", "Filter by status"),
                  text("priority", 'p', "priority", "PRIORITY",
                       "Filter by priority (low, medium, high)"),
                  text("effort", 'e', "effort", "EFFORT", "Filter by effort (low, medium, high)"),
                  text("label", 'l', "label", "LABEL", "Filter by label"),
              }),
          command("show", "", "Show task details", {task_id}),
          command("log", "", "Append a work log entry to a task",
                  {task_id, positional("message", "MESSAGE", "Log entry body")}),
          command(
              "update", "", "Update a task",
              {
                  task_id,
                  text("status", 's', "status", "STATUS", "Set status"),
                  text("priority", 'p', "priority", "PRIORITY", "Set priority (low, medium, high)"),
                  text("effort", 'e', "effort", "EFFORT", "Set effort (low, medium, high)"),
                  text("title", 't', "title", "TITLE", "Set title"),
                  text("desc", 'd', "desc", "DESC", "Set description"),
              }),
          command("done", "close", "Mark task(s) as closed",
                  {positional_list("ids", "IDS", "Task IDs")}),
          command("rm", "", "Delete task(s)",
                  {
                      flag("force", 'f', "force", "FORCE",
                           "Skip warnings about dependents becoming unblocked"),
                      flag("recursive", 'r', "recursive", "RECURSIVE",
                           "Delete the whole subtree (task and descendants)"),
                      positional_list("ids", "IDS", "Task IDs"),
                  }),
          command("reopen", "", "Reopen task(s)", {positional_list("ids", "IDS", "Task IDs")}),
          group("dep", "Manage dependencies / blockers",
                {
                    command("add", "", "Add a dependency (child is blocked by parent)",
                            {positional("child", "CHILD", "Task that is blocked"),
                             positional("parent", "PARENT", "Task that blocks it")}),
                    command("rm", "", "Remove a dependency",
                            {positional("child", "CHILD", "Task that was blocked"),
                             positional("parent", "PARENT", "Task that was blocking")}),
                    command("tree", "", "Show child tasks",
                            {positional("id", "ID", "Parent task ID")}),
                }),
          group("label", "Manage labels",
                {
                    command("add", "", "Add a label to a task",
                            {task_id, positional("label", "LABEL", "Label to add")}),
                    command("rm", "", "Remove a label from a task",
                            {task_id, positional("label", "LABEL", "Label to remove")}),
                    command("list", "", "List labels on a task", {task_id}),
                    command("list-all", "", "List all distinct labels"),
                }),
          command("search", "", "Search tasks by title or description",
                  {positional("query", "QUERY", "Search query")}),
          command("ready", "", "Show tasks with no open blockers"),
          command(
              "next", "", "Recommend next task(s) to work on",
              {
                  with_default(text("mode", 'm', "mode", "MODE",
                                    "Scoring strategy: impact (default) or effort"),
                               "impact"),
                  flag("verbose", 'v', "verbose", "VERBOSE", "Show signal breakdown and equation"),
                  limit,
              }),
          command("stats", "", "Show task statistics (always JSON)"),
          command("doctor", "", "Diagnose and repair CRDT document integrity",
                  {flag("fix", 0, "fix", "FIX", "Apply non-destructive repairs")}),
          command("tidy", "", "Compact accumulated delta files into the base snapshot"),
          command("export", "", "Export tasks to JSONL (one JSON object per line)"),
          command("import", "", "Import tasks from a JSONL file",
                  {positional("file", "FILE", "Path to JSONL file (- for stdin)")}),
          command(
              "sync", "", "Sync project state with a peer via magic wormhole",
              {optional_positional("code", "CODE",
                                   "Wormhole code to connect to a peer (omit to generate one)")}),
          command("skill", "", "Install the agent skill file (SKILL.md)",
                  {text("dir", 0, "dir", "DIR",
                        "Skills directory (writes managing-tasks-with-kiv/SKILL.md inside)")}),
      }};
}

}  // namespace

const CommandSpec& definition() {
  static const CommandSpec root = build();
  return root;
}

}  // namespace kiv::cli
