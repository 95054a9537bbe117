// How the process takes memory and threads, fitted to the work at hand.
#pragma once

namespace kiv {

// Maps in, with one request per segment, every page of the program's code
// (in a kiv binary linked with the code its commands run placed first, only
// that code), constants and data and of the shared libraries it loaded.
// Where a page fault is dear (a virtual machine traps each one: about 50 us
// for a page of code here, against 0.3 us a page mapped in bulk), a
// command that touches a hundred scattered pages of code spends more on
// those faults than on its work. Pages not in the page cache are read now. Changes
// nothing where the kernel cannot do it. Call as early as possible.
void map_in_program();

// Sets how the heap grows: first by a reserve of address space that a large
// document's heap fits in, then in large steps; large blocks inside it,
// nothing handed back mid-command. Call first thing in main.
void tune_heap();

// Asks for the process heap (and those of the loop threads) to be backed by
// large pages where the kernel offers them on request: the whole reserve
// that tune_heap made, so that the heap keeps them as it grows. A command
// that reads a big project touches tens of megabytes once; faulting them in
// 4 KiB at a time is a large part of its time, and even the read of a small
// project touches a few hundred pages of heap. Once per process (later
// calls change nothing); changes nothing where unsupported.
// Requires: tune_heap ran.
void prefer_large_heap_pages();

}  // namespace kiv
