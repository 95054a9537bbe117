// The `reopen` command. Reopens tasks, one write per task, in the order given.
#pragma once

#include <filesystem>
#include <span>
#include <string>

#include "src/error.h"

namespace kiv {

Result<> run_reopen(const std::filesystem::path& current_dir,
                    std::span<const std::string> references, bool json);

}  // namespace kiv
