#include "src/cmd/dep.h"

#include "src/cmd/not_built.h"

namespace kiv {

Result<> run_dep(const std::filesystem::path&, const DepCommand&, bool) { return not_built("dep"); }

}  // namespace kiv
