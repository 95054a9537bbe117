/*
 * Runs one status edit over a list of task references and then reports the changed tasks. The
 * caller's `StatusChange` supplies the edit function and the words for the report, so this code
 * does not know which status is being set. References are resolved and written one after the other
 * on a single project opened for writing, and the ids are collected so that printing starts only
 * after the last write.
 */
#include "src/cmd/status_change.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "src/db/db.h"
#include "src/json/json.h"
#include "src/output/term_style.h"
#include "src/keep_until_exit.h"

namespace kiv {

Result<> run_status_change(const CommandContext& ctx, std::span<const std::string> references, const StatusChange& change) {
  auto project = open_current_project_for_write(ctx.dir, ctx.project, ctx.read);
  KIV_RETURN_IF_ERROR(project);
  // Taken once before the loop, so all tasks changed by one command carry the same timestamp.
  std::string now = now_timestamp();

  std::vector<std::string> changed;
  for (const auto& reference : references) {
    // Resolved inside the loop, so a wrong second reference is noticed only after the first task
    // has been written. A reference given twice is edited and reported twice.
    auto id = resolve_task_ref(*project, reference, false);
    KIV_RETURN_IF_ERROR(id);
    auto written = change.edit(*project, *id, now);
    KIV_RETURN_IF_ERROR(written);
    // The id is moved away here, which is why the edit that reads it comes first.
    changed.push_back(std::move(*id));
  }

  if (ctx.json) {
    // One {"id", "status"} object per changed id, in order.
    nlohmann::json results = nlohmann::json::array();
    // `changed` holds the resolved ids, not the references as typed; both report forms shorten
    // them. With no references the JSON form is an empty array and the text form prints nothing.
    for (const auto& id : changed) results.push_back(nlohmann::json{{"id", short_id_json(id)}, {"status", change.status}});
    fmt::print(ctx.out, "{}\n", json_text(results));
  } else {
    const TermStyle& style = stdout_style();
    for (const auto& id : changed) fmt::print(ctx.out, "{}{}{} {}\n", style.green, change.verb, style.reset, ShortId(id));
  }
  // The lock goes with the project now; the document, with the process.
  keep_until_exit(std::move(project->doc));
  return {};
}

}  // namespace kiv
