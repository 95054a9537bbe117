// The `project` command. Manages projects: init, bind, unbind, delete and list.
#pragma once

#include "src/cli/cli.h"
#include "src/error.h"

namespace kiv {

Result<> run_project(const ProjectCommand& command, bool json);

}  // namespace kiv
