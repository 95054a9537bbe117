#include "src/cmd/reopen.h"

#include "src/cmd/not_built.h"

namespace kiv {

Result<> run_reopen(const std::filesystem::path&, std::span<const std::string>, bool) {
  return not_built("reopen");
}

}  // namespace kiv
