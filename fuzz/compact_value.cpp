// Feeds arbitrary bytes to the compact record readers: values, value maps,
// container ids and ids. What decodes must write and read back.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "engine/encoding/compact.h"

namespace {

[[noreturn]] void mismatch() { std::abort(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  std::span<const std::uint8_t> in(data + 1, size - 1);
  quib::ColumnCursor c(in);
  switch (data[0] % 4) {
    case 0: {
      auto v = quib::deserialize_value(c);
      if (!v) return 0;
      std::vector<std::uint8_t> out;
      quib::serialize_value(out, *v);
      quib::ColumnCursor c2(out);
      auto back = quib::deserialize_value(c2);
      if (!back || !c2.at_end()) mismatch();
      std::vector<std::uint8_t> again;
      quib::serialize_value(again, *back);
      if (again.size() != out.size()) mismatch();
      break;
    }
    case 1: {
      auto m = quib::decode_value_map(c);
      if (!m) return 0;
      std::vector<std::uint8_t> out;
      quib::serialize_map(out, *m);
      quib::ColumnCursor c2(out);
      auto back = quib::decode_value_map(c2);
      if (!back || back->size() != m->size()) mismatch();
      break;
    }
    case 2: {
      auto id = quib::deserialize_container_id(c);
      if (!id) return 0;
      std::vector<std::uint8_t> out;
      quib::serialize_container_id(out, *id);
      quib::ColumnCursor c2(out);
      auto back = quib::deserialize_container_id(c2);
      if (!back || !(*back == *id)) mismatch();
      break;
    }
    case 3: {
      auto n = c.read_varint();
      if (!n) return 0;
      auto ids = quib::decode_seq<quib::ID>(c, *n, [](quib::ColumnCursor& r) { return quib::deserialize_id(r); });
      (void)ids;
      break;
    }
  }
  return 0;
}
