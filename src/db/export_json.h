// The JSON object the export writes for one task; its members come out in
// ascending byte order of their keys (nlohmann::json keeps them sorted), the
// keys of an import record.
#pragma once

#include <span>

#include <nlohmann/json.hpp>

#include "src/db/task.h"

namespace kiv {

// {blockers, created_at, deleted_at, description, effort, id, labels, logs,
// parent, priority, status, title, type, updated_at}; parent and deleted_at
// are null when unset; ids are full ids.
nlohmann::json task_to_export_json(const Task& task);
// One {id, message, timestamp} object per entry, in order.
std::vector<nlohmann::json> log_entries_to_json(std::span<const LogEntry> entries);

}  // namespace kiv
