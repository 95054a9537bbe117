#include "src/cmd/done.h"

#include "src/cmd/status_change.h"
#include "src/db/edits.h"

namespace kiv {

Result<> run_done(const std::filesystem::path& current_dir, std::span<const std::string> references,
                  bool json) {
  return run_status_change(current_dir, references, json, {close_task, "closed", "closed"});
}

}  // namespace kiv
