#pragma once

namespace kiv {

// Asks for the process heap to be backed by large pages where the kernel
// offers them on request. A command that reads a big project touches tens of
// megabytes once; faulting them in 4 KiB at a time is a large part of its
// time. Call first thing in main; it changes nothing where unsupported.
void prefer_large_heap_pages();

}  // namespace kiv
