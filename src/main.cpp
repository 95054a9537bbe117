#include <cstdlib>
#include <string_view>

#include "engine/doc/quib.h"
#include "src/cli/entry.h"
#include "src/heap.h"

#ifdef KIV_HOT_CODE_FIRST
// Placed by the link right after the functions commands run (it ends
// platform/hot_code.txt): where map_in_program stops mapping in code.
extern "C" void kiv_end_of_hot_code() {}
#endif

// Before every other static initialiser: they touch pages of code and data
// all over the program.
[[gnu::constructor(101)]] void map_in_program_first() { kiv::map_in_program(); }

int main(int argc, char** argv) {
  kiv::tune_heap();
  // KIV_BACKTRACE (anything but "0") adds the stack to the engine's report of
  // a lock released out of order.
  const char* backtrace = std::getenv("KIV_BACKTRACE");
  quib::set_lock_backtraces(backtrace != nullptr && std::string_view(backtrace) != "0");
  return kiv::run_main(argc, argv);
}
