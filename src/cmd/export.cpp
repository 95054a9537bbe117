#include "src/cmd/export.h"

#include "src/cmd/not_built.h"

namespace kiv {

Result<> run_export(const std::filesystem::path&) { return not_built("export"); }

}  // namespace kiv
