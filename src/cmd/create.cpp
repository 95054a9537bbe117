#include "src/cmd/create.h"

#include "src/cmd/not_built.h"

namespace kiv {

Result<> run_create(const std::filesystem::path&, const CreateArgs&) { return not_built("create"); }

}  // namespace kiv
