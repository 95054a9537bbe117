#include "src/cmd/doctor.h"

#include "src/cmd/not_built.h"

namespace kiv {

Result<> run_doctor(const std::filesystem::path&, bool, bool) { return not_built("doctor"); }

}  // namespace kiv
