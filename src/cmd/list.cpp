#include "src/cmd/list.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>

#include "src/output/chunked_output.h"
#include "src/db/project.h"
#include "src/db/tasks.h"
#include "src/keep_until_exit.h"
#include "src/task/sort.h"
#include "src/output/table.h"
#include "src/task/task_json.h"

namespace kiv {
namespace {

int priority_rank(Priority priority) {
  switch (priority) {
    case Priority::High: return 0;
    case Priority::Medium: return 1;
    case Priority::Low: return 2;
  }
  return 1;
}

}  // namespace

void retain_tasks_with_label(std::vector<Task>& tasks, std::string_view label) {
  std::erase_if(tasks, [&](const Task& task) {
    return std::find(task.labels.begin(), task.labels.end(), label) == task.labels.end();
  });
}

bool task_list_order(const Task& a, const Task& b) {
  int pa = priority_rank(a.priority), pb = priority_rank(b.priority);
  if (pa != pb) return pa < pb;
  return a.created_at < b.created_at;
}

namespace {

// task_list_order's terms, made once per task: the priority's rank and the
// first 24 bytes of created_at as three big-endian words (padded with zero
// bytes), which order as the texts do wherever they differ. Texts equal
// there order by length when neither is longer than 24 bytes (the padding
// then stands for bytes the shorter one lacks), and are compared whole
// otherwise; timestamps are 20.
struct ListingKey {
  int rank;
  std::uint64_t head[3];
  const std::string* created_at;
};

ListingKey listing_key(const Task& task) {
  ListingKey key{priority_rank(task.priority), {0, 0, 0}, &task.created_at};
  unsigned char bytes[24] = {};
  std::memcpy(bytes, task.created_at.data(), std::min<std::size_t>(task.created_at.size(), sizeof bytes));
  for (std::size_t w = 0; w < 3; ++w) {
    std::uint64_t word;
    std::memcpy(&word, bytes + 8 * w, 8);
    key.head[w] = std::endian::native == std::endian::little ? __builtin_bswap64(word) : word;
  }
  return key;
}

inline bool listing_key_less(const ListingKey& a, const ListingKey& b) {
  if (a.rank != b.rank) return a.rank < b.rank;
  for (int w = 0; w < 3; ++w) {
    if (a.head[w] != b.head[w]) return a.head[w] < b.head[w];
  }
  const std::size_t a_size = a.created_at->size(), b_size = b.created_at->size();
  if (a_size <= 24 || b_size <= 24) return a_size < b_size;
  return *a.created_at < *b.created_at;
}

}  // namespace

std::vector<const Task*> in_listing_order(std::vector<const Task*> tasks) {
  struct Keyed {
    ListingKey key;
    std::size_t at;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(tasks.size());
  for (std::size_t i = 0; i < tasks.size(); ++i) keyed.push_back({listing_key(*tasks[i]), i});
  // Equal keys keep their order by position, which makes the sort stable.
  auto less = [](const Keyed& a, const Keyed& b) {
    if (listing_key_less(a.key, b.key)) return true;
    if (listing_key_less(b.key, a.key)) return false;
    return a.at < b.at;
  };
  if (std::is_sorted(keyed.begin(), keyed.end(), less)) return tasks;
  std::sort(keyed.begin(), keyed.end(), less);
  std::vector<const Task*> listed(tasks.size());
  for (std::size_t i = 0; i < listed.size(); ++i) listed[i] = tasks[keyed[i].at];
  return listed;
}

Result<> run_list(const CommandContext& ctx, std::optional<std::string_view> status,
                  std::optional<Priority> priority, std::optional<Effort> effort,
                  std::optional<std::string_view> label) {
  auto project = open_current_project_to_read(ctx.dir, ctx.project, ctx.read);
  KIV_RETURN_IF_ERROR(project);
  // The table shows no lists, no description, type or update time (the
  // creation time orders it); the JSON form has all but the logs.
  TaskParts parts = ctx.json ? TaskParts{true, true, false} : TaskParts::fields_only();
  if (!ctx.json) {
    parts.description = false;
    parts.type_and_updated_at = false;
  }
  if (label) parts.labels = true;
  auto tasks = load_tasks(*project, false, parts);
  KIV_RETURN_IF_ERROR(tasks);

  if (status) {
    auto wanted = parse_status(*status);
    KIV_RETURN_IF_ERROR(wanted);
    std::erase_if(*tasks, [&](const Task& task) { return task.status != *wanted; });
  }
  if (priority) std::erase_if(*tasks, [&](const Task& task) { return task.priority != *priority; });
  if (effort) std::erase_if(*tasks, [&](const Task& task) { return task.effort != *effort; });
  if (label) retain_tasks_with_label(*tasks, *label);

  // The tasks are written in listing order through pointers, so that no
  // task is moved to sort them.
  const std::vector<const Task*> listed = in_listing_order(task_pointers(*tasks));
  ChunkedOutput out(ctx.out);
  if (ctx.json) {
    write_tasks_json_array_in_order(listed, TaskJsonForm::kListing, out);
    out.text() += '\n';
  } else {
    constexpr TaskColumn kColumns[] = {TaskColumn::kId, TaskColumn::kStatus, TaskColumn::kPriority,
                                       TaskColumn::kEffort, TaskColumn::kTitle};
    write_task_table_in_order(listed, kColumns, true, table_colour(), out);
  }
  out.flush();
  keep_until_exit(std::move(*project), std::move(*tasks));
  return {};
}

}  // namespace kiv

namespace kiv::cmd {

cli::CommandSpec List::spec() {
  using namespace cli;
  return command(
      kName, "ls", "List tasks",
      {
          text("status", 's', "status", "STATUS", "Filter by status"),
          text("priority", 'p', "priority", "PRIORITY", "Filter by priority (low, medium, high)"),
          text("effort", 'e', "effort", "EFFORT", "Filter by effort (low, medium, high)"),
          text("label", 'l', "label", "LABEL", "Filter by label"),
      });
}

List List::read(cli::Fields& f) {
  return List{.status = f.optional_text("status"),
              .priority = f.optional_text("priority"),
              .effort = f.optional_text("effort"),
              .label = f.optional_text("label")};
}

Result<> List::run(const CommandContext& ctx) const {
  auto checked_priority = parse_optional(priority, parse_priority);
  KIV_RETURN_IF_ERROR(checked_priority);
  auto checked_effort = parse_optional(effort, parse_effort);
  KIV_RETURN_IF_ERROR(checked_effort);
  return run_list(ctx, view(status), *checked_priority, *checked_effort, view(label));
}

}  // namespace kiv::cmd
