// The `label` command. Adds, removes and lists labels.
#pragma once

#include <filesystem>

#include "src/cli/cli.h"
#include "src/error.h"

namespace kiv {

Result<> run_label(const std::filesystem::path& current_dir, const LabelCommand& command,
                   bool json);

}  // namespace kiv
