/*
 * Turns the changes of one peer into the bytes of a block and back. encode_block replaces peers,
 * keys, containers and tree positions by indexes into registers while it fills four row columns, a
 * payload stream and a table of delete starts; a section that lists a register is written once
 * that register is full. Decoding stops at the depth a caller needs: the ranges, the header or the
 * ops. decode_block resolves the header, then keys, then container IDs, because each step looks up
 * indexes in earlier ones, and then reads rows, payloads and delete starts in step.
 */
#include "engine/oplog/change_store/block_encode.h"

#include <algorithm>
#include <limits>
#include <map>
#include <set>

#include <fmt/format.h>

#include "engine/columnar/strategy/rle.h"
#include "engine/common/assert.h"
#include "engine/common/column_cursor.h"
#include "engine/common/leb128.h"
#include "engine/common/log.h"
#include "engine/encoding/arenas.h"
#include "engine/encoding/index_register.h"
#include "engine/encoding/op_content.h"
#include "engine/encoding/position_arena.h"
#include "engine/encoding/value_encoding.h"
#include "engine/kv_store/shared_bytes.h"
#include "engine/oplog/change_store/block_codec_util.h"

namespace quib {

namespace {

// Honest blocks hold a few thousand ops at most; this bounds what a forged
// run-length column can make the decoder build.
constexpr std::uint64_t kMaxOpsPerBlock = std::uint64_t{1} << 17;
// Caps only the memory reserved on the word of a stored count; a list that really holds more
// entries still grows past it.
constexpr std::size_t kMaxReserve = 65536;

QuibError block_parse_error(WireError e) {
  return QuibError::DecodeError{fmt::format("Decode block error {}", wire_error_message(e))};
}

// For values that read well as bytes but break a rule of the block, such as an index past its
// table or an op that crosses its change's end.
QuibError corrupt() { return QuibError::DecodeDataCorruptionError{}; }

// A fixed field: LEB128 of a 32-bit value, at most 5 bytes.
QuibResult<std::uint32_t> read_fixed(ColumnCursor& c) {
  auto v = c.read_varint_u32();
  if (!v) return std::unexpected(block_parse_error(v.error()));
  return *v;
}

// The span points into the cursor's bytes and copies nothing, so those bytes must outlive it.
QuibResult<std::span<const std::uint8_t>> read_section(ColumnCursor& c) {
  auto s = c.read_bytes();
  if (!s) return std::unexpected(block_parse_error(s.error()));
  return *s;
}

// ---- Positions (prefix-shared tree positions) -------------------------------

std::vector<std::uint8_t> encode_positions_section(std::span<const std::vector<std::uint8_t>> positions) {
  // Each row keeps the number of leading bytes shared with the position before it, and the rest.
  // The positions 80, 80 01, 80 02 become (0, 80), (1, 01), (1, 02). Any input order decodes
  // correctly, but sorted input shares more.
  std::vector<PositionRow> rows;
  rows.reserve(positions.size());
  std::span<const std::uint8_t> prev;
  for (const auto& p : positions) {
    std::span<const std::uint8_t> pos(p);
    std::size_t common = 0;
    // Stops at the shorter of the two, so a position that extends the previous one shares all of
    // it. For the first row prev is empty and the shared length is 0.
    const std::size_t limit = std::min(prev.size(), pos.size());
    while (common < limit && prev[common] == pos[common]) ++common;
    rows.push_back(PositionRow{common, pos.subspan(common)});
    prev = pos;
  }
  return position_arena_to_columnar_bytes(rows);
}

// Rebuilds each position from the one before it, so rows can only be decoded from the front. An
// empty section means no positions, which is how encode_block writes a block without any.
QuibResult<std::vector<std::vector<std::uint8_t>>> decode_positions_section(
    std::span<const std::uint8_t> bytes) {
  std::vector<std::vector<std::uint8_t>> out;
  if (bytes.empty()) return out;
  ColumnCursor c(bytes);
  auto rows = decode_single_column_record(c);
  if (!rows) return std::unexpected(column_decode_error(rows.error()));
  out.reserve(rows->size());
  // Prefixes are copied, so a short section of long shared prefixes could unfold into far more
  // bytes than it holds. The budget follows from the section's size and is charged for each copied
  // prefix.
  std::uint64_t budget = shared_position_budget(bytes.size());
  for (const PositionRow& row : *rows) {
    std::vector<std::uint8_t> pos;
    if (!out.empty()) {
      const auto& prev = out.back();
      // Must precede the copy, which would otherwise read past the end of the previous position.
      if (row.shared_prefix_len > prev.size()) return std::unexpected(corrupt());
      if (!take_shared_position_bytes(budget, row.shared_prefix_len)) return std::unexpected(corrupt());
      pos.assign(prev.begin(), prev.begin() + static_cast<std::ptrdiff_t>(row.shared_prefix_len));
    }
    // With the previous position 80 01, a row (1, 02) has copied 80 and now appends 02, giving 80
    // 02.
    pos.insert(pos.end(), row.suffix.begin(), row.suffix.end());
    out.push_back(std::move(pos));
  }
  return out;
}

// ---- Op rows ----------------------------------------------------------------

}  // namespace

// Opens the columns in the order encode_block writes them: container, prop, kind, length. No row
// is read here; next() pulls one value from each column per call.
QuibResult<OpRowReader> OpRowReader::open(std::span<const std::uint8_t> ops) {
  ColumnCursor c(ops);
  auto fields = c.read_varint();
  if (!fields) return std::unexpected(block_decode_error(fields.error()));
  if (*fields == 0) return std::unexpected(corrupt());
  auto columns = c.read_varint();
  if (!columns) return std::unexpected(block_decode_error(columns.error()));
  // Four columns are the minimum, not the exact number: a table that declares more is accepted,
  // and only its first four are opened.
  if (*columns < 4) return std::unexpected(corrupt());
  auto container = DeltaRleDecoder::open_column(c);
  if (!container) return std::unexpected(block_decode_error(container.error()));
  auto prop = DeltaRleDecoder::open_column(c);
  if (!prop) return std::unexpected(block_decode_error(prop.error()));
  auto kind = RleDecoder<std::uint8_t>::open_column(c);
  if (!kind) return std::unexpected(block_decode_error(kind.error()));
  auto len = RleDecoder<std::uint32_t>::open_column(c);
  if (!len) return std::unexpected(block_decode_error(len.error()));
  return OpRowReader(std::move(*container), std::move(*prop), std::move(*kind), std::move(*len));
}

// Wraps the failed sum as a column error first, so it reaches the caller as a DecodeError like
// other column failures.
static QuibError sum_out_of_range(i128 sum) {
  return column_decode_error(rle_decode_error(fmt::format("{} cannot be safely converted from i128", i128_to_string(sum))));
}

// Container and prop are stored as differences from the row before, so the reader keeps a running
// sum of each: container deltas 0, 0, 1, 0 give indexes 0, 0, 1, 1. Kind and length are stored as
// plain values. None means the table has ended.
QuibResult<std::optional<BlockOpRow>> OpRowReader::next() {
  auto d1 = container_.next_delta();
  if (!d1) return std::unexpected(column_decode_error(d1.error()));
  if (*d1) {
    // The sum is checked after each delta, not just at the end, because every intermediate sum is
    // itself the value of a row.
    container_sum_ = add_clamped(container_sum_, **d1);
    if (container_sum_ < 0 || container_sum_ > std::numeric_limits<std::uint32_t>::max())
      return std::unexpected(sum_out_of_range(container_sum_));
  }
  auto d2 = prop_.next_delta();
  if (!d2) return std::unexpected(column_decode_error(d2.error()));
  if (*d2) {
    prop_sum_ = add_clamped(prop_sum_, **d2);
    if (prop_sum_ < std::numeric_limits<std::int32_t>::min() || prop_sum_ > std::numeric_limits<std::int32_t>::max())
      return std::unexpected(sum_out_of_range(prop_sum_));
  }
  // These columns are read even if an earlier one has just ended, so damage in them is still
  // reported as an error instead of passing for the end of the table.
  auto k = kind_.try_next();
  if (!k) return std::unexpected(column_decode_error(k.error()));
  auto l = len_.try_next();
  if (!l) return std::unexpected(column_decode_error(l.error()));
  // The table ends with its shortest column: the values the longer columns gave in this call are dropped,
  // as every peer's reader drops them.
  if (!*d1 || !*d2 || !*k || !*l) return std::optional<BlockOpRow>{};
  // Both casts keep their value, because the sums were held to the ranges of these types when they
  // last changed.
  return BlockOpRow{static_cast<std::uint32_t>(container_sum_), static_cast<std::int32_t>(prop_sum_), **k, **l};
}

// ---- Outer record ---------------------------------------------------------------

QuibResult<EncodedBlockView> parse_encoded_block(std::span<const std::uint8_t> bytes) {
  // Splits a block into its five numbers and eight sections without decoding the sections. The
  // spans in the view point into `bytes`, which must stay alive as long as the view is used.
  ColumnCursor c(bytes);
  EncodedBlockView v;
  std::uint32_t* fixed[] = {&v.counter_start, &v.counter_len, &v.lamport_start, &v.lamport_len, &v.n_changes};
  for (std::uint32_t* f : fixed) {
    auto r = read_fixed(c);
    if (!r) return std::unexpected(r.error());
    *f = *r;
  }
  std::span<const std::uint8_t>* sections[] = {&v.header, &v.change_meta,     &v.cids,  &v.keys,
                                               &v.positions, &v.ops, &v.delete_id_starts, &v.values};
  // Sections carry no tags and are told apart by position alone, so this order must match the
  // writes at the end of encode_block.
  for (auto* s : sections) {
    auto r = read_section(c);
    if (!r) return std::unexpected(r.error());
    *s = *r;
  }
  return v;
}

// Reads just the first four numbers, which makes it the cheapest look at a block. The block stores
// starts and lengths, the result holds starts and exclusive ends: 10, 5, 20, 7 gives counters 10
// to 15 and Lamport times 20 to 27.
QuibResult<BlockRange> decode_block_range(std::span<const std::uint8_t> bytes) {
  ColumnCursor c(bytes);
  std::uint32_t f[4];
  for (auto& x : f) {
    auto r = read_fixed(c);
    if (!r) return std::unexpected(r.error());
    x = *r;
  }
  // The sums are taken in 64 bits because two 32-bit fields can wrap around and then look small.
  // Past this check the 32-bit sums below are exact.
  if (std::uint64_t{f[0]} + f[1] > static_cast<std::uint64_t>(kCounterMax) ||
      std::uint64_t{f[2]} + f[3] > kLamportMax)
    return std::unexpected(QuibError::DecodeError{"Decode block error the block's ranges overflow"});
  return BlockRange{static_cast<Counter>(f[0]), static_cast<Counter>(f[0] + f[1]), f[2], f[2] + f[3]};
}

// Needs the whole block, since parse_encoded_block walks over every section, though only the
// header section is decoded.
QuibResult<BlockHeader> decode_block_header(std::span<const std::uint8_t> bytes) {
  auto v = parse_encoded_block(bytes);
  if (!v) return std::unexpected(v.error());
  return ChangeBlockMeta::decode(v->header, v->n_changes, v->counter_start, v->counter_len, v->lamport_start,
                                 v->lamport_len);
}

// Works on the leading bytes of a block, as long as they reach the end of the header section. None
// stands both for too few bytes and for damage, so a caller that needs the reason must decode the
// header from the whole block.
std::optional<BlockHeader> decode_block_header_head(std::span<const std::uint8_t> head) {
  ColumnCursor c(head);
  std::uint32_t fixed[5];  // counter start and length, Lamport start and length, change count
  for (std::uint32_t& f : fixed) {
    auto r = read_fixed(c);
    if (!r) return std::nullopt;
    f = *r;
  }
  auto header = read_section(c);
  if (!header) return std::nullopt;
  // The change count is stored fifth but passed second, hence fixed[4] ahead of the ranges.
  auto decoded = ChangeBlockMeta::decode(*header, fixed[4], fixed[0], fixed[1], fixed[2], fixed[3]);
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

// The section has no count and runs to its end; an empty one yields no keys. A key's place in the
// list is the index that other sections use, so order and duplicates must be kept.
QuibResult<std::vector<InternalString>> decode_keys(std::span<const std::uint8_t> bytes) {
  std::vector<InternalString> keys;
  ColumnCursor c(bytes);
  while (!c.at_end()) {
    auto s = c.read_bytes();
    if (!s) return std::unexpected(block_decode_error(s.error()));
    if (!is_valid_utf8(*s)) return std::unexpected(corrupt());
    keys.emplace_back(std::string_view(reinterpret_cast<const char*>(s->data()), s->size()));
  }
  return keys;
}

// Rows name peers and root names by index, so `peers` and `keys` must be the decoded tables of the
// same block.
QuibResult<std::vector<ContainerID>> decode_cids(std::span<const std::uint8_t> bytes,
                                                               std::span<const PeerID> peers,
                                                               std::span<const InternalString> keys) {
  ColumnCursor c(bytes);
  auto count = c.read_varint();
  if (!count) return std::unexpected(block_decode_error(count.error()));
  std::vector<ContainerID> out;
  // A stored count of 1,000,000 reserves 65,536 entries. A count larger than the rows present
  // fails in the loop once the bytes run out.
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*count, kMaxReserve)));
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto row = EncodedContainer::read(c);
    if (!row)
      return std::unexpected(QuibError::DecodeError{fmt::format("Decode block error {}", compact_error_message(row.error()))});
    auto id = row->to_container_id(peers, keys);
    if (!id) return std::unexpected(id.error());
    out.push_back(std::move(*id));
  }
  return out;
}

// ---- Encoding ---------------------------------------------------------------------

namespace {

// Joins several lambdas into one visitor, which lets encode_op handle each kind of list op in its
// own lambda.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// The registers one encode_block call fills; the order of registration is
// part of the block's bytes.
struct BlockEncodeRegisters {
  // Index 0 is the block's own peer, because encode_block registers it before anything else.
  IndexRegister<PeerID> peers;
  // Shared by map keys, keys inside op payloads and the names of root containers.
  IndexRegister<InternalString> keys;
  IndexRegister<ContainerID> container_ids;
  // Filled completely before the first op is encoded; tree_move_record only looks positions up.
  IndexRegister<std::vector<std::uint8_t>> positions;
};

// The row of one op without its container index, which encode_block pushes itself.
struct EncodedOp {
  std::int32_t prop = 0;
  std::uint8_t kind_byte = 0;
  std::uint32_t len = 1;
};

// The record a tree op becomes; registers the target's peer, then the
// parent's (or the deleted root's), then looks the position up.
op_value::IdTreeMove tree_move_record(const TreeOp& op, BlockEncodeRegisters& regs) {
  op_value::IdTreeMove rec;
  const TreeID target = op.target();
  rec.subject_peer = regs.peers.register_value(target.peer);
  rec.subject_counter = target.counter;
  // A delete is written as a move under the delete root. Its position stays 0 and is not looked
  // up, since encode_block registers no positions for deletes.
  if (op.get_if<TreeOp::Delete>()) {
    const TreeID root = TreeID::delete_root();
    rec.parent = op_value::IdTreeMove::Parent{regs.peers.register_value(root.peer), root.counter};
    rec.position = 0;
    return rec;
  }
  if (std::optional<TreeID> parent = op.parent())
    rec.parent = op_value::IdTreeMove::Parent{regs.peers.register_value(parent->peer), parent->counter};
  const FractionalIndex* pos = op.position();
  QUIB_ASSERT(pos != nullptr);
  auto bytes = pos->bytes();
  // index_of does not add to the register. A position missing here means that the collecting pass
  // in encode_block skipped an op it should have seen, so the process stops.
  auto index = regs.positions.index_of(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  QUIB_ASSERT(index.has_value());
  rec.position = *index;
  return rec;
}

// Returns the op's row, appends its payload to `values` and, for a list delete, a row to
// `deletes`. Neither stream says which op an entry belongs to; the decoder relies on order, so ops
// must be encoded in the order of their rows.
EncodedOp encode_op(const Op& op, ContainerType type, const SharedArena& arena, BlockEncodeRegisters& regs,
                    std::vector<DeleteStartRow>& deletes, std::vector<std::uint8_t>& values) {
  auto register_key = [&](const InternalString& k) -> std::uint64_t { return regs.keys.register_value(k); };
  auto write = [&](const OpValue& v) {
    return op_value_kind_to_byte(write_op_values(v, values, KeyRegisterRef(register_key)).kind);
  };
  EncodedOp e;
  // decode_block compares this length with the length of the content it rebuilds and advances its
  // counter by it.
  const std::uint64_t len = op.content.atom_len();
  QUIB_ASSERT_MSG(len <= static_cast<std::uint64_t>(kCounterMax), "op atom length {} does not fit a counter", len);
  e.len = static_cast<std::uint32_t>(len);

  if (const ListOpContent* list = op.content.as_list()) {
    std::visit(
        Overloaded{
            [&](const ListOpContent::Insert& ins) {
              QUIB_ASSERT_MSG(type == ContainerType::List || type == ContainerType::MovableList,
                              "assertion failed: matches!(op.container.get_type(), ContainerType::List |\n"
                              "    ContainerType::MovableList)");
              e.prop = static_cast<std::int32_t>(ins.pos);
              // The values themselves are written, not the slice, because a slice has meaning only
              // within this arena.
              e.kind_byte = write(op_value::Nested{QuibValue::from_list(arena.get_values(ins.slice))});
            },
            [&](const ListOpContent::InsertText& ins) {
              e.prop = static_cast<std::int32_t>(ins.pos);
              e.kind_byte = write(op_value::String<std::string_view>{ins.slice.as_str()});
            },
            [&](const ListOpContent::Delete& del) {
              // A list delete is spread over three places: its position in the prop column, a bare
              // marker in the payloads, and its start ID with the signed length in the delete
              // table. The sign would be lost in the unsigned length column.
              e.prop = static_cast<std::int32_t>(del.span.span.pos);
              e.kind_byte = write(op_value::RangeDelete{});
              deletes.push_back(DeleteStartRow{regs.peers.register_value(del.span.id_start.peer),
                                               del.span.id_start.counter, del.span.span.signed_len});
            },
            [&](const ListOpContent::Move& mv) {
              e.prop = static_cast<std::int32_t>(mv.to);
              e.kind_byte = write(op_value::ElementMove{mv.from, regs.peers.register_value(mv.elem_id.peer),
                                                        mv.elem_id.lamport});
            },
            [&](const ListOpContent::Set& set) {
              // The element is named by its ID in the payload, so the prop column has nothing to
              // hold.
              e.prop = 0;
              e.kind_byte =
                  write(op_value::ElementSet{regs.peers.register_value(set.elem_id.peer), set.elem_id.lamport, set.value});
            },
            [&](const ListOpContent::StyleStart& st) {
              e.prop = static_cast<std::int32_t>(st.start);
              // The payload stores the length of the styled range, not its end: start 3 and end 8
              // give prop 3 and length 5.
              e.kind_byte = write(op_value::StyleOpen{st.info.data, st.end - st.start, st.key, st.value});
            },
            [&](const ListOpContent::StyleEnd&) {
              e.prop = 0;
              // The end mark carries no data, but it still needs a row, as it takes up counters of
              // its own.
              e.kind_byte = write(op_value::Null{});
            },
        },
        list->variant());
    return e;
  }
  if (const MapSet* set = op.content.as_map()) {
    QUIB_ASSERT_MSG(type == ContainerType::Map, "assertion `left == right` failed: a map op on a {} container",
                    type.to_u8());
    // For a map op the prop column holds the index of the key, not a position. The kind byte tells
    // a set from a removal, which has no value.
    e.prop = static_cast<std::int32_t>(regs.keys.register_value(set->key));
    e.kind_byte = set->value ? write(op_value::Nested{*set->value}) : write(op_value::KeyDelete{});
    return e;
  }
  if (const TreeOp* tree = op.content.as_tree()) {
    QUIB_ASSERT_MSG(type == ContainerType::Tree, "assertion `left == right` failed: a tree op on a {} container",
                    type.to_u8());
    e.prop = 0;
    e.kind_byte = write(tree_move_record(*tree, regs));
    return e;
  }
  const UnknownOpContent* unknown = op.content.as_unknown();
  QUIB_ASSERT(unknown != nullptr && unknown->value != nullptr);
  // Content of an unknown kind keeps its prop and value as they are, so encoding a block does not
  // drop it.
  e.prop = unknown->prop;
  e.kind_byte = write(to_encoded_value(*unknown->value));
  return e;
}

}  // namespace

// Requires at least one change, all of one peer, in counter order and without gaps: the block
// stores one counter range, and the decoder assigns ops to changes by counting through it. The
// error return comes from encoding the change metadata; broken preconditions stop the process.
QuibResult<std::vector<std::uint8_t>> encode_block(std::span<const Change> changes, const SharedArena& arena) {
  QUIB_ASSERT_MSG(!changes.empty(), "Empty block");
  BlockEncodeRegisters regs;
  regs.peers.register_value(changes.front().id.peer);

  // Positions first, in ascending byte order, so neighbours share prefixes.
  std::set<std::vector<std::uint8_t>, BytesLess> sorted_positions;
  // The set sorts the positions and drops duplicates, so 80 01, 80, 80 01 is registered as 80
  // (index 0) and 80 01 (index 1). The test for which ops count must agree with tree_move_record.
  for (const Change& c : changes) {
    for (const Op& op : c.ops) {
      const TreeOp* tree = op.content.as_tree();
      if (tree == nullptr || tree->get_if<TreeOp::Delete>()) continue;
      if (const FractionalIndex* pos = tree->position())
        sorted_positions.emplace(pos->bytes().begin(), pos->bytes().end());
    }
  }
  for (const auto& p : sorted_positions) regs.positions.register_value(p);

  DeltaRleEncoder col_container;
  DeltaRleEncoder col_prop;
  RleEncoder<std::uint8_t> col_kind;
  RleEncoder<std::uint32_t> col_len;
  std::vector<DeleteStartRow> deletes;
  std::vector<std::uint8_t> values;

  // The ops of all changes go into one table without marks between changes; decode_block finds the
  // borders again from the counters in the header.
  for (const Change& c : changes) {
    for (const Op& op : c.ops) {
      // A container index is local to the arena, so the block stores the full ID and numbers
      // containers by first use.
      std::optional<ContainerID> cid = arena.idx_to_id(op.container);
      QUIB_ASSERT_MSG(cid.has_value(), "change block: container {} is not registered", op.container);
      const std::size_t container_index = regs.container_ids.register_value(*cid);
      EncodedOp e = encode_op(op, cid->container_type(), arena, regs, deletes, values);
      // Each op pushes exactly one value to each of the four columns. A missed push would shorten
      // the table, because the reader stops at the shortest column.
      col_container.push(static_cast<std::uint32_t>(container_index));
      col_prop.push(e.prop);
      col_kind.push(e.kind_byte);
      col_len.push(e.len);
    }
  }

  // Container rows register the peers of normal ids and the names of roots.
  std::vector<std::uint8_t> cids;
  // Runs after the ops, which fill the container register, and before the keys and the header are
  // written, because these rows can still add root names and peers.
  write_varint_u64(cids, regs.container_ids.size());
  for (const ContainerID& id : regs.container_ids.items()) {
    EncodedContainer row;
    row.kind = id.container_type().to_u8();
    if (const auto* root = id.as_root()) {
      row.is_root = true;
      row.peer_idx = 0;
      // One field serves both cases: the index of the name for a root container, the counter of
      // its ID for a normal one. is_root tells the reader which.
      row.key_idx_or_counter = static_cast<std::int32_t>(regs.keys.register_value(root->name));
    } else {
      const auto* normal = id.as_normal();
      row.peer_idx = regs.peers.register_value(normal->peer);
      row.key_idx_or_counter = normal->counter;
    }
    row.write(cids);
  }

  std::vector<std::uint8_t> keys;
  // No key may be registered after this point; its index would lie outside the written table.
  for (const InternalString& k : regs.keys.items()) write_string(keys, k.as_str());

  std::vector<std::uint8_t> positions;
  if (!regs.positions.empty()) positions = encode_positions_section(regs.positions.items());

  std::vector<std::uint8_t> ops;
  // The field count and the column count that OpRowReader::open checks before it opens the
  // columns.
  ops.push_back(1);
  ops.push_back(4);
  write_bytes(ops, col_container.finish());
  write_bytes(ops, col_prop.finish());
  write_bytes(ops, col_kind.finish());
  write_bytes(ops, col_len.finish());

  std::vector<std::uint8_t> delete_section;
  // Without deletes the section stays fully empty, not even a field count, and read_delete_starts
  // takes that as no rows.
  if (!deletes.empty()) {
    delete_section.push_back(1);
    encode_delete_starts(deletes, delete_section);
  }

  // The decoder gets its peer table from the header, so every peer used by ops and containers has
  // to be registered before this call.
  auto encoded_meta = ChangeBlockMeta::encode(changes, regs.peers);
  if (!encoded_meta) return std::unexpected(encoded_meta.error());
  ChangeBlockMeta::Sections& meta = *encoded_meta;

  const Change& first = changes.front();
  const Change& last = changes.back();
  const std::int64_t last_len = change_len(last);
  // From the start of the first change to the end of the last: starts 10 and 14 with a last length
  // of 3 give 7. Lamport times may jump between changes, so their length can be larger: 20 and 30
  // with the same length give 13.
  const std::int64_t counter_len = static_cast<std::int64_t>(last.id.counter) + last_len - first.id.counter;
  const std::int64_t lamport_len = static_cast<std::int64_t>(last.lamport) + last_len - first.lamport;
  QUIB_ASSERT(counter_len >= 0 && counter_len <= kCounterMax);
  QUIB_ASSERT(lamport_len >= 0 && lamport_len <= std::numeric_limits<std::uint32_t>::max());

  if (log_enabled(LogLevel::kInfo)) {
    constexpr std::string_view kTarget = "quib_internal::oplog::change_store::block_encode";
    log_event(LogLevel::kInfo, kTarget, "Diagnosing EncodedBlock:");
    log_event(LogLevel::kInfo, kTarget, "  header {} bytes", meta.header.size());
    log_event(LogLevel::kInfo, kTarget, "  change_meta {} bytes", meta.change_meta.size());
    log_event(LogLevel::kInfo, kTarget, "  cids: {} bytes", cids.size());
    log_event(LogLevel::kInfo, kTarget, "  keys: {} bytes", keys.size());
    log_event(LogLevel::kInfo, kTarget, "  positions: {} bytes", positions.size());
    log_event(LogLevel::kInfo, kTarget, "  ops: {} bytes", ops.size());
    log_event(LogLevel::kInfo, kTarget, "  delete_id_starts: {} bytes", delete_section.size());
    log_event(LogLevel::kInfo, kTarget, "  values: {} bytes", values.size());
  }

  std::vector<std::uint8_t> out;
  out.reserve(40 + meta.header.size() + meta.change_meta.size() + cids.size() + keys.size() + positions.size() +
              ops.size() + delete_section.size() + values.size());
  // The four range numbers come first so that decode_block_range can stop after them, and the
  // header is the first section so that decode_block_header_head needs only the front of the
  // block.
  write_varint_u32(out, static_cast<std::uint32_t>(first.id.counter));
  write_varint_u32(out, static_cast<std::uint32_t>(counter_len));
  write_varint_u32(out, first.lamport);
  write_varint_u32(out, static_cast<std::uint32_t>(lamport_len));
  write_varint_u32(out, static_cast<std::uint32_t>(changes.size()));
  write_bytes(out, meta.header);
  write_bytes(out, meta.change_meta);
  write_bytes(out, cids);
  write_bytes(out, keys);
  write_bytes(out, positions);
  write_bytes(out, ops);
  write_bytes(out, delete_section);
  write_bytes(out, values);
  return out;
}

// ---- Decoding ---------------------------------------------------------------------

namespace {

// A block has at most one delete start per op, and ops take at least one
// counter each: `max_rows` is the smaller of its counter length and the op
// limit.
QuibResult<std::vector<DeleteStartRow>> read_delete_starts(std::span<const std::uint8_t> section,
                                                                          std::size_t max_rows) {
  if (section.empty()) return std::vector<DeleteStartRow>{};
  ColumnCursor c(section);
  auto fields = c.read_varint();
  if (!fields) return std::unexpected(block_decode_error(fields.error()));
  if (*fields == 0) return std::unexpected(corrupt());
  auto rows = decode_delta_rle_columns(c, max_rows);
  if (!rows) return std::unexpected(column_decode_error(rows.error()));
  return std::move(*rows);
}

}  // namespace

// A caller that already holds the block's header can pass it to save decoding it again; it must
// come from these same bytes. Keys and container IDs are kept in the header, so later decodes with
// the same header reuse them.
QuibResult<std::vector<Change>> decode_block(std::span<const std::uint8_t> bytes,
                                                           const SharedArena& arena, const BlockHeader* header) {
  auto view = parse_encoded_block(bytes);
  if (!view) return std::unexpected(view.error());
  std::optional<BlockHeader> own_header;
  if (header == nullptr) {
    auto h = ChangeBlockMeta::decode(view->header, view->n_changes, view->counter_start, view->counter_len,
                                     view->lamport_start, view->lamport_len);
    if (!h) return std::unexpected(h.error());
    own_header.emplace(std::move(*h));
    header = &*own_header;
  }
  const BlockHeader& h = *header;
  // h.counters has n + 1 entries: the start of each change and, at index n, the end of the block.
  const std::size_t n = h.n_changes;

  auto meta = ChangeBlockMeta::decode_change_meta(view->change_meta, h.n_changes);
  if (!meta) return std::unexpected(meta.error());

  // Keys come before container IDs, since root containers take their names from this list.
  auto keys = h.keys.get_or_try_init([&] { return decode_keys(view->keys); });
  if (!keys) return std::unexpected(keys.error());
  const std::vector<InternalString>& key_list = **keys;
  auto cids = h.cids.get_or_try_init([&] { return decode_cids(view->cids, h.peers, key_list); });
  if (!cids) return std::unexpected(cids.error());
  const std::vector<ContainerID>& cid_list = **cids;

  auto positions = decode_positions_section(view->positions);
  if (!positions) return std::unexpected(positions.error());

  auto rows = OpRowReader::open(view->ops);
  if (!rows) return std::unexpected(rows.error());
  const std::size_t max_ops = static_cast<std::size_t>(
      std::min<std::uint64_t>(kMaxOpsPerBlock, static_cast<std::uint64_t>(h.counters[n] - h.counters[0])));
  auto delete_rows = read_delete_starts(view->delete_id_starts, max_ops);
  if (!delete_rows) return std::unexpected(delete_rows.error());
  // Hands out the delete rows one after another as delete ops are decoded, which relies on
  // encode_op having added them in op order.
  DeleteStartRows deletes(*delete_rows);
  ColumnCursor values(view->values);
  // Built once per listed position, so several ops at the same position do not convert its bytes
  // again.
  std::vector<FractionalIndex> position_keys;
  position_keys.reserve(positions->size());
  for (const std::vector<std::uint8_t>& p : *positions) position_keys.push_back(FractionalIndex::from_vec(p));
  const OpRegisters registers{key_list, h.peers, {}, position_keys};

  // The changes are first made without ops, from header and metadata; the loop below then adds
  // each op to the change whose counters it falls in.
  std::vector<Change> changes(n);
  for (std::size_t i = 0; i < n; ++i) {
    Change& c = changes[i];
    c.id = ID(h.peer, h.counters[i]);
    c.lamport = h.lamports[i];
    c.timestamp = meta->timestamps[i];
    c.deps = h.deps[i];
    c.commit_msg = std::move(meta->messages[i]);
  }

  const std::int64_t counter_end = h.counters[n];
  // c is the counter of the next op and k the change it belongs to. With borders 10, 13, 17 and op
  // lengths 2, 1, 4, the ops start at 10, 12 and 13; the third moves k to 1 and ends at 17, the
  // end of the block.
  std::int64_t c = h.counters[0];
  std::size_t k = 0;
  std::uint64_t op_count = 0;
  while (true) {
    auto row = rows->next();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    const BlockOpRow& r = **row;
    if (++op_count > kMaxOpsPerBlock) return std::unexpected(corrupt());
    // An op of length 0 would leave c where it is, so rows could go on without using up the
    // block's counters.
    if (r.length == 0) return std::unexpected(corrupt());
    // Pass finished changes and changes without ops; an op may not run into
    // the next change.
    while (k < n && h.counters[k + 1] <= c) ++k;
    // k == n means there are rows left after the last change has ended. An op at 12 with length 2
    // in a change ending at 13 is refused, since 14 is past the border. c has 64 bits, so the sum
    // cannot wrap.
    if (k == n || c + r.length > h.counters[k + 1]) return std::unexpected(corrupt());
    if (r.container_index >= cid_list.size()) return std::unexpected(corrupt());
    const ContainerID& cid = cid_list[r.container_index];
    const ID op_id(h.peer, static_cast<Counter>(c));
    // Every row takes its payload from the same cursor, so a row that was skipped would shift the
    // payloads of all rows after it.
    auto value = read_block_values(op_value_kind_from_byte(r.value_kind), values, key_list, op_id);
    if (!value) return std::unexpected(value.error());
    auto content = decode_op_content(cid.container_type(), r.property, *value, deletes, arena, registers,
                                     *positions, op_id);
    if (!content) return std::unexpected(content.error());
    // The content brings its own length. If it differed from the row's, the counters of the
    // following ops would no longer match their contents.
    if (content->atom_len() != r.length) return std::unexpected(corrupt());
    const ContainerIdx idx = arena.register_container(cid);
    changes[k].push_op(Op(std::move(*content), op_id.counter, idx));
    c += r.length;
  }
  // The check in the loop keeps c from passing the end, so a difference here means that the rows
  // ran out too early.
  if (c != counter_end) return std::unexpected(QuibError::DecodeError{"Decode block error ops are missing"});
  return changes;
}

}  // namespace quib
