#include "src/cmd/done.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "src/db/db.h"
#include "src/json.h"
#include "src/term_style.h"

namespace kiv {
namespace {

// One {"id", "status"} object per closed id, in order.
nlohmann::json collect_closed_results_json(const std::vector<std::string>& ids) {
  nlohmann::json results = nlohmann::json::array();
  for (const auto& id : ids)
    results.push_back(nlohmann::json{{"id", short_id_json(id)}, {"status", "closed"}});
  return results;
}

}  // namespace

Result<> run_done(const std::filesystem::path& current_dir, std::span<const std::string> references,
                  bool json) {
  auto project = open_current_project_for_write(current_dir);
  if (!project) return std::unexpected(std::move(project.error()));
  std::string now = now_timestamp();

  // Each task gets its own delta file, so the tasks closed before a failure
  // stay closed.
  std::vector<std::string> closed;
  for (const auto& reference : references) {
    auto id = resolve_task_ref(*project, reference, false);
    if (!id) return std::unexpected(std::move(id.error()));
    auto written = close_task(*project, *id, now);
    if (!written) return std::unexpected(std::move(written.error()));
    closed.push_back(std::move(*id));
  }

  if (json) {
    fmt::print("{}\n", json_text(collect_closed_results_json(closed)));
  } else {
    const TermStyle& style = stdout_style();
    for (const auto& id : closed)
      fmt::print("{}closed{} {}\n", style.green, style.reset, ShortId(id));
  }
  return {};
}

}  // namespace kiv
