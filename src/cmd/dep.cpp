/*
 * Adds and removes blocked-by edges between tasks and lists a task's direct subtasks. Dep::read
 * turns the chosen subcommand into one alternative of DepCommand, and run_dep visits it to call
 * the matching function. Each function opens the project, resolves the user's references to full
 * ids and works on those. Adding an edge also loads the tasks and walks their blockers first, so
 * that an edge closing a cycle is refused before anything is written.
 */
#include "src/cmd/dep.h"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <nlohmann/json.hpp>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "src/db/db.h"
#include "src/json/json.h"
#include "src/keep_until_exit.h"
#include "src/output/term_style.h"

namespace kiv {
namespace {

// Shared by the self-dependency test and the graph walk, so both refusals read the same.
constexpr std::string_view kCycle = "adding dependency would create a cycle";

// Task id -> the ids that block it, for every task with a blocker. Views
// into `tasks`.
using BlockerGraph = std::unordered_map<std::string_view, std::vector<std::string_view>>;

// Keys and edges borrow their text from `tasks`, so the vector must outlive the graph and stay
// unchanged while it is used. Tasks without blockers get no entry.
BlockerGraph build_blocker_graph(const std::vector<Task>& tasks) {
  BlockerGraph graph;
  for (const auto& task : tasks) {
    if (task.blockers.empty()) continue;
    auto& edges = graph[task.id];
    edges.insert(edges.end(), task.blockers.begin(), task.blockers.end());
  }
  return graph;
}

// Whether `target` is reachable from `start` along blocked-by edges. A
// breadth-first walk with its own queue: no recursion, whatever the depth.
bool reaches(const BlockerGraph& graph, std::string_view start, std::string_view target) {
  std::deque<std::string_view> queue{start};
  std::unordered_set<std::string_view> visited;
  while (!queue.empty()) {
    std::string_view id = queue.front();
    queue.pop_front();
    // Tested before the visited check and before the lookup, so a start equal to the target counts
    // as reached, and a target without blockers of its own is still found.
    if (id == target) return true;
    // Keeps the walk finite if the stored edges already contain a cycle. It also saves work: if A
    // is blocked by B and C, and both by D, then D is queued twice but expanded once.
    if (!visited.insert(id).second) continue;
    auto it = graph.find(id);
    // An id without an entry has no blockers, so the walk ends on that branch.
    if (it != graph.end()) queue.insert(queue.end(), it->second.begin(), it->second.end());
  }
  return false;
}

nlohmann::json edge_json(const std::string& child, const std::string& blocker) {
  return nlohmann::json{{"blocker", short_id_json(blocker)}, {"child", short_id_json(child)}};
}

Result<> add_dep(const CommandContext& ctx, const DepCommand::Add& add) {
  // Opened for writing before the check, so the cycle test and the new edge work on the same open
  // project.
  auto project = open_current_project_for_write(ctx.dir, ctx.project, ctx.read);
  KIV_RETURN_IF_ERROR(project);
  auto child = resolve_task_ref(*project, add.child, false);
  KIV_RETURN_IF_ERROR(child);
  // The argument called parent is the blocker. It has nothing to do with the parent a subtask
  // belongs to, which show_subtasks uses.
  auto blocker = resolve_task_ref(*project, add.parent, false);
  KIV_RETURN_IF_ERROR(blocker);
  // Compares resolved ids, so two spellings of one task are caught as well, without loading the
  // tasks.
  if (*child == *blocker) return fail("{}", kCycle);

  // Closed and deleted tasks keep their edges in the walk: reopening or a
  // peer's edit could make such a cycle live again.
  auto tasks = load_tasks(*project, true, TaskParts{.labels = false, .logs = false, .texts = false, .description = false});
  KIV_RETURN_IF_ERROR(tasks);
  if (would_create_cycle(*tasks, *child, *blocker)) return fail("{}", kCycle);

  auto written = add_blocker(*project, *child, *blocker, now_timestamp());
  KIV_RETURN_IF_ERROR(written);

  if (ctx.json) {
    fmt::print(ctx.out, "{}\n", json_text(edge_json(*child, *blocker)));
  } else {
    const TermStyle& style = stdout_style();
    fmt::print(ctx.out, "{}{}{} blocked by {}{}{}\n", style.green, ShortId(*child), style.reset,
               style.yellow, ShortId(*blocker), style.reset);
  }
  return {};
}

Result<> remove_dep(const CommandContext& ctx, const DepCommand::Rm& rm) {
  auto project = open_current_project_for_write(ctx.dir, ctx.project, ctx.read);
  KIV_RETURN_IF_ERROR(project);
  // Unlike the blocker below, the blocked task must be live, since it is the one being changed.
  auto child = resolve_task_ref(*project, rm.child, false);
  KIV_RETURN_IF_ERROR(child);
  // An edge to a deleted task can still be removed.
  auto blocker = resolve_task_ref(*project, rm.parent, true);
  KIV_RETURN_IF_ERROR(blocker);

  // No cycle test is needed here: taking an edge away cannot create a path.
  auto written = remove_blocker(*project, *child, *blocker, now_timestamp());
  KIV_RETURN_IF_ERROR(written);

  if (ctx.json) {
    // A removal reports the same pair as an addition.
    fmt::print(ctx.out, "{}\n", json_text(edge_json(*child, *blocker)));
  } else {
    const TermStyle& style = stdout_style();
    fmt::print(ctx.out, "{}{}{} no longer blocked by {}{}{}\n", style.green, ShortId(*child), style.reset,
               style.yellow, ShortId(*blocker), style.reset);
  }
  return {};
}

Result<> show_subtasks(const CommandContext& ctx, const DepCommand::Tree& tree) {
  auto project = open_current_project_to_read(ctx.dir, ctx.project, ctx.read);
  KIV_RETURN_IF_ERROR(project);
  // The last argument admits deleted tasks, so their subtasks can still be listed.
  auto id = resolve_task_ref(*project, tree.id, true);
  KIV_RETURN_IF_ERROR(id);
  fmt::print(ctx.out, "{}\n", ShortId(*id));

  // Only ids and parent links are needed, so the other parts are switched off to spare the work of
  // loading them.
  auto tasks = load_tasks(*project, true,
                          TaskParts{.labels = false, .blockers = false, .logs = false, .texts = false, .description = false});
  KIV_RETURN_IF_ERROR(tasks);
  std::vector<std::string_view> children;
  for (const auto& task : *tasks) {
    // Matches direct children only; a child of a child has another parent and is not listed.
    if (task.parent == *id) children.push_back(task.id);
  }
  // Sorted by full id, not by the short form printed. Ids made as ULIDs start with their creation
  // time, so older subtasks come first.
  std::sort(children.begin(), children.end());
  for (std::string_view child : children) fmt::print(ctx.out, "  {}\n", ShortId(child));
  // `children` holds views into `tasks`, so the tasks are handed over only after the last line is
  // printed.
  keep_until_exit(std::move(*project), std::move(*tasks));
  return {};
}

}  // namespace

// The new edge closes a cycle exactly when `child` can already be reached from `blocker`. Say A is
// blocked by B and B by C, and C is now to be blocked by A: the walk starts at A, goes on to B,
// meets C and returns true. For an unrelated blocker D without blockers, it ends after D and
// returns false.
bool would_create_cycle(const std::vector<Task>& tasks, std::string_view child,
                        std::string_view blocker) {
  if (child == blocker) return true;
  BlockerGraph graph = build_blocker_graph(tasks);
  // Creates the entry if the child had no blockers. The key is a view too, so the caller's text
  // must outlive the graph.
  graph[child].push_back(blocker);
  return reaches(graph, blocker, child);
}

Result<> run_dep(const CommandContext& ctx, const DepCommand& command) {
  return std::visit(
      [&](const auto& c) -> Result<> {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, DepCommand::Add>) {
          return add_dep(ctx, c);
        } else if constexpr (std::is_same_v<T, DepCommand::Rm>) {
          return remove_dep(ctx, c);
        } else {
          // A new alternative in DepCommand fails to build here until it gets a branch of its own,
          // instead of being treated as Tree.
          static_assert(std::is_same_v<T, DepCommand::Tree>);
          return show_subtasks(ctx, c);
        }
      },
      command.value);
}

}  // namespace kiv

namespace kiv::cmd {

// The subcommand names and argument ids must match those that read() compares and looks up.
// `command` is written with its namespace because inside Dep the plain word names the record's own
// member.
cli::CommandSpec Dep::spec() {
  using namespace cli;
  return group(
      kName, "Manage dependencies / blockers",
      {
          cli::command("add", "", "Add a dependency (child is blocked by parent)",
                       {positional("child", "CHILD", "Task that is blocked"),
                        positional("parent", "PARENT", "Task that blocks it")}),
          cli::command("rm", "", "Remove a dependency",
                       {positional("child", "CHILD", "Task that was blocked"),
                        positional("parent", "PARENT", "Task that was blocking")}),
          cli::command("tree", "", "Show child tasks", {positional("id", "ID", "Parent task ID")}),
      });
}

std::expected<Dep, cli::ConversionError> Dep::read(const cli::Matches& matches) {
  // Fills `out` and returns true for a known name; for another name it returns false and leaves
  // `out` untouched. A subcommand added to spec() needs a branch here too.
  auto make = [](const std::string& name, cli::Fields& f, DepCommand& out) {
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
  auto parsed = cli::read_subcommand<DepCommand>(matches, make);
  KIV_RETURN_IF_ERROR(parsed);
  return Dep{std::move(*parsed)};
}

Result<> Dep::run(const CommandContext& ctx) const { return run_dep(ctx, command); }

}  // namespace kiv::cmd
