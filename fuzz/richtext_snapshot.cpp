// Feeds arbitrary bytes to the rich-text snapshot reader as one stored body:
// the value section (a string) followed by the state section. What decodes
// must read back as text, encode, and decode again to the same segments.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engine/common/column_cursor.h"
#include "engine/container/richtext/richtext_state.h"

namespace {

quib::QuibResult<quib::RichtextState> decode_body(std::span<const std::uint8_t> body) {
  quib::ColumnCursor cursor(body);
  auto text = cursor.read_string();
  if (!text) return std::unexpected(quib::QuibError::DecodeError{"value section"});
  return quib::RichtextState::decode_snapshot(quib::ContainerIdx(), quib::QuibValue::from_string(std::move(*text)),
                                              cursor.rest(), nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto state = decode_body(std::span<const std::uint8_t>(data, size));
  if (!state) return 0;
  auto segments = state->get_delta();
  std::vector<std::uint8_t> bytes;
  state->encode_snapshot(bytes);
  auto back = decode_body(bytes);
  if (!back || back->get_delta() != segments) std::abort();
  return 0;
}
