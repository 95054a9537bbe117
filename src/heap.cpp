#include "src/heap.h"

#include <link.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <iterator>

#include "engine/common/parallel.h"

// In a kiv binary whose link placed the functions commands run first in its
// code, the end of those (src/main.cpp); absent from any other program.
extern "C" [[gnu::weak]] void kiv_end_of_hot_code();

namespace kiv {

namespace {

constexpr std::uintptr_t kLargePage = std::uintptr_t{2} << 20;
constexpr std::uintptr_t kPage = 4096;
// Older kernels (before 5.14) refuse these, which leaves the pages to
// fault in one by one as before.
#ifndef MADV_POPULATE_READ
constexpr int MADV_POPULATE_READ = 22;
#endif
#ifndef MADV_POPULATE_WRITE
constexpr int MADV_POPULATE_WRITE = 23;
#endif
// What follows the code in its segment: the stubs run at start and exit and
// the table that calls through to the C library's per-processor routines
// (copying, comparing): a few hundred bytes in the segment's last pages.
constexpr std::uintptr_t kCodeTail = 16 << 10;
// What the start of a command allocates before it knows whether it opens a
// project (the command line and its definition); mapped in with the heap.
constexpr std::uintptr_t kStartHeap = std::uintptr_t{192} << 10;
// The heap is grown by this much at once, so that one request covers what a
// large command uses; untouched pages cost only address space.
constexpr int kTopPad = 64 << 20;
// The first growth of the heap reserves this much, enough for the edits of
// a large document (replaying a text trace of 138,000 edits grows the heap
// to about 110 MB), so that one advice covers every block the command hands
// out: a later growth is a range of its own that the advice does not reach,
// left to small pages. It costs only address space until it is touched.
constexpr int kReserve = 1 << 30;
// Above the reserve, so that freeing a large block never hands it back.
constexpr int kTrimThreshold = kReserve + kTopPad;
// Each further thread that allocates gets an arena of its own: a heap
// reserved as one block of this size at a multiple of it, which the top
// pad above has mapped whole from the start.
constexpr std::uintptr_t kThreadHeap = std::uintptr_t{64} << 20;

std::uintptr_t round_up(std::uintptr_t at, std::uintptr_t to) { return (at + to - 1) & ~(to - 1); }
std::uintptr_t round_down(std::uintptr_t at, std::uintptr_t to) { return at & ~(to - 1); }

void populate(std::uintptr_t from, std::uintptr_t to, int advice) {
  from = round_down(from, kPage);
  to = round_up(to, kPage);
  if (from < to) (void)madvise(reinterpret_cast<void*>(from), to - from, advice);
}

// Maps in the loaded segments of one object. Writable data is mapped in for
// writing, which copies its pages now rather than at each first write; the
// part made read-only after relocation can only be read. The unwind tables,
// which close the read-only data, are read only when an exception is
// thrown, so they are left out, and so is the code past the functions
// commands run where the link placed those first: the rest (5 MB of the
// kiv binary's 7 MB of code) runs on rare paths, which fault its pages in.
int populate_object(dl_phdr_info* info, std::size_t, void*) {
  const auto hot_end = reinterpret_cast<std::uintptr_t>(&kiv_end_of_hot_code);
  std::uintptr_t relro_from = 0, relro_to = 0, unwind_from = 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = info->dlpi_phdr[i];
    if (segment.p_type == PT_GNU_EH_FRAME) unwind_from = info->dlpi_addr + segment.p_vaddr;
    if (segment.p_type != PT_GNU_RELRO) continue;
    relro_from = info->dlpi_addr + segment.p_vaddr;
    relro_to = relro_from + segment.p_memsz;
  }
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = info->dlpi_phdr[i];
    if (segment.p_type != PT_LOAD) continue;
    const std::uintptr_t from = info->dlpi_addr + segment.p_vaddr;
    const std::uintptr_t to = from + segment.p_memsz;
    if ((segment.p_flags & PF_X) != 0 && from < hot_end && hot_end < to) {
      populate(from, hot_end, MADV_POPULATE_READ);
      populate(std::max(hot_end, to - std::min(to - from, kCodeTail)), to, MADV_POPULATE_READ);
    } else if ((segment.p_flags & PF_W) == 0) {
      populate(from, from < unwind_from && unwind_from < to ? unwind_from : to, MADV_POPULATE_READ);
    } else if (relro_from <= from && from < relro_to) {
      populate(from, relro_to, MADV_POPULATE_READ);
      populate(round_up(relro_to, kPage), to, MADV_POPULATE_WRITE);
    } else {
      populate(from, to, MADV_POPULATE_WRITE);
    }
  }
  return 0;
}

// Where the calling thread's heap hands out its next block.
std::uintptr_t next_block() {
  void* probe = std::malloc(1);
  const auto at = reinterpret_cast<std::uintptr_t>(probe);
  std::free(probe);
  return at;
}

// Small pages already touched below `at` keep the large page around them
// small, so the heap's blocks start at `boundary` (by default the next large
// page) instead, past a block that is never touched. The heap lives as long
// as the process, and so does that block.
void skip_to_large_page(std::uintptr_t at, std::uintptr_t boundary = 0) {
  static std::atomic<void*> skipped[16];  // the main heap's, then an arena's each
  static std::atomic<unsigned> count;
  if (boundary == 0) boundary = round_up(at, kLargePage);
  if (boundary <= at) return;
  const unsigned slot = count.fetch_add(1);
  if (slot < std::size(skipped)) skipped[slot] = std::malloc(boundary - at);
}

// Advises the heap of the calling thread's arena as the main one is: the
// threads of a parallel read fault in a megabyte or more each.
void prefer_large_thread_heap_pages() {
  const std::uintptr_t at = next_block();
  // A thread given the main arena has no heap of its own to advise, and
  // one given an arena that was advised before has moved past its start.
  const std::uintptr_t heap = at & ~(kThreadHeap - 1);
  if (at < reinterpret_cast<std::uintptr_t>(sbrk(0)) || at >= heap + kLargePage) return;
  if (madvise(reinterpret_cast<void*>(heap), kThreadHeap, MADV_HUGEPAGE) != 0) return;
  skip_to_large_page(at);
}

}  // namespace

void map_in_program() { dl_iterate_phdr(&populate_object, nullptr); }

void tune_heap() {
  // Large blocks stay on the heap instead of getting mappings of their own
  // (each a fresh run of page faults), and memory is not handed back
  // mid-command.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
  mallopt(M_TOP_PAD, kReserve);
  // The heap's first pages serve what every command allocates, mapped in
  // together. Where there is no heap yet, this block grows it by the
  // reserve.
  const std::uintptr_t at = next_block();
  const auto end = reinterpret_cast<std::uintptr_t>(sbrk(0));
  if (at < end) populate(at, std::min(at + kStartHeap, end), MADV_POPULATE_WRITE);
  // The static initialisers made a small heap: a block larger than all of
  // it, which neither its free top nor the freed blocks that merge into the
  // top can hold, makes malloc grow it by the reserve now. (Held in a
  // volatile: the compiler drops a block that nothing reads.) Where the
  // address space is too tight for the reserve, the heap grows by the pad
  // as it needs.
  if (at < end && end - at < std::uintptr_t{kReserve} / 2) {
    void* volatile grown = std::malloc(mallinfo2().arena + 1);
    std::free(grown);
  }
  mallopt(M_TOP_PAD, kTopPad);
}

void prefer_large_heap_pages() {
  static bool advised = false;
  if (advised) return;
  advised = true;
  // A block from the heap's free top shows where the top starts; one larger
  // than the top (where the reserve was refused) makes malloc grow the heap
  // now, by the block and the pad. Freed, it returns to the top, which the
  // advice then covers up to the heap's end.
  constexpr std::uintptr_t kFirst = std::uintptr_t{1} << 20;
  void* first = std::malloc(kFirst);
  const auto at = reinterpret_cast<std::uintptr_t>(first);
  const auto end = reinterpret_cast<std::uintptr_t>(sbrk(0));
  std::free(first);
  // malloc wrote the header of the free top just past that block. A large
  // page whose range holds a touched small page is never made large, so
  // the advised range starts past that header.
  const std::uintptr_t start = round_up(at + kFirst + 64, kLargePage);
  // Only a heap that is the program break's, just grown, is advised; an
  // allocator of another kind leaves its blocks elsewhere.
  if (first == nullptr || end <= start || end - start > std::uintptr_t{kReserve} + 2 * kTopPad) return;
  if (madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE) != 0) return;
  skip_to_large_page(next_block(), start);
  quib::loop_thread_start = &prefer_large_thread_heap_pages;
}

}  // namespace kiv
