// The tree state's snapshot body; the layout is in tree_state.h.
#include <algorithm>

#include "engine/columnar/records.h"
#include "engine/common/assert.h"
#include "engine/common/column_cursor.h"
#include "engine/common/leb128.h"
#include "engine/encoding/arenas.h"
#include "engine/encoding/index_register.h"
#include "engine/encoding/position_arena.h"
#include "engine/state/peer_table.h"
#include "engine/state/tree_state.h"

namespace quib {

namespace {

// Gives each structural refusal of decode_snapshot one message prefix; errors from the column
// reader and the position arena pass through with their own text.
QuibError corrupt(std::string_view what) { return QuibError::DecodeError{fmt::format("Decode tree state failed: {}", what)}; }

}  // namespace

// Goes over the rows twice. The first pass numbers them and registers the peers of the node ids;
// the second can then write parents, movers and keys as indexes. The peer table is written after
// both, because a mover may be a peer that no node id has.
void TreeState::encode_snapshot(std::vector<std::uint8_t>& out) const {
  std::vector<TreeNodeRecord> rows;
  rows.reserve(nodes_.size());
  nodes_under(TreeParent::Root{}, rows);
  nodes_under(TreeParent::Deleted{}, rows);

  // These spans view the key bytes of the rows, so `rows` must stay alive and unchanged until the
  // positions are encoded.
  std::vector<std::span<const std::uint8_t>> keys;
  keys.reserve(rows.size());
  for (const TreeNodeRecord& r : rows) keys.push_back(r.position.bytes());
  auto less = [](std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
  };
  auto same = [](std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  };
  // Sorting and dropping repeats gives the strictly ascending list that decode_snapshot insists on
  // and that the binary search below relies on.
  std::sort(keys.begin(), keys.end(), less);
  keys.erase(std::unique(keys.begin(), keys.end(), same), keys.end());

  IndexRegister<std::uint64_t> peers;
  std::unordered_map<TreeID, std::uint64_t> row_of;
  row_of.reserve(rows.size());
  TreeStateRecord record;
  record.id_rows.reserve(rows.size());
  record.node_rows.reserve(rows.size());
  for (const TreeNodeRecord& r : rows) {
    record.id_rows.push_back(TreeNodeIdRow{peers.register_value(r.id.peer), r.id.counter});
    // The map's size before the insert is the row's number, which holds because the ids are
    // distinct.
    row_of.emplace(r.id, row_of.size());
  }
  for (const TreeNodeRecord& r : rows) {
    TreeNodeRow row;
    if (const TreeID* p = r.parent.node()) {
      auto it = row_of.find(*p);
      QUIB_ASSERT_MSG(it != row_of.end(), "a tree node's parent is not among the written rows");
      // 0 and 1 stand for the two roots, so a parent in row 3 is written as 5.
      row.parent = it->second + 2;
    } else {
      row.parent = r.parent.is_root() ? 0 : 1;
    }
    const IdFull& mover = r.last_move_op;
    row.move_peer_index = peers.register_value(mover.peer);
    row.move_counter = mover.counter;
    // The subtraction is unsigned, so a Lamport below the counter is fine: Lamport 5 with counter
    // 9 wraps and is stored as -4.
    row.move_lamport_offset = static_cast<std::int32_t>(mover.lamport - static_cast<std::uint32_t>(mover.counter));
    // Every row's key is in the list, so the lower bound is the key itself and not just a
    // neighbour.
    row.position_index =
        static_cast<std::uint64_t>(std::lower_bound(keys.begin(), keys.end(), r.position.bytes(), less) - keys.begin());
    record.node_rows.push_back(row);
  }
  std::vector<std::uint8_t> positions = PositionArena::encode(PositionArena::encode_positions(keys));
  record.positions = positions;

  // The peer table comes first because decode_snapshot checks the row indexes against its size.
  write_peer_table(out, peers.items());
  encode_tree_state_columns(record, out);
}

QuibResult<TreeState> TreeState::decode_snapshot(std::span<const std::uint8_t> bytes, ContainerIdx idx, PeerID peer,
                                                 std::size_t max_rows) {
  // The state is filled in place but returned only at the end, so a refusal at any row discards
  // the half-built tree.
  TreeState state(idx, peer);
  // Older files kept an empty body for a tree that was never edited.
  if (bytes.empty()) return state;

  ColumnCursor cursor(bytes);
  auto peers = read_peer_table(cursor);
  if (!peers) return std::unexpected(corrupt("peer table"));
  // Every table, and the two tables taken in step, reads up to its shortest column: the surplus of a longer
  // one is dropped, as every peer's reader drops it.
  auto record = decode_tree_state_columns(cursor, max_rows);
  if (!record) return std::unexpected(record.error().to_quib_error());

  ColumnCursor position_cursor(record->positions);
  auto position_rows = decode_single_column_record(position_cursor);
  if (!position_rows) return std::unexpected(position_rows.error().to_quib_error());
  auto keys_bytes = PositionArena::decode_positions(*position_rows);
  if (!keys_bytes) return std::unexpected(keys_bytes.error());
  std::vector<FractionalIndex> keys;
  keys.reserve(keys_bytes->size());
  for (std::size_t i = 0; i < keys_bytes->size(); ++i) {
    FractionalIndex key = FractionalIndex::from_vec(std::move((*keys_bytes)[i]));
    // Requiring a strict rise refuses a repeated key as well as one out of order.
    if (!keys.empty() && !(keys.back() < key)) return std::unexpected(corrupt("positions not ascending"));
    keys.push_back(std::move(key));
  }

  // The id table and the node table describe the same rows, so only rows present in both are
  // built.
  const std::size_t n = std::min(record->id_rows.size(), record->node_rows.size());
  std::vector<TreeID> ids;
  ids.reserve(n);
  state.nodes_.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const TreeNodeIdRow& id_row = record->id_rows[i];
    const TreeNodeRow& row = record->node_rows[i];
    // Both indexes are checked before either is used to read the peer table.
    if (id_row.peer_index >= peers->size() || row.move_peer_index >= peers->size()) {
      return std::unexpected(corrupt("peer index out of range"));
    }
    TreeID id((*peers)[id_row.peer_index], id_row.counter);
    if (id.is_delete_root()) return std::unexpected(corrupt("a node with the deleted root's id"));
    TreeParent parent;
    if (row.parent == 0) {
      parent = TreeParent::Root{};
    } else if (row.parent == 1) {
      parent = TreeParent::Deleted{};
    } else if (row.parent - 2 < i) {
      // A parent is written before its children, so a reference can only
      // point back; that also rules out cycles.
      parent = ids[row.parent - 2];
    } else {
      // Row 4 may name rows 0 to 3, written as 2 to 5. The value 6 would make the row its own
      // parent and ends up here.
      return std::unexpected(corrupt("parent reference not to an earlier row"));
    }
    if (row.position_index >= keys.size()) return std::unexpected(corrupt("position index out of range"));
    PeerID mover_peer = (*peers)[row.move_peer_index];
    // Adding as unsigned undoes the wrap of the encoder: counter 9 and offset -4 give Lamport 5
    // again.
    IdFull mover(mover_peer, static_cast<Lamport>(static_cast<std::uint32_t>(row.move_counter) +
                                                  static_cast<std::uint32_t>(row.move_lamport_offset)),
                 row.move_counter);
    // Several rows may use one key, so it is copied from the table and not moved out.
    const FractionalIndex& key = keys[row.position_index];
    if (!state.nodes_.emplace(id, TreeNodeState{parent, key, mover}).second) {
      return std::unexpected(corrupt("duplicate node id"));
    }
    TreeNodeChildren& siblings = state.children_of(parent);
    TreeChild child{NodePosition{key, mover.idlp()}, id};
    // Rows of one parent come in sibling order, so comparing with its last child checks the whole
    // list. An equal child is refused too, and push_child can simply append.
    if (const TreeChild* last = siblings.last(); last && !(*last < child)) {
      return std::unexpected(corrupt("siblings not in ascending order"));
    }
    siblings.push_child(std::move(child.key), id);
    // Appended only once the row is accepted, so at the top of the loop `ids` holds exactly the i
    // earlier rows that a parent reference may name.
    ids.push_back(id);
  }
  return state;
}

}  // namespace quib
