#include "src/cli/entry.h"
#include "src/cli/heap.h"

int main(int argc, char** argv) {
  kiv::prefer_large_heap_pages();
  return kiv::run_main(argc, argv);
}
