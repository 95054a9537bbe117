// The `rm` command. Soft-deletes tasks (with --recursive their subtrees) in one write.
#pragma once

#include <filesystem>
#include <span>
#include <string>

#include "src/error.h"

namespace kiv {

Result<> run_rm(const std::filesystem::path& current_dir, std::span<const std::string> references,
                bool recursive, bool force, bool json);

}  // namespace kiv
