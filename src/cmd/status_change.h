// What `done` and `reopen` share: each resolves its task references in
// order and sets one status per task, one write per task.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "src/db/project.h"
#include "src/cmd/context.h"
#include "src/error.h"

namespace kiv {

struct StatusChange {
  // The edit that sets the status; writes one delta file.
  Result<std::filesystem::path> (*edit)(Project& project, std::string_view id, std::string_view timestamp);
  std::string_view status;  // the "status" of each JSON result
  std::string_view verb;    // the text line: "{verb} {short id}"
};

// Resolves each reference and applies `change` to it. Each task gets its
// own delta file, so the tasks changed before a failure stay changed; the
// report lists them only when every reference succeeded.
Result<> run_status_change(const CommandContext& ctx, std::span<const std::string> references, const StatusChange& change);

}  // namespace kiv
