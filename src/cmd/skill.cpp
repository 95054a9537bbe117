#include "src/cmd/skill.h"

#include "src/cmd/not_built.h"

namespace kiv {

Result<> run_skill(std::optional<std::string_view>) { return not_built("skill"); }

}  // namespace kiv
