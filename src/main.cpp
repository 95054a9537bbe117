#include "src/cli/entry.h"
#include "src/cli/heap.h"

int main(int argc, char** argv) {
  kiv::tune_heap();
  return kiv::run_main(argc, argv);
}
