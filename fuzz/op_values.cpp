// Feeds arbitrary bytes to the op value reader and the op content decoder.
// Input: container type code, prop (4 bytes), value kind byte, then the
// values section; a delete-start record and tree positions are fixed.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "engine/shared_arena/shared_arena.h"
#include "engine/encoding/op_content.h"
#include "engine/encoding/value_encoding.h"

namespace {

[[noreturn]] void mismatch() { std::abort(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 6) return 0;
  static const quib::InternalString keys[] = {quib::InternalString("title"), quib::InternalString("description"),
                                              quib::InternalString("")};
  static const quib::PeerID peers[] = {7, quib::kPeerIdMax, 0};
  static const std::vector<std::vector<std::uint8_t>> positions = {{0x80}, {0x7F, 0x80}};
  static const quib::DeleteStartRow delete_rows[] = {{0, 3, 2}, {1, -1, -5}, {2, 0, 1}};

  auto type = quib::ContainerType::from_u8(data[0] & 0x7F);
  std::int32_t prop;
  std::memcpy(&prop, data + 1, 4);
  quib::OpValueKind kind = quib::op_value_kind_from_byte(data[5]);
  std::span<const std::uint8_t> values(data + 6, size - 6);
  quib::ID op_id(7, 10);

  quib::ColumnCursor cursor(values);
  quib::SharedArena arena;
  quib::DeleteStartRows deletes(delete_rows);
  quib::OpRegisters registers{keys, peers, {}, {}};
  // Consecutive payloads, as a block's values section holds them.
  for (int i = 0; i < 8 && !cursor.at_end(); ++i) {
    std::size_t start = cursor.position();
    auto value = quib::read_block_values(kind, cursor, keys, op_id);
    if (!value) return 0;
    // Writing the value back and reading it again must succeed.
    std::vector<std::uint8_t> out;
    std::vector<quib::InternalString> registered(std::begin(keys), std::end(keys));
    auto reg = [&](const quib::InternalString& k) -> std::uint64_t {
      for (std::size_t j = 0; j < registered.size(); ++j) {
        if (registered[j] == k) return j;
      }
      registered.push_back(k);
      return registered.size() - 1;
    };
    auto written = quib::write_op_values(*value, out, reg);
    if (written.kind != value->kind() || written.bytes != out.size()) mismatch();
    quib::ColumnCursor again(out);
    if (!quib::read_block_values(written.kind, again, registered, op_id) || !again.at_end()) mismatch();
    if (value->kind() == quib::OpValueKind::kNull || value->kind() == quib::OpValueKind::kRangeDelete) {
      if (cursor.position() != start) mismatch();
    }
    (void)quib::decode_op_content(type, prop, *value, deletes, arena, registers, positions, op_id);
    prop = static_cast<std::int32_t>(static_cast<std::uint32_t>(prop) * 31u + 1u);
  }
  return 0;
}
