#include "src/cmd/next.h"

#include "src/cmd/not_built.h"

namespace kiv {

Result<> run_next(const std::filesystem::path&, std::string_view, bool, std::size_t, bool) {
  return not_built("next");
}

}  // namespace kiv
