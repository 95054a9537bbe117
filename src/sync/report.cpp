/*
 * Supplies the two ends of a sync: the list of local projects that goes into a handshake, and the
 * printed result of one finished project. With --json the result is a single line on the output
 * stream, otherwise two styled lines on the error stream.
 */
#include "src/sync/report.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/doc/quib.h"
#include "src/db/bindings.h"
#include "src/json/json.h"

namespace kiv {

Result<std::vector<ProjectEntry>> collect_project_entries(const std::filesystem::path& root) {
  auto names = list_project_names(root);
  KIV_RETURN_IF_ERROR(names);
  std::vector<ProjectEntry> entries;
  entries.reserve(names->size());
  for (std::string& name : *names) {
    auto project = open_project(root, name, kSyncRead);
    KIV_RETURN_IF_ERROR(project);
    auto id = read_project_id(*project->doc);
    KIV_RETURN_IF_ERROR(id);
    // The name is moved out only now because open_project still needed it above; the emptied
    // string in names is not read again.
    entries.push_back(ProjectEntry{std::move(name), std::move(*id), project->doc->oplog_vv()});
  }
  return entries;
}

Result<> report_sync_result(const Project& project, const SyncOutcome& outcome, const SyncConsole& console) {
  if (console.json) {
    nlohmann::json report = {{"synced", true},
                             {"project", project.name},
                             {"sent_bytes", outcome.sent_bytes},
                             {"received_bytes", outcome.received_bytes}};
    std::string line = json_text(report);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), console.out);
    // Flushed per project, so a program reading a pipe gets the line at once.
    std::fflush(console.out);
    return {};
  }
  const TermStyle& s = console.style;
  fmt::print(console.err, "{}synced:{} {} (sent {} bytes, received {} bytes)\n", s.green, s.reset, project.name,
             outcome.sent_bytes, outcome.received_bytes);
  fmt::print(console.err, "{}info:{} {}\n", s.blue, s.reset,
             outcome.imported ? "imported peer changes" : "peer had no new changes");
  return {};
}

}  // namespace kiv
