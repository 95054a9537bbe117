// The `sync` command. Syncs projects with a peer over a Magic Wormhole connection.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "src/error.h"

namespace kiv {

Result<> run_sync(const std::filesystem::path& current_dir, std::optional<std::string_view> code,
                  bool json);

}  // namespace kiv
