// Feeds arbitrary bytes to the rich-text snapshot reader as one stored body:
// the value section (a string) followed by the state section. What decodes
// must read back as text, encode, and decode again to the same segments:
// the same text runs with the same style values (a NaN is a value like any
// other, the same when its bits are; see same_value.h).
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engine/common/column_cursor.h"
#include "engine/container/richtext/richtext_state.h"
#include "fuzz/support/same_value.h"

namespace {

quib::QuibResult<quib::RichtextState> decode_body(std::span<const std::uint8_t> body) {
  quib::ColumnCursor cursor(body);
  auto text = cursor.read_string();
  if (!text) return std::unexpected(quib::QuibError::DecodeError{"value section"});
  return quib::RichtextState::decode_snapshot(quib::ContainerIdx(), quib::QuibValue::from_string(std::move(*text)),
                                              cursor.rest(), nullptr);
}

using Segments = std::vector<std::pair<std::string, std::optional<quib::TextMeta>>>;

bool same_segments(const Segments& a, const Segments& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].first != b[i].first || a[i].second.has_value() != b[i].second.has_value()) return false;
    if (!a[i].second) continue;
    const quib::QuibValueMap& x = a[i].second->map;
    const quib::QuibValueMap& y = b[i].second->map;
    if (x.size() != y.size()) return false;
    for (const auto& [key, value] : x) {
      auto it = y.find(key);
      if (it == y.end() || !kiv::fuzz::same_value(value, it->second)) return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto state = decode_body(std::span<const std::uint8_t>(data, size));
  if (!state) return 0;
  auto segments = state->get_delta();
  std::vector<std::uint8_t> bytes;
  state->encode_snapshot(bytes);
  auto back = decode_body(bytes);
  if (!back || !same_segments(back->get_delta(), segments)) std::abort();
  return 0;
}
