#include "src/cli/heap.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

namespace kiv {

namespace {

constexpr std::uintptr_t kLargePage = std::uintptr_t{2} << 20;
// The heap is grown by this much at once, so that one request covers what a
// large command uses; untouched pages cost only address space.
constexpr int kTopPad = 64 << 20;

}  // namespace

void prefer_large_heap_pages() {
  // Large blocks stay on the heap, inside the advised range, instead of
  // getting mappings of their own; memory is not handed back mid-command.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 128 << 20);
  mallopt(M_TOP_PAD, kTopPad);
  // A block larger than the heap's free top makes malloc grow the heap now,
  // by the block and the pad; freed, it returns to the top.
  void* first = std::malloc(1 << 20);
  auto start = reinterpret_cast<std::uintptr_t>(first);
  auto end = reinterpret_cast<std::uintptr_t>(sbrk(0));
  std::free(first);
  start = (start + kLargePage - 1) & ~(kLargePage - 1);
  // Only a heap that is the program break's, just grown, is advised; an
  // allocator of another kind leaves its blocks elsewhere.
  if (first == nullptr || end <= start || end - start > 2 * std::uintptr_t{kTopPad}) return;
  madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
}

}  // namespace kiv
