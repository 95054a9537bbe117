#include "src/heap.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>

extern "C" char __executable_start[], etext[];

namespace kiv {
namespace {

// Pages of this program's data that nothing touches before the test.
char untouched_data[64 * 4096];

long minor_faults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

// Reads a byte of every page of code, then writes one into every page of
// `untouched_data`. Left out of the address checks, whose shadow pages
// would fault in on their own.
[[gnu::no_sanitize_address]] void touch_code_and_data() {
  unsigned sum = 0;
  for (const char* page = __executable_start; page < etext; page += 4096) {
    sum += static_cast<unsigned char>(*reinterpret_cast<const volatile char*>(page));
  }
  for (std::size_t at = 0; at < sizeof untouched_data; at += 4096) {
    reinterpret_cast<volatile char*>(untouched_data)[at] = static_cast<char>(sum);
  }
}

bool kernel_maps_in_on_request() {
  const auto page = reinterpret_cast<std::uintptr_t>(__executable_start) & ~std::uintptr_t{4095};
  return madvise(reinterpret_cast<void*>(page), 4096, 22 /* MADV_POPULATE_READ */) == 0;
}

// Reading every page of code and writing every page of data afterwards
// finds each one mapped: a slip in the segments' addresses (a program loaded
// away from its link address, as this one is) or in the advice would leave
// them to fault in one by one, which shows only as a slower command.
TEST(MapInProgram, LeavesNoPageOfCodeOrDataToFaultIn) {
  if (!kernel_maps_in_on_request()) GTEST_SKIP() << "the kernel maps pages in only on faults";
  map_in_program();
  const long before = minor_faults();
  touch_code_and_data();
  EXPECT_LE(minor_faults() - before, 2);
}

}  // namespace
}  // namespace kiv
