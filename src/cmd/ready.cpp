#include "src/cmd/ready.h"

#include "src/cmd/not_built.h"

namespace kiv {

Result<> run_ready(const std::filesystem::path&, bool) { return not_built("ready"); }

}  // namespace kiv
