#include "src/cli/entry.h"

int main(int argc, char** argv) { return kiv::run_main(argc, argv); }
