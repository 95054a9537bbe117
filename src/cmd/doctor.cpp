#include "src/cmd/doctor.h"

#include <cstdio>
#include <vector>

#include <fmt/format.h>
#include <string>

#include "src/db/edits.h"
#include "src/db/project.h"
#include "src/db/tasks.h"
#include "src/task/doctor_check.h"
#include "src/keep_until_exit.h"
#include "src/output/term_style.h"

namespace kiv {
namespace {

// What opening found wrong with the project's files. kiv cannot mend it:
// the user restores the file, or syncs with a peer that has the changes.
std::vector<DoctorFinding> storage_findings(const Project& project) {
  std::vector<DoctorFinding> out;
  for (const LoadedDelta& delta : project.deltas) {
    if (delta.imported) continue;
    out.push_back({FindingKind::UnreadableDelta, delta.path.filename().string(), delta.failure, true, false});
  }
  for (const WaitingChanges& w : waiting_changes(project)) {
    out.push_back({FindingKind::WaitingChanges,
                   fmt::format("peer {}{}", w.peer, w.this_device ? " (this device)" : ""),
                   fmt::format("{} change(s) wait for missing dependencies", w.count), true, false});
  }
  return out;
}

}  // namespace

Result<> run_doctor(const CommandContext& ctx, bool fix) {
  // Checking every stored entry is what doctor is for.
  auto project = fix ? open_current_project_for_write(ctx.dir, ctx.project, ctx.read)
                     : open_current_project(ctx.dir, ctx.project, ctx.read);
  KIV_RETURN_IF_ERROR(project);
  // The checks are about parents, blockers and states; the texts are
  // checked as they are read, but none is shown.
  auto loaded = load_tasks_tolerating_words(
      *project, true,
      TaskParts{.labels = false, .blockers = true, .logs = false, .texts = false, .description = false});
  KIV_RETURN_IF_ERROR(loaded);
  auto tasks = &loaded->tasks;
  auto diagnosis = diagnose(*tasks);
  KIV_RETURN_IF_ERROR(diagnosis);
  DoctorReport& report = diagnosis->report;
  std::vector<DoctorFinding> storage = storage_findings(*project);
  // The task reads with a stand-in for its word; `update` of that field
  // or `rm` mends it.
  for (const MalformedTask& task : loaded->malformed) {
    storage.push_back({FindingKind::MalformedTask, ShortId(task.id).text(), task.problem, true, false});
  }
  report.findings.insert(report.findings.begin(), storage.begin(), storage.end());
  report.summary = DoctorSummary::of(report.findings);
  if (fix && !diagnosis->repairs.empty()) {
    auto written = repair_task(*project, diagnosis->repairs);
    KIV_RETURN_IF_ERROR(written);
    report.mark_repaired();
  }
  if (ctx.json) {
    std::string out = report.serialize();
    out += '\n';
    std::fwrite(out.data(), 1, out.size(), ctx.out);
  } else {
    std::string out = doctor_text_report(report, fix, stderr_style());
    std::fwrite(out.data(), 1, out.size(), stderr);
  }
  keep_until_exit(std::move(*loaded));
  // A repair's project is closed here, its lock released; a check's goes
  // with the process, as every reader's does.
  if (!fix) keep_until_exit(std::move(*project));
  return {};
}

}  // namespace kiv

namespace kiv::cmd {

cli::CommandSpec Doctor::spec() {
  return cli::command(kName, "", "Diagnose and repair CRDT document integrity",
                      {cli::flag("fix", 0, "fix", "FIX", "Apply non-destructive repairs")});
}

Doctor Doctor::read(cli::Fields& f) { return Doctor{f.flag("fix")}; }

Result<> Doctor::run(const CommandContext& ctx) const { return run_doctor(ctx, fix); }

}  // namespace kiv::cmd
