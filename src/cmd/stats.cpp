#include "src/cmd/stats.h"

#include "src/cmd/not_built.h"

namespace kiv {

Result<> run_stats(const std::filesystem::path&) { return not_built("stats"); }

}  // namespace kiv
