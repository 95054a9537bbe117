// The `next` command. Recommends the next tasks to work on by score.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>

#include "src/error.h"

namespace kiv {

Result<> run_next(const std::filesystem::path& current_dir, std::string_view mode, bool verbose,
                  std::size_t limit, bool json);

}  // namespace kiv
