#include "src/cmd/tidy.h"

#include "src/cmd/not_built.h"

namespace kiv {

Result<> run_tidy(const std::filesystem::path&) { return not_built("tidy"); }

}  // namespace kiv
