#include "src/cmd/import.h"

#include "src/cmd/not_built.h"

namespace kiv {

Result<> run_import(const std::filesystem::path&, std::string_view) { return not_built("import"); }

}  // namespace kiv
