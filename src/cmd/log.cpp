#include "src/cmd/log.h"

#include "src/cmd/not_built.h"

namespace kiv {

Result<> run_log(const std::filesystem::path&, std::string_view, std::string_view, bool) {
  return not_built("log");
}

}  // namespace kiv
