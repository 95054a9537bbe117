#include "src/cmd/project.h"

#include "src/cmd/not_built.h"

namespace kiv {

Result<> run_project(const ProjectCommand&, bool) { return not_built("project"); }

}  // namespace kiv
