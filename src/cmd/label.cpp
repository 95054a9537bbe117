#include "src/cmd/label.h"

#include "src/cmd/not_built.h"

namespace kiv {

Result<> run_label(const std::filesystem::path&, const LabelCommand&, bool) {
  return not_built("label");
}

}  // namespace kiv
