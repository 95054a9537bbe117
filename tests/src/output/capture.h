// Captures what a writer hands to a ChunkedOutput's stream.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "src/output/chunked_output.h"

namespace kiv {

// Runs `write` on a ChunkedOutput over a memory stream, flushes it, and
// gives everything that reached the stream.
template <class Write>
std::string captured_output(Write write) {
  char* data = nullptr;
  std::size_t size = 0;
  std::FILE* stream = open_memstream(&data, &size);
  if (stream == nullptr) std::abort();
  {
    ChunkedOutput out(stream);
    write(out);
    out.flush();
  }
  std::fclose(stream);
  std::string text(data, size);
  std::free(data);
  return text;
}

}  // namespace kiv
