// Decodes arbitrary bytes as a change block, the way blocks from files and
// peers are read. Nothing may crash, leak or trip a sanitizer; whatever
// decodes must encode again and decode to the same changes.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "engine/shared_arena/shared_arena.h"
#include "engine/oplog/change_store.h"
#include "engine/oplog/change_store/block_encode.h"

namespace {

bool same_shape(const std::vector<quib::Change>& a, const std::vector<quib::Change>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].id != b[i].id || a[i].lamport != b[i].lamport || a[i].timestamp != b[i].timestamp ||
        !(a[i].deps == b[i].deps) || a[i].ops.size() != b[i].ops.size() || a[i].atom_len() != b[i].atom_len())
      return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> bytes(data, size);
  (void)quib::decode_block_range(bytes);
  auto header = quib::decode_block_header(bytes);

  quib::SharedArena arena;
  auto changes = quib::decode_block(bytes, arena, header ? &*header : nullptr);
  if (!changes) return 0;
  if (changes->empty()) std::abort();

  std::vector<std::uint8_t> again = quib::encode_block(*changes, arena).value();
  quib::SharedArena arena2;
  auto changes2 = quib::decode_block(again, arena2, nullptr);
  if (!changes2 || !same_shape(*changes, *changes2)) std::abort();

  // The store's reader of update bodies over the same block.
  quib::VersionVector vv;
  vv.insert(changes->front().id.peer, changes->front().id.counter + 1);
  (void)quib::decode_block_changes_since(again, arena2, vv);
  return 0;
}
