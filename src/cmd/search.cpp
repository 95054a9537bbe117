#include "src/cmd/search.h"

#include "src/cmd/not_built.h"

namespace kiv {

Result<> run_search(const std::filesystem::path&, std::string_view, bool) {
  return not_built("search");
}

}  // namespace kiv
