// The result of a command whose implementation has not landed yet.
#pragma once

#include <string_view>

#include "src/error.h"

namespace kiv {

inline Result<> not_built(std::string_view command) {
  return fail("the '{}' command is not built yet", command);
}

}  // namespace kiv
