#include "src/cmd/sync.h"

#include "src/cmd/not_built.h"

namespace kiv {

Result<> run_sync(const std::filesystem::path&, std::optional<std::string_view>, bool) {
  return not_built("sync");
}

}  // namespace kiv
