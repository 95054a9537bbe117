// Feeds arbitrary bytes to the columnar record readers: list ids, tree
// state, position arena, delete starts and container arena rows. What
// decodes must encode to bytes that decode to the same rows.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "engine/columnar/records.h"
#include "engine/encoding/arenas.h"
#include "engine/encoding/op_content.h"

namespace {

[[noreturn]] void mismatch() { std::abort(); }

// The row bound a document's op count gives its callers; without one, a few
// bytes of runs decode to the columns' limit of 2^24 values each, which
// only makes each input slow.
constexpr std::size_t kMaxRows = std::size_t{1} << 12;

void list_ids(std::span<const std::uint8_t> in) {
  quib::ColumnCursor c(in);
  auto rows = quib::decode_list_ids_record(c, kMaxRows);
  if (!rows) return;
  auto bytes = quib::list_ids_to_columnar_bytes(*rows);
  quib::ColumnCursor c2(bytes);
  auto back = quib::decode_list_ids_record(c2, kMaxRows);
  if (!back || *back != *rows) mismatch();
}

void tree_state(std::span<const std::uint8_t> in) {
  quib::ColumnCursor c(in);
  auto record = quib::decode_tree_state_columns(c, kMaxRows);
  if (!record) return;
  std::vector<std::uint8_t> bytes;
  quib::encode_tree_state_columns(*record, bytes);
  quib::ColumnCursor c2(bytes);
  auto back = quib::decode_tree_state_columns(c2, kMaxRows);
  if (!back || back->id_rows != record->id_rows || back->node_rows != record->node_rows) mismatch();
}

void positions(std::span<const std::uint8_t> in) {
  quib::ColumnCursor c(in);
  auto rows = quib::decode_single_column_record(c);
  if (!rows) return;
  auto bytes = quib::position_arena_to_columnar_bytes(*rows);
  quib::ColumnCursor c2(bytes);
  auto back = quib::decode_single_column_record(c2);
  if (!back || *back != *rows) mismatch();
}

void delete_starts(std::span<const std::uint8_t> in) {
  quib::ColumnCursor c(in);
  auto rows = quib::decode_delta_rle_columns(c, kMaxRows);
  if (!rows) return;
  std::vector<std::uint8_t> bytes;
  quib::encode_delete_starts(*rows, bytes);
  quib::ColumnCursor c2(bytes);
  auto back = quib::decode_delta_rle_columns(c2, kMaxRows);
  if (!back || *back != *rows) mismatch();
}

void containers(std::span<const std::uint8_t> in) {
  static const quib::PeerID peers[] = {1, 2};
  static const quib::InternalString keys[] = {quib::InternalString("a"), quib::InternalString("a longer key")};
  quib::ColumnCursor c(in);
  for (int i = 0; i < 64; ++i) {
    auto row = quib::EncodedContainer::read(c);
    if (!row) return;
    (void)row->to_container_id(peers, keys);
    std::vector<std::uint8_t> bytes;
    row->write(bytes);
    quib::ColumnCursor c2(bytes);
    auto back = quib::EncodedContainer::read(c2);
    if (!back || *back != *row) mismatch();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // Column failures write a line to standard error; keep the fuzzer quiet.
  static bool quiet = [] { return std::freopen("/dev/null", "w", stderr) != nullptr; }();
  (void)quiet;
  std::span<const std::uint8_t> in(data + 1, size - 1);
  switch (data[0] % 5) {
    case 0: list_ids(in); break;
    case 1: tree_state(in); break;
    case 2: positions(in); break;
    case 3: delete_starts(in); break;
    case 4: containers(in); break;
  }
  return 0;
}
