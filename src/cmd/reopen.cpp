#include "src/cmd/reopen.h"

#include "src/cmd/status_change.h"
#include "src/db/edits.h"

namespace kiv {

Result<> run_reopen(const std::filesystem::path& current_dir,
                    std::span<const std::string> references, bool json) {
  return run_status_change(current_dir, references, json, {reopen_task, "open", "reopened"});
}

}  // namespace kiv
