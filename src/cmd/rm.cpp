#include "src/cmd/rm.h"

#include "src/cmd/not_built.h"

namespace kiv {

Result<> run_rm(const std::filesystem::path&, std::span<const std::string>, bool, bool, bool) {
  return not_built("rm");
}

}  // namespace kiv
