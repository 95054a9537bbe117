// The `doctor` command. Diagnoses the project's document and, with fix, repairs it.
#pragma once

#include <filesystem>

#include "src/error.h"

namespace kiv {

Result<> run_doctor(const std::filesystem::path& current_dir, bool fix, bool json);

}  // namespace kiv
