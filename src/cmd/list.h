// The `list` command. Lists tasks, filtered by status, priority, effort and label.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "src/cmd/task_args.h"
#include "src/error.h"

namespace kiv {

Result<> run_list(const std::filesystem::path& current_dir, std::optional<std::string_view> status,
                  std::optional<Priority> priority, std::optional<Effort> effort,
                  std::optional<std::string_view> label, bool json);

}  // namespace kiv
