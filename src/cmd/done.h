// The `done` command. Closes tasks, one write per task, in the order given.
#pragma once

#include <filesystem>
#include <span>
#include <string>

#include "src/error.h"

namespace kiv {

Result<> run_done(const std::filesystem::path& current_dir, std::span<const std::string> references,
                  bool json);

}  // namespace kiv
