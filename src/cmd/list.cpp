#include "src/cmd/list.h"

#include "src/cmd/not_built.h"

namespace kiv {

Result<> run_list(const std::filesystem::path&, std::optional<std::string_view>,
                  std::optional<Priority>, std::optional<Effort>, std::optional<std::string_view>,
                  bool) {
  return not_built("list");
}

}  // namespace kiv
