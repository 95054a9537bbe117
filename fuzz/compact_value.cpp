// Feeds arbitrary bytes to the compact record readers: values, value maps,
// container ids and ids. What decodes must write and read back.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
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
      // The in-place reader takes the same input as the map reader: it
      // fails with the same error or ends at the same place with the same
      // entries.
      quib::ColumnCursor visiting(in);
      quib::QuibValueMap visited;
      auto walked = quib::visit_value_map(visiting, [&](std::string_view key, const quib::ValueView& value) {
        visited.insert_or_assign(std::string(key), value.to_value());
      });
      if (walked.has_value() != m.has_value()) mismatch();
      if (!m) {
        if (walked.error() != m.error()) mismatch();
        return 0;
      }
      if (visiting.position() != c.position() || visited.size() != m->size()) mismatch();
      // Compared as bytes, which a NaN equals too.
      for (const auto& [key, value] : *m) {
        auto it = visited.find(key);
        if (it == visited.end()) mismatch();
        std::vector<std::uint8_t> want, got;
        quib::serialize_value(want, value);
        quib::serialize_value(got, it->second);
        if (want != got) mismatch();
      }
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
