#include "src/heap.h"

#include <elf.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "engine/common/parallel.h"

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

// The addresses of the named functions that the kiv binary defines, from
// its symbol table; a name it lacks or only refers to is left out.
std::map<std::string, std::uint64_t> kiv_symbols(const std::vector<std::string>& names) {
  std::ifstream file(KIV_BINARY, std::ios::binary);
  std::string image(std::filesystem::file_size(KIV_BINARY), '\0');
  file.read(image.data(), static_cast<std::streamsize>(image.size()));
  std::map<std::string, std::uint64_t> found;
  if (image.size() < sizeof(Elf64_Ehdr)) return found;
  Elf64_Ehdr header;
  std::memcpy(&header, image.data(), sizeof header);
  for (unsigned i = 0; i < header.e_shnum; ++i) {
    Elf64_Shdr table, strings;
    std::memcpy(&table, image.data() + header.e_shoff + i * sizeof table, sizeof table);
    if (table.sh_type != SHT_SYMTAB) continue;
    std::memcpy(&strings, image.data() + header.e_shoff + table.sh_link * sizeof strings, sizeof strings);
    for (std::uint64_t at = table.sh_offset; at + sizeof(Elf64_Sym) <= table.sh_offset + table.sh_size;
         at += sizeof(Elf64_Sym)) {
      Elf64_Sym symbol;
      std::memcpy(&symbol, image.data() + at, sizeof symbol);
      if (symbol.st_shndx == SHN_UNDEF) continue;
      const std::string name(image.data() + strings.sh_offset + symbol.st_name);
      if (std::find(names.begin(), names.end(), name) != names.end()) found[name] = symbol.st_value;
    }
  }
  return found;
}

// Where the kiv binary's link placed the functions commands run first, the
// code mapped in at start ends at its marker, and the functions every
// command runs lie below it. A link that
// dropped the order (or code built without a section per function) would
// leave the command's code to fault in page by page, which shows only as
// a slower command.
TEST(MapInProgram, TheKivBinaryPlacesTheCodeCommandsRunFirst) {
  const auto found = kiv_symbols({"kiv_end_of_hot_code", "main", "_ZN3kiv8run_mainEiPPc", "_ZN3kiv8dispatchERKNS_3CliE",
                                  "_ZN3kiv14map_in_programEv"});
  if (!found.contains("kiv_end_of_hot_code")) GTEST_SKIP() << "this kiv binary was linked without the order";
  const std::uint64_t end = found.at("kiv_end_of_hot_code");
  for (const char* hot : {"main", "_ZN3kiv8run_mainEiPPc", "_ZN3kiv8dispatchERKNS_3CliE", "_ZN3kiv14map_in_programEv"}) {
    ASSERT_TRUE(found.contains(hot)) << hot;
    EXPECT_LT(found.at(hot), end) << hot;
  }
}

struct Range {
  std::uintptr_t from = 0, to = 0;
  bool contains(std::uintptr_t from_at, std::uintptr_t to_at) const { return from <= from_at && to_at <= to; }
};

// The mappings of this process that are advised for large pages, and the
// program break's heap, each run of adjacent mappings as one range (the
// advice splits the heap's mapping where it starts).
struct Mappings {
  std::vector<Range> advised;
  std::vector<Range> heap;
};

void add(std::vector<Range>& ranges, Range r) {
  if (!ranges.empty() && ranges.back().to == r.from) {
    ranges.back().to = r.to;
  } else {
    ranges.push_back(r);
  }
}

Mappings read_mappings() {
  Mappings out;
  std::ifstream smaps("/proc/self/smaps");
  Range current;
  for (std::string line; std::getline(smaps, line);) {
    if (line.starts_with("VmFlags:")) {
      std::istringstream flags(line.substr(8));
      for (std::string flag; flags >> flag;) {
        if (flag == "hg") add(out.advised, current);
      }
      continue;
    }
    std::istringstream fields(line);
    std::string range, perms, offset, device, inode, name;
    if (!(fields >> range >> perms >> offset >> device >> inode)) continue;
    const std::size_t dash = range.find('-');
    if (dash == std::string::npos || range.find(':') != std::string::npos) continue;
    current = Range{std::stoull(range.substr(0, dash), nullptr, 16), std::stoull(range.substr(dash + 1), nullptr, 16)};
    if (fields >> name && name == "[heap]") add(out.heap, current);
  }
  return out;
}

bool in_any(const std::vector<Range>& ranges, std::uintptr_t from, std::uintptr_t to) {
  for (const Range& r : ranges) {
    if (r.contains(from, to)) return true;
  }
  return false;
}

// Every block handed out after the setup, however far the heap grows past
// its first step, lies in memory advised for large pages: a growth that the
// advice missed leaves the rest of a large document on small pages, which
// shows only as a slower command.
TEST(PreferLargeHeapPages, CoversTheHeapAsItGrows) {
  if (!std::filesystem::exists("/sys/kernel/mm/transparent_hugepage/enabled")) {
    GTEST_SKIP() << "the kernel has no large pages on request";
  }
  tune_heap();
  prefer_large_heap_pages();
  // Ten blocks below the size that gets a mapping of its own, 240 MiB in
  // all: past the heap's usual step of 64 MiB and past a text trace's.
  constexpr std::size_t kBlock = std::size_t{24} << 20;
  std::vector<void*> blocks;
  for (int i = 0; i < 10; ++i) blocks.push_back(std::malloc(kBlock));
  const Mappings mappings = read_mappings();
  for (void* block : blocks) {
    const auto at = reinterpret_cast<std::uintptr_t>(block);
    ASSERT_NE(block, nullptr);
    if (!in_any(mappings.heap, at, at + kBlock)) {
      for (void* b : blocks) std::free(b);
      GTEST_SKIP() << "the allocator keeps its blocks away from the program break";
    }
    EXPECT_TRUE(in_any(mappings.advised, at, at + kBlock)) << "block " << block << " is not advised";
  }
  for (void* block : blocks) std::free(block);
}

}  // namespace
}  // namespace kiv
