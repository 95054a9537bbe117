#include "engine/common/container_idx.h"

namespace quib {

ContainerType ContainerIdx::kind() const {
  std::uint32_t code = raw_ >> kPositionBits;
  if (code >= 16) {
    // Only the low four bits of an unknown kind are kept. Kinds 0..4 would
    // read back as a known kind's code, which no Unknown type carries: those
    // read back as 16..20, the first unknown kinds with the same low bits.
    std::uint8_t kind = static_cast<std::uint8_t>(code & 15);
    return ContainerType::unknown(kind >= 5 ? kind : static_cast<std::uint8_t>(kind + 16));
  }
  // 5..15: an unknown kind stored without its top bit.
  return ContainerType::from_u8(static_cast<std::uint8_t>(code));
}

void debug_fmt(DebugOut& out, ContainerIdx idx) {
  std::string kind;
  display_fmt(kind, idx.kind());
  out.write("ContainerIdx(");
  out.write(kind);
  out.write(" ");
  out.write(std::to_string(idx.position()));
  out.write(")");
}

}  // namespace quib
