// The `skill` command. Installs the agent skill file.
#pragma once

#include <optional>
#include <string_view>

#include "src/error.h"

namespace kiv {

Result<> run_skill(std::optional<std::string_view> dir);

}  // namespace kiv
