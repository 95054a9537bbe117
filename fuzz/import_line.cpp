// One line of a JSON Lines import, as any bytes: the reader and the record
// checks must give a value or an error, never crash or recurse without bound.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "src/cmd/import.h"
#include "src/json/jsonl_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  (void)kiv::is_blank_line(line);
  auto record = kiv::read_import_task(line);
  if (record) (void)kiv::check_import_record(*record);
  return 0;
}
