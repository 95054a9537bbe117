#include "src/cmd/update.h"

#include "src/cmd/not_built.h"

namespace kiv {

Result<> run_update(const std::filesystem::path&, std::string_view, const UpdateArgs&) {
  return not_built("update");
}

}  // namespace kiv
