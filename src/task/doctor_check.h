// The integrity diagnosis of a project's task graph, and its reports.
//
// Four kinds of damage are found: a parent link to a missing or deleted
// task, a blocker naming no task, a cycle of blockers and a cycle of parent
// links. Each finding that can be repaired without losing a task comes with
// a repair (clear the parent, remove the blocker edge); a blocker cycle
// through a closed or deleted task is inert and gets none.
//
// Every walk over the graph keeps its own stack, so a chain of any length
// costs no call depth.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "src/db/edits.h"
#include "src/db/task.h"
#include "src/error.h"
#include "src/output/term_style.h"

namespace kiv {

// The last three have no repair: a task holding a word kiv does not know
// (damage, or a newer peer's word), a delta file that cannot be imported,
// and changes that wait for a delta file that is missing or unreadable.
enum class FindingKind {
  DanglingParent,
  DanglingBlocker,
  BlockerCycle,
  ParentCycle,
  MalformedTask,
  UnreadableDelta,
  WaitingChanges,
};

struct DoctorFinding {
  FindingKind kind = FindingKind::DanglingParent;
  std::string task;    // display id: never the full id
  std::string detail;
  bool active = true;  // false only for a blocker cycle through a closed or deleted task
  bool fixed = false;

  // {"kind":...,"task":...,"detail":...,"active":...,"fixed":...}
  void serialize(std::string& out) const;
};

struct DoctorSummary {
  std::uint64_t dangling_parents = 0;
  std::uint64_t dangling_blockers = 0;
  std::uint64_t blocker_cycles = 0;
  std::uint64_t parent_cycles = 0;
  std::uint64_t malformed_tasks = 0;
  std::uint64_t unreadable_deltas = 0;
  std::uint64_t waiting_changes = 0;
  std::uint64_t total = 0;  // the sum of the kinds' counts
  std::uint64_t fixed = 0;

  // The counts of `findings`.
  static DoctorSummary of(const std::vector<DoctorFinding>& findings);
  // {"dangling_parents":..,"dangling_blockers":..,"blocker_cycles":..,
  // "parent_cycles":..,[the other three when not 0,]"total":..,"fixed":..}
  void serialize(std::string& out) const;
};

struct DoctorReport {
  std::vector<DoctorFinding> findings;  // in the order found
  DoctorSummary summary;

  // {"findings":[...],"summary":{...}}, compact.
  std::string serialize() const;
  // Marks every active finding that has a repair fixed and recounts;
  // called once the repairs have been written.
  void mark_repaired();
  // Whether --fix would mend a finding not fixed yet.
  bool can_repair() const;
};

struct Diagnosis {
  DoctorReport report;
  std::vector<DoctorRepair> repairs;  // in finding order; full canonical ids
};

// Diagnoses `tasks`: every task of a project, deleted ones included, in
// ascending id order (as load_tasks gives them). Fails with "invalid task id
// '{id}'" when a cycle member does not read as a task id.
Result<Diagnosis> diagnose(const std::vector<Task>& tasks);

// The whole text report: "info: no issues found" alone, or one line per
// finding ("issue:" or "fixed:", the kind's label, "{task} — {detail}"), an
// empty line and the summary, whose form `fix` selects (without it, the
// hint to run --fix only when that would mend something). The labels carry the
// styles of `style` (green info and fixed, yellow issue).
std::string doctor_text_report(const DoctorReport& report, bool fix, const TermStyle& style);

// "dangling_parent", "dangling_blocker", "blocker_cycle", "parent_cycle",
// "malformed_task", "unreadable_delta", "waiting_changes".
std::string_view finding_kind_json_name(FindingKind kind);

}  // namespace kiv
