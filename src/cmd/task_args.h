// The argument bundles of `create` and `update`.
#pragma once

#include <optional>
#include <string_view>

#include "src/db/task.h"
#include "src/error.h"

namespace kiv {

// Arguments of `create`. The views borrow the parsed command line and are
// valid for the call.
struct CreateArgs {
  std::optional<std::string_view> title;
  std::optional<std::string_view> desc;
  std::optional<std::string_view> parent;
  std::optional<std::string_view> labels;  // still comma-separated
  std::string_view task_type;
  Priority priority = Priority::Medium;
  Effort effort = Effort::Medium;
  bool json = false;
};

// Arguments of `update`; absent fields are left unchanged.
struct UpdateArgs {
  std::optional<std::string_view> status;  // not checked by the dispatcher
  std::optional<std::string_view> title;
  std::optional<std::string_view> desc;
  std::optional<Priority> priority;
  std::optional<Effort> effort;
  bool json = false;
};

}  // namespace kiv
