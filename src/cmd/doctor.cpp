#include "src/cmd/doctor.h"

#include <cstdio>
#include <string>

#include "src/db/edits.h"
#include "src/db/project.h"
#include "src/db/tasks.h"
#include "src/doctor_check.h"
#include "src/keep_until_exit.h"
#include "src/term_style.h"

namespace kiv {

Result<> run_doctor(const std::filesystem::path& current_dir, bool fix, bool json) {
  auto project = fix ? open_current_project_for_write(current_dir) : open_current_project(current_dir);
  if (!project) return std::unexpected(std::move(project.error()));
  // The checks are about parents and blockers.
  auto tasks = load_tasks(*project, true, TaskParts{false, true, false});
  if (!tasks) return std::unexpected(std::move(tasks.error()));
  auto diagnosis = diagnose(*tasks);
  if (!diagnosis) return std::unexpected(std::move(diagnosis.error()));
  DoctorReport& report = diagnosis->report;
  if (fix && !diagnosis->repairs.empty()) {
    auto written = repair_task(*project, diagnosis->repairs);
    if (!written) return std::unexpected(std::move(written.error()));
    report.mark_repaired();
  }
  if (json) {
    std::string out = report.serialize();
    out += '\n';
    std::fwrite(out.data(), 1, out.size(), stdout);
  } else {
    std::string out = doctor_text_report(report, fix, stderr_style());
    std::fwrite(out.data(), 1, out.size(), stderr);
  }
  keep_until_exit(std::move(*tasks));
  return {};
}

}  // namespace kiv
