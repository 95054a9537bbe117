/*
 * Deletes tasks, optionally with their subtrees, and reports which other tasks lose a blocker. All
 * tasks are loaded once, and a parent-to-children index over them drives both the subtree walk and
 * the refusal to delete a parent alone. The ids gather in one ordered set, which removes
 * duplicates and fixes the order of the write and the output.
 */
#include "src/cmd/rm.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "src/db/db.h"
#include "src/json/json.h"
#include "src/output/term_style.h"

namespace kiv {
namespace {

using ChildIndex = std::unordered_map<std::string_view, std::vector<std::string_view>>;

// Parent id -> ids of its live subtasks. Views into `tasks`.
ChildIndex index_live_children(const std::vector<Task>& tasks) {
  // The keys and values point into the strings of `tasks`, so the vector must stay alive and
  // unchanged as long as the index is used.
  ChildIndex children;
  for (const auto& task : tasks) {
    // Deleted subtasks are left out, so a parent whose subtasks are all deleted counts as having
    // none and can be removed without --recursive.
    if (!task.is_deleted() && task.parent) children[*task.parent].push_back(task.id);
  }
  return children;
}

// The walk keeps its own stack, so a chain of any depth cannot overflow the
// call stack.
void collect_subtree_ids(const ChildIndex& children, const std::string& id,
                         std::set<std::string>& set) {
  std::vector<std::string_view> stack{id};
  while (!stack.empty()) {
    std::string_view current = stack.back();
    stack.pop_back();
    // An id already in `set` is skipped along with its children. This ends cycles: with A the
    // parent of B and B the parent of A, the second visit to A stops. It also means that a caller
    // who puts an id in `set` beforehand keeps the walk from descending below it.
    if (!set.emplace(current).second) continue;
    auto it = children.find(current);
    if (it != children.end()) stack.insert(stack.end(), it->second.begin(), it->second.end());
  }
}

// The tasks outside `set`, deleted ones included, that one of `set` blocks,
// in ascending id order (the order of `tasks`).
std::vector<std::string> collect_unblocked_ids(const std::vector<Task>& tasks,
                                               const std::set<std::string>& set) {
  std::vector<std::string> ids;
  for (const auto& task : tasks) {
    if (set.contains(task.id)) continue;
    for (const auto& blocker : task.blockers) {
      if (set.contains(blocker)) {
        ids.push_back(task.id);
        // One match is enough; going on would list a task twice when two of its blockers are
        // deleted.
        break;
      }
    }
  }
  return ids;
}

template <class Ids>
std::vector<std::string> collect_short_ids(const Ids& ids) {
  std::vector<std::string> texts;
  texts.reserve(ids.size());
  for (const auto& id : ids) texts.push_back(ShortId(id).text());
  return texts;
}

}  // namespace

// Builds a fresh index on every call. `run_rm` builds its index once and uses the other overload
// for each reference.
void collect_subtree_ids(const std::vector<Task>& tasks, const std::string& id,
                         std::set<std::string>& set) {
  collect_subtree_ids(index_live_children(tasks), id, set);
}

Result<> run_rm(const CommandContext& ctx, std::span<const std::string> references,
                bool recursive, bool force) {
  auto project = open_current_project_for_write(ctx.dir, ctx.project, ctx.read);
  KIV_RETURN_IF_ERROR(project);
  // rm reads parents and blockers only, so a task holding an unknown word
  // can still be removed.
  auto loaded = load_tasks_tolerating_words(*project, true, TaskParts{false, true, false});
  KIV_RETURN_IF_ERROR(loaded);
  auto tasks = &loaded->tasks;
  const ChildIndex children = index_live_children(*tasks);

  // Everything is resolved and checked before the single write.
  std::set<std::string> set;
  for (const auto& reference : references) {
    auto id = resolve_task_ref(*project, reference, false);
    KIV_RETURN_IF_ERROR(id);
    if (recursive) {
      collect_subtree_ids(children, *id, set);
    } else if (children.contains(*id)) {
      // The check looks at each reference by itself, so naming a parent together with all its
      // children still fails without --recursive. Nothing has been written by then, even for
      // references that passed earlier.
      return fail("task '{}' has children; use --recursive to delete subtree", ShortId(*id));
    } else {
      set.insert(std::move(*id));
    }
  }

  std::vector<std::string> ids(set.begin(), set.end());
  std::vector<std::string> unblocked = collect_unblocked_ids(*tasks, set);
  auto written = delete_task(*project, ids, now_timestamp());
  KIV_RETURN_IF_ERROR(written);

  std::vector<std::string> unblocked_short = collect_short_ids(unblocked);
  // `force` silences only this warning; the deletion and the JSON "unblocked_ids" are the same
  // either way.
  if (!force && !unblocked.empty()) {
    fmt::print(stderr, "warning: removed blockers from {}\n", fmt::join(unblocked_short, ", "));
  }
  if (ctx.json) {
    std::string out = "{\"requested_ids\":";
    // The requested ids are echoed as typed, while "deleted_ids" holds the resolved set. Removing
    // A recursively with a child B therefore requests one id and deletes two.
    write_json_string_array(references, out);
    out += ",\"deleted_ids\":";
    write_json_string_array(collect_short_ids(ids), out);
    out += ",\"unblocked_ids\":";
    write_json_string_array(unblocked_short, out);
    out += '}';
    fmt::print(ctx.out, "{}\n", out);
  } else {
    const TermStyle& style = stdout_style();
    for (const auto& id : ids)
      fmt::print(ctx.out, "{}deleted{} {}\n", style.green, style.reset, ShortId(id));
  }
  return {};
}

}  // namespace kiv

namespace kiv::cmd {

cli::CommandSpec Rm::spec() {
  using namespace cli;
  return command(
      kName, "", "Delete task(s)",
      {
          flag("force", 'f', "force", "FORCE", "Skip warnings about dependents becoming unblocked"),
          flag("recursive", 'r', "recursive", "RECURSIVE",
               "Delete the whole subtree (task and descendants)"),
          positional_list("ids", "IDS", "Task IDs"),
      });
}

Rm Rm::read(cli::Fields& f) {
  return Rm{.force = f.flag("force"), .recursive = f.flag("recursive"), .ids = f.list("ids")};
}

Result<> Rm::run(const CommandContext& ctx) const { return run_rm(ctx, ids, recursive, force); }

}  // namespace kiv::cmd
