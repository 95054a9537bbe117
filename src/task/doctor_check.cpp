/*
 * Checks a list of tasks for broken links and cycles, and renders the outcome as JSON or terminal
 * text. diagnose() indexes the tasks by id, then looks for dangling parents, dangling blockers,
 * blocker cycles and parent cycles in that order, appending each finding and, where one applies,
 * its repair. The tasks are only read: a repair is a description of an edit for the caller to
 * carry out. mark_repaired() then changes flags and counts in the report, so it belongs after
 * those edits and before the report is rendered again.
 */
#include "src/task/doctor_check.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "src/db/tasks.h"
#include "src/json/json.h"
#include "src/task/id_table.h"
#include "src/text/utf8.h"

namespace kiv {
namespace {

constexpr std::string_view kArrow = " \u2192 ";

// For states that the search logic itself rules out; bad input is returned as an error Result
// instead.
[[noreturn]] void broken_invariant(const char* message) {
  std::fprintf(stderr, "%s\n", message);
  std::abort();
}

// Shortens an id for display without parsing it, so a malformed id can still be shown. Up to seven
// bytes are kept whole and a longer id gives its last seven: "abcdefghij" becomes "kiv-defghij".
std::string lenient(std::string_view id) {
  return id.size() < 8 ? fmt::format("kiv-{}", id) : fmt::format("kiv-{}", id.substr(id.size() - 7));
}

std::string joined_display(const std::vector<const std::string*>& cycle) {
  std::string out;
  for (std::size_t i = 0; i < cycle.size(); ++i) {
    if (i > 0) out += kArrow;
    out += lenient(*cycle[i]);
  }
  return out;
}

// The tasks by node index: index order is ascending byte order of the ids.
// Tasks come in that order from the store, and are then taken as they are.
class TaskIndex {
 public:
  // Keeps pointers to the elements of `tasks`, so that vector must outlive the index and must not
  // be resized meanwhile.
  explicit TaskIndex(const std::vector<Task>& tasks) : ids_(tasks.size()) {
    by_index_.reserve(tasks.size());
    for (const Task& t : tasks) by_index_.push_back(&t);
    auto id_less = [](const Task* a, const Task* b) { return a->id < b->id; };
    // Only strictly ascending ids are left unsorted: where ids repeat, which
    // of them comes first is the sort's to say.
    in_load_order_ = std::adjacent_find(by_index_.begin(), by_index_.end(),
                                        [&](const Task* a, const Task* b) { return !id_less(a, b); }) ==
                     by_index_.end();
    if (!in_load_order_) std::sort(by_index_.begin(), by_index_.end(), id_less);
    // Adding in node order makes the position the table gives out equal to the node index. This
    // holds with repeated ids too, because add() uses up a position for a duplicate as well.
    for (const Task* t : by_index_) ids_.add(t->id);
  }

  std::size_t size() const { return by_index_.size(); }
  const Task& task(std::uint32_t i) const { return *by_index_[i]; }
  const std::string& id(std::uint32_t i) const { return by_index_[i]->id; }
  // The first node whose id equals `id`, or none.
  std::optional<std::uint32_t> find(std::string_view id) const { return ids_.find(id); }
  // find() of the id of the task at `position` of the tasks indexed.
  std::uint32_t node_of(std::size_t position, const Task& task) const {
    // The lookup can be dereferenced unchecked because the id of each indexed task was added.
    // Tasks that share an id all map to the first node with it.
    return in_load_order_ ? static_cast<std::uint32_t>(position) : *find(task.id);
  }
  bool live(std::uint32_t i) const {
    return by_index_[i]->status != TaskStatus::Closed && !by_index_[i]->is_deleted();
  }

 private:
  std::vector<const Task*> by_index_;
  bool in_load_order_ = true;
  IdTable ids_;
};

// The blocked-by graph: node to its blockers, ascending.
class BlockerGraph {
 public:
  // Blockers that match no task get no edge; diagnose() reports them separately as dangling.
  explicit BlockerGraph(const TaskIndex& index) : edges_(index.size()) {
    for (std::uint32_t i = 0; i < index.size(); ++i) {
      for (const std::string& blocker : index.task(i).blockers) {
        if (auto b = index.find(blocker)) edges_[i].push_back(*b);
      }
      // Sorting makes the search order, and so the cycles reported, independent of how a task
      // lists its blockers. It must also come before unique(), which drops only adjacent repeats.
      std::sort(edges_[i].begin(), edges_[i].end());
      edges_[i].erase(std::unique(edges_[i].begin(), edges_[i].end()), edges_[i].end());
    }
  }

  // One scan of a pass: the first cycle found by depth-first searches from
  // every node in ascending order, as c0 ... ck with ck == c0.
  std::optional<std::vector<std::uint32_t>> first_cycle() {
    // Both tables start afresh on each call, since an edge may have gone since the last scan and a
    // search that found a cycle returns with its path still marked.
    visited_.assign(edges_.size(), false);
    on_stack_.assign(edges_.size(), false);
    for (std::uint32_t start = 0; start < edges_.size(); ++start) {
      // A node visited from an earlier start was explored to its end without meeting a cycle, so
      // searching it again could find nothing new.
      if (visited_[start]) continue;
      if (auto cycle = find_cycle(start)) return cycle;
    }
    return std::nullopt;
  }

  // Keeps the remaining blockers in ascending order, which later scans rely on.
  void remove_edge(std::uint32_t from, std::uint32_t to) {
    auto& out = edges_[from];
    out.erase(std::remove(out.begin(), out.end(), to), out.end());
  }

 private:
  // Depth-first from `start` over the blockers in ascending order; a
  // blocker still on the search path closes a cycle.
  std::optional<std::vector<std::uint32_t>> find_cycle(std::uint32_t start) {
    std::vector<Frame>& frames = frames_;
    std::vector<std::uint32_t>& path = path_;
    frames.clear();
    path.clear();
    auto enter = [&](std::uint32_t node) {
      visited_[node] = true;
      on_stack_[node] = true;
      path.push_back(node);
      frames.push_back({node, 0});
    };
    enter(start);
    while (!frames.empty()) {
      // This reference is good only until enter() pushes a frame, which may reallocate the vector.
      // `next` is therefore advanced before the call and the frame is not touched after it.
      Frame& frame = frames.back();
      const auto& blockers = edges_[frame.node];
      if (frame.next == blockers.size()) {
        // The node leaves the path but stays visited: reaching it again by another route is no
        // cycle.
        on_stack_[frame.node] = false;
        path.pop_back();
        frames.pop_back();
        continue;
      }
      std::uint32_t b = blockers[frame.next++];
      if (on_stack_[b]) {
        // The path before `b` only leads into the cycle and is cut off. With path 0, 2, 5 and
        // blocker 2 the result is 2, 5, 2; a task that blocks itself gives n, n.
        auto from = std::find(path.begin(), path.end(), b);
        std::vector<std::uint32_t> cycle(from, path.end());
        cycle.push_back(b);
        return cycle;
      }
      if (!visited_[b]) enter(b);
    }
    return std::nullopt;
  }

  struct Frame {
    std::uint32_t node;
    std::size_t next;
  };

  std::vector<std::vector<std::uint32_t>> edges_;
  std::vector<bool> visited_;
  std::vector<bool> on_stack_;
  // The search's stack and path, kept between searches for their room.
  std::vector<Frame> frames_;
  std::vector<std::uint32_t> path_;
};

// Unlike lenient(), this fails on an id that does not parse, so a cycle repair is never built from
// a malformed one.
Result<std::string> canonical_id(const std::string& id) { return parse_task_id(id); }

// Whether --fix mends `f`: an active finding in the task graph. The other
// kinds are for the user to mend.
bool repairable(const DoctorFinding& f) {
  const bool graph = f.kind == FindingKind::DanglingParent || f.kind == FindingKind::DanglingBlocker ||
                     f.kind == FindingKind::BlockerCycle || f.kind == FindingKind::ParentCycle;
  return graph && f.active;
}

}  // namespace

std::string_view finding_kind_json_name(FindingKind kind) {
  switch (kind) {
    case FindingKind::DanglingParent: return "dangling_parent";
    case FindingKind::DanglingBlocker: return "dangling_blocker";
    case FindingKind::BlockerCycle: return "blocker_cycle";
    case FindingKind::ParentCycle: return "parent_cycle";
    case FindingKind::MalformedTask: return "malformed_task";
    case FindingKind::UnreadableDelta: return "unreadable_delta";
    case FindingKind::WaitingChanges: return "waiting_changes";
  }
  // Reached only by a value outside the enumerators.
  return "dangling_parent";
}

void DoctorFinding::serialize(std::string& out) const {
  out += "{\"kind\":";
  write_json_string(finding_kind_json_name(kind), out);
  out += ",\"task\":";
  write_json_string(task, out);
  out += ",\"detail\":";
  write_json_string(detail, out);
  out += active ? ",\"active\":true" : ",\"active\":false";
  out += fixed ? ",\"fixed\":true}" : ",\"fixed\":false}";
}

// A fixed finding still counts under its kind and in the total, so one fixed finding out of two
// gives total 2 and fixed 1.
DoctorSummary DoctorSummary::of(const std::vector<DoctorFinding>& findings) {
  DoctorSummary s;
  for (const DoctorFinding& f : findings) {
    switch (f.kind) {
      case FindingKind::DanglingParent: ++s.dangling_parents; break;
      case FindingKind::DanglingBlocker: ++s.dangling_blockers; break;
      case FindingKind::BlockerCycle: ++s.blocker_cycles; break;
      case FindingKind::ParentCycle: ++s.parent_cycles; break;
      case FindingKind::MalformedTask: ++s.malformed_tasks; break;
      case FindingKind::UnreadableDelta: ++s.unreadable_deltas; break;
      case FindingKind::WaitingChanges: ++s.waiting_changes; break;
    }
    if (f.fixed) ++s.fixed;
  }
  s.total = findings.size();
  return s;
}

void DoctorSummary::serialize(std::string& out) const {
  // Doubled braces are fmt's escape for literal ones. The object stays open here, and each
  // optional count below can end in a comma because "total" always follows.
  out += fmt::format(
      "{{\"dangling_parents\":{},\"dangling_blockers\":{},\"blocker_cycles\":{},\"parent_cycles\":{},",
      dangling_parents, dangling_blockers, blocker_cycles, parent_cycles);
  // Only when found: a report of the graph's four kinds keeps the summary
  // its readers have always parsed.
  if (malformed_tasks > 0) out += fmt::format("\"malformed_tasks\":{},", malformed_tasks);
  if (unreadable_deltas > 0) out += fmt::format("\"unreadable_deltas\":{},", unreadable_deltas);
  if (waiting_changes > 0) out += fmt::format("\"waiting_changes\":{},", waiting_changes);
  out += fmt::format("\"total\":{},\"fixed\":{}}}", total, fixed);
}

std::string DoctorReport::serialize() const {
  std::string out = "{\"findings\":[";
  for (std::size_t i = 0; i < findings.size(); ++i) {
    if (i > 0) out += ',';
    findings[i].serialize(out);
  }
  out += "],\"summary\":";
  summary.serialize(out);
  out += '}';
  return out;
}

// Recounts from scratch rather than adding to the old summary, so calling it twice gives the same
// result.
void DoctorReport::mark_repaired() {
  for (DoctorFinding& f : findings) {
    if (repairable(f)) f.fixed = true;
  }
  summary = DoctorSummary::of(findings);
}

bool DoctorReport::can_repair() const {
  return std::any_of(findings.begin(), findings.end(),
                     [](const DoctorFinding& f) { return repairable(f) && !f.fixed; });
}

// Findings and repairs are not parallel lists: an inert blocker cycle adds a finding but no
// repair. An id that fails to parse ends the diagnosis at once, and the findings gathered so far
// are not returned.
Result<Diagnosis> diagnose(const std::vector<Task>& tasks) {
  Diagnosis out;
  auto& findings = out.report.findings;
  const TaskIndex index(tasks);

  for (const Task& task : tasks) {
    if (task.is_deleted() || !task.parent) continue;
    auto parent = index.find(*task.parent);
    // A closed parent is a valid one; only a missing or deleted parent makes the link dangle.
    if (parent && !index.task(*parent).is_deleted()) continue;
    std::string_view what = parent ? "tombstoned" : "missing";
    findings.push_back({FindingKind::DanglingParent, ShortId(task.id).text(),
                        fmt::format("parent references {} task {}", what, lenient(*task.parent)), true, false});
    out.repairs.push_back(ClearParent{task.id});
  }

  for (const Task& task : tasks) {
    if (task.is_deleted()) continue;
    for (const std::string& blocker : task.blockers) {
      // A deleted blocker still resolves here, unlike a deleted parent above, so only an id found
      // nowhere is reported.
      if (index.find(blocker)) continue;
      findings.push_back({FindingKind::DanglingBlocker, ShortId(task.id).text(),
                          fmt::format("blocker references missing task {}", lenient(blocker)), true, false});
      out.repairs.push_back(RemoveBlocker{task.id, blocker});
    }
  }

  // Each pass reports one cycle and breaks it at the edge into its smallest
  // member, so the passes end after at most one per edge.
  BlockerGraph graph(index);
  while (auto cycle = graph.first_cycle()) {
    if (cycle->size() < 2) broken_invariant("cycle must have at least one edge");
    // Starts at 1 so that a predecessor exists at chosen - 1; nothing is missed, as the first node
    // comes again at the end. For the cycle 1, 3, 2, 1 the choice ends at index 3, giving from = 2
    // and to = 1: task 2 loses blocker 1.
    std::size_t chosen = 1;
    for (std::size_t i = 2; i < cycle->size(); ++i) {
      if ((*cycle)[i] < (*cycle)[chosen]) chosen = i;
    }
    std::uint32_t from = (*cycle)[chosen - 1], to = (*cycle)[chosen];
    // The last entry is left out because it repeats the first. One closed or deleted member is
    // enough to make the cycle inert.
    bool active = std::all_of(cycle->begin(), cycle->end() - 1, [&](std::uint32_t n) { return index.live(n); });
    std::vector<const std::string*> members;
    for (std::uint32_t n : *cycle) members.push_back(&index.id(n));
    findings.push_back({FindingKind::BlockerCycle, lenient(index.id(from)), joined_display(members), active, false});
    if (active) {
      auto task_id = canonical_id(index.id(from));
      KIV_RETURN_IF_ERROR(task_id);
      auto blocker_id = canonical_id(index.id(to));
      KIV_RETURN_IF_ERROR(blocker_id);
      out.repairs.push_back(RemoveBlocker{std::move(*task_id), std::move(*blocker_id)});
    }
    // Inert cycles lose their edge too, though only in this graph. Otherwise the next scan would
    // find the same cycle again and the loop would not end.
    graph.remove_edge(from, to);
  }

  // Parent links: a walk from every task in load order up its ancestors;
  // each cycle is reported once, from the first task that leads into it.
  constexpr std::uint32_t kNone = UINT32_MAX;
  // kNone marks a task without a parent and also one whose parent is not among the tasks; a walk
  // ends at either.
  std::vector<std::uint32_t> parent_of(index.size(), kNone);
  for (std::uint32_t i = 0; i < index.size(); ++i) {
    const Task& t = index.task(i);
    if (!t.parent) continue;
    if (auto p = index.find(*t.parent)) parent_of[i] = *p;
  }
  std::vector<bool> visited(index.size(), false);
  // Stamping nodes with the start of the walk saves clearing the table between walks, since no two
  // walks have the same start.
  std::vector<std::uint32_t> seen_in(index.size(), kNone);  // the start whose walk saw the node
  std::vector<std::size_t> position(index.size(), 0);       // its place on that walk's path
  std::vector<std::uint32_t> path;
  for (std::size_t at = 0; at < tasks.size(); ++at) {
    std::uint32_t start = index.node_of(at, tasks[at]);
    if (visited[start]) continue;
    path.clear();
    std::uint32_t cur = start;
    for (;;) {
      // Back on this walk's own path, so the cycle runs from position[cur] to the end. With links
      // 4 to 2, 2 to 7 and 7 to 2, a walk from 4 has path 4, 2, 7 and returns to 2 at position 1.
      // The cycle shown is 2, 7, 2, and task 4 is no member.
      if (seen_in[cur] == start) {
        std::vector<const std::string*> members;
        for (std::size_t k = position[cur]; k < path.size(); ++k) members.push_back(&index.id(path[k]));
        if (members.empty()) broken_invariant("cycle must have at least one node");
        // The smallest index is also the smallest id, so the task chosen for repair does not
        // depend on where the walk entered. Clearing its one parent link is enough to open the
        // cycle.
        std::uint32_t member = *std::min_element(path.begin() + static_cast<std::ptrdiff_t>(position[cur]), path.end());
        members.push_back(&index.id(cur));
        findings.push_back(
            {FindingKind::ParentCycle, lenient(index.id(member)), joined_display(members), true, false});
        auto member_id = canonical_id(index.id(member));
        KIV_RETURN_IF_ERROR(member_id);
        out.repairs.push_back(ClearParent{std::move(*member_id)});
        break;
      }
      // Seen by an earlier walk, which has already reported any cycle reached from here.
      if (visited[cur]) break;
      seen_in[cur] = start;
      position[cur] = path.size();
      path.push_back(cur);
      if (parent_of[cur] == kNone) break;
      cur = parent_of[cur];
    }
    // Marked only after the walk, so that during it `visited` speaks of earlier walks alone.
    for (std::uint32_t n : path) visited[n] = true;
  }

  out.report.summary = DoctorSummary::of(findings);
  return out;
}

// An empty report gives the same single line whether or not `fix` is set.
std::string doctor_text_report(const DoctorReport& report, bool fix, const TermStyle& style) {
  if (report.findings.empty()) return fmt::format("{}info:{} no issues found\n", style.green, style.reset);
  std::string out;
  for (const DoctorFinding& f : report.findings) {
    std::string_view label;
    switch (f.kind) {
      case FindingKind::DanglingParent: label = "dangling parent"; break;
      case FindingKind::DanglingBlocker: label = "dangling blocker"; break;
      case FindingKind::BlockerCycle: label = f.active ? "blocker cycle (active)" : "blocker cycle (inert)"; break;
      case FindingKind::ParentCycle: label = "parent cycle"; break;
      case FindingKind::MalformedTask: label = "malformed task"; break;
      case FindingKind::UnreadableDelta: label = "unreadable delta"; break;
      case FindingKind::WaitingChanges: label = "waiting changes"; break;
    }
    if (f.fixed) {
      out += fmt::format("{}fixed:{}", style.green, style.reset);
    } else {
      out += fmt::format("{}issue:{}", style.yellow, style.reset);
    }
    out += fmt::format(" {}: {} \u2014 {}\n", label, f.task, escape_controls(f.detail, false));
  }
  out += '\n';
  std::string_view noun = report.summary.total == 1 ? "issue" : "issues";
  // The total includes what was mended, so three findings with two repaired read "3 issues found,
  // 2 fixed".
  if (fix) {
    out += fmt::format("{} {} found, {} fixed\n", report.summary.total, noun, report.summary.fixed);
  } else if (report.can_repair()) {
    out += fmt::format("{} {} found. Run with --fix to repair.\n", report.summary.total, noun);
  } else {
    out += fmt::format("{} {} found.\n", report.summary.total, noun);
  }
  return out;
}

}  // namespace kiv
