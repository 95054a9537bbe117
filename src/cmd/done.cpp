#include "src/cmd/done.h"

#include "src/cmd/not_built.h"

namespace kiv {

Result<> run_done(const std::filesystem::path&, std::span<const std::string>, bool) {
  return not_built("done");
}

}  // namespace kiv
