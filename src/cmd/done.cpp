#include "src/cmd/done.h"

#include "src/cmd/status_change.h"
#include "src/db/edits.h"

namespace kiv {

Result<> run_done(const CommandContext& ctx, std::span<const std::string> references) {
  return run_status_change(ctx, references, {close_task, "closed", "closed"});
}

}  // namespace kiv
