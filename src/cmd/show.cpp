#include "src/cmd/show.h"

#include "src/cmd/not_built.h"

namespace kiv {

Result<> run_show(const std::filesystem::path&, std::string_view, bool) {
  return not_built("show");
}

}  // namespace kiv
