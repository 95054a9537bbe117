// Compaction (`tidy`): folding a project's delta files into its base
// snapshot.
#pragma once

#include <cstddef>

#include "src/db/project.h"
#include "src/error.h"

namespace kiv {

// `tidy`: folds every delta file into a new base snapshot and removes the
// delta files whose changes the snapshot holds; gives their number. A file
// that cannot be read or imported, or whose changes still wait for missing
// dependencies, is kept in changes/ with a warning naming it there; other
// files found beside the deltas are kept in changes/ too, and temporary
// files left by a killed write or tidy are removed. Requires: the project
// was opened for writing.
Result<std::size_t> compact_deltas(Project& project);

namespace test_hooks {
// Called by compact_deltas after each of its steps (1: changes moved aside,
// 2: fresh changes/ made, 3: base snapshot written, 4: kept files moved
// back, 5: compaction folders removed), so tests can stop the process there.
extern void (*compaction_step_hook)(int step);
}  // namespace test_hooks

}  // namespace kiv
