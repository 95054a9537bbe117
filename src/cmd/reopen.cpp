#include "src/cmd/reopen.h"

#include "src/cmd/status_change.h"
#include "src/db/edits.h"

namespace kiv {

Result<> run_reopen(const CommandContext& ctx,
                    std::span<const std::string> references) {
  return run_status_change(ctx, references, {reopen_task, "open", "reopened"});
}

}  // namespace kiv
