// Crafted inputs: a small real project, and blobs made from it with one
// thing wrong in each, their checksums resealed so that the body decoders
// meet them. Shared by the engine's tests and the command-line tests.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/columnar/strategy/rle.h"
#include "engine/common/leb128.h"
#include "engine/encoding/arenas.h"
#include "engine/blob/blob_header.h"
#include "engine/blob/fast_snapshot.h"
#include "engine/encoding/index_register.h"
#include "engine/encoding/value_encoding.h"
#include "engine/kv_store/mem_store.h"
#include "engine/oplog/change_store/block_encode.h"
#include "engine/oplog/change_store/block_meta_encode.h"
#include "engine/doc/quib.h"

namespace quib::hostile {

using Bytes = std::vector<std::uint8_t>;

inline void must(bool ok, const char* what) {
  if (!ok) {
    fmt::print(stderr, "hostile input builder: {}\n", what);
    std::abort();
  }
}

// A project: its first peer writes a map and two child maps in three
// changes (one block), a second peer edits on top. Made from nothing, or on
// top of a project's real base snapshot (whose one peer is then the first).
struct Project {
  Bytes base;    // the first peer's snapshot, as a project's base.quib
  Bytes merged;  // the snapshot after the second peer's edit
  Frontiers base_frontiers;
  PeerID first = 1;
  PeerID second = 2;
};

inline Project make_project(const Bytes* real_base = nullptr) {
  Project p;
  QuibDoc one = QuibDoc::new_doc();
  if (real_base) {
    auto loaded = QuibDoc::from_snapshot(*real_base);
    must(loaded.has_value(), "real base");
    one = std::move(*loaded);
    std::vector<ID> heads = one.oplog_frontiers().to_vec();
    must(heads.size() == 1, "one peer");
    p.first = heads[0].peer;
    p.second = p.first == 2 ? 3 : 2;
  }
  must(one.set_peer_id(p.first).has_value(), "first peer");
  one.start_auto_commit();
  one.set_change_merge_interval(-1);  // each commit a change of its own
  MapHandler scratch = one.get_map("scratch");
  must(scratch.insert("note", "kept").has_value(), "scratch");
  one.commit();
  for (const char* id : {"c1", "c2"}) {
    auto child = one.get_map("scratch").insert_container(id, MapHandler::new_detached());
    must(child.has_value(), "child");
    must(child->insert("title", std::string("child ") + id).has_value(), "title");
    one.commit();
  }
  p.base = *one.export_blob(ExportMode::snapshot());
  p.base_frontiers = one.oplog_frontiers();

  auto two = QuibDoc::from_snapshot(p.base);
  must(two.has_value(), "second peer");
  must(two->set_peer_id(p.second).has_value(), "second peer id");
  must(two->get_map("scratch").insert("renamed", true).has_value(), "edit");
  two->commit();
  p.merged = *two->export_blob(ExportMode::snapshot());
  return p;
}

// ---- Blocks --------------------------------------------------------------

// An encoded change block taken apart: its five fixed fields and its eight
// sections, put back together by bytes().
struct BlockParts {
  enum Field { kCounterStart, kCounterLen, kLamportStart, kLamportLen, kChanges };
  enum Section { kHeader, kChangeMeta, kCids, kKeys, kPositions, kOps, kDeleteStarts, kValues };
  std::uint32_t fields[5] = {};
  Bytes sections[8];

  static BlockParts of(ByteView block) {
    auto v = parse_encoded_block(block);
    must(v.has_value(), "block parts");
    BlockParts b;
    std::uint32_t f[] = {v->counter_start, v->counter_len, v->lamport_start, v->lamport_len, v->n_changes};
    std::span<const std::uint8_t> s[] = {v->header, v->change_meta, v->cids, v->keys,
                                         v->positions, v->ops, v->delete_id_starts, v->values};
    for (int i = 0; i < 5; ++i) b.fields[i] = f[i];
    for (int i = 0; i < 8; ++i) b.sections[i].assign(s[i].begin(), s[i].end());
    return b;
  }
  Bytes bytes() const {
    Bytes out;
    for (std::uint32_t f : fields) write_varint_u32(out, f);
    for (const Bytes& s : sections) write_bytes(out, s);
    return out;
  }
};

// The block with its header written again from its changes after `edit`
// (deps and Lamport times; the header's peer list keeps its order).
inline Bytes with_edited_changes(ByteView block, const std::function<void(std::vector<Change>&)>& edit) {
  SharedArena arena;
  auto changes = decode_block(block, arena, nullptr);
  must(changes.has_value(), "decode block");
  auto header = decode_block_header(block);
  must(header.has_value(), "decode header");
  edit(*changes);
  IndexRegister<PeerID> peers;
  for (PeerID p : header->peers) peers.register_value(p);
  BlockParts parts = BlockParts::of(block);
  parts.sections[BlockParts::kHeader] = ChangeBlockMeta::encode(*changes, peers).value().header;
  return parts.bytes();
}

// ---- Snapshots -----------------------------------------------------------

inline FastSnapshotBody sections_of(const Bytes& blob) {
  auto body = parse_snapshot_sections(SharedBytes::copy_of(ByteView(blob).subspan(kBlobHeaderSize)));
  must(body.has_value(), "snapshot sections");
  return *body;
}

inline SharedBytes edit_image(const SharedBytes& image, const std::function<void(MemKvStore&)>& edit) {
  MemKvStore kv(4096, CompressionType::LZ4, false);
  must(kv.import_all(image).has_value(), "image");
  edit(kv);
  return *kv.export_all();
}

// The snapshot with its op-log image (or its state image) edited.
inline Bytes with_oplog(const Bytes& snapshot, const std::function<void(MemKvStore&)>& edit) {
  FastSnapshotBody body = sections_of(snapshot);
  body.oplog_bytes = edit_image(body.oplog_bytes, edit);
  return *encode_with_header(EncodeMode::FastSnapshot, [&](Bytes& out) { return encode_snapshot_sections(body, out); });
}

inline Bytes with_state(const Bytes& snapshot, const std::function<void(MemKvStore&)>& edit) {
  FastSnapshotBody body = sections_of(snapshot);
  body.state_bytes = edit_image(*body.state_bytes, edit);
  return *encode_with_header(EncodeMode::FastSnapshot, [&](Bytes& out) { return encode_snapshot_sections(body, out); });
}

inline std::array<std::uint8_t, 12> block_key(PeerID p, Counter c) { return ID(p, c).to_bytes(); }

inline Bytes stored(MemKvStore& kv, PeerID p, Counter c) {
  auto v = kv.get(block_key(p, c));
  must(v.has_value(), "stored block");
  return Bytes(v->view().begin(), v->view().end());
}

inline void store(MemKvStore& kv, PeerID p, Counter c, Bytes block) {
  kv.set(block_key(p, c), SharedBytes(std::move(block)));
}

// The key of the first stored container entry that is not a root (a task's
// map).
inline Bytes first_child_entry_key(MemKvStore& kv) {
  auto it = kv.scan(Bound::unbounded(), Bound::unbounded());
  while (auto e = it->next()) {
    ByteView k = e->key.view();
    if (k.size() == 13 && k[0] == ContainerType::Map.to_u8()) return Bytes(k.begin(), k.end());
  }
  must(false, "no child entry");
  return {};
}

inline void edit_entry_kind(MemKvStore& kv, std::uint8_t kind) {
  Bytes key = first_child_entry_key(kv);
  auto v = kv.get(key);
  Bytes entry(v->view().begin(), v->view().end());
  entry[0] = kind;
  kv.set(key, SharedBytes(std::move(entry)));
}

// ---- Updates -------------------------------------------------------------

inline Bytes updates_of_blocks(const std::vector<Bytes>& blocks) {
  return *encode_with_header(EncodeMode::FastUpdates, [&](Bytes& out) -> QuibResult<void> {
    for (const Bytes& b : blocks) write_bytes(out, b);
    return {};
  });
}

// A change of peer 5 on top of the project, with the ops `make` gives (their
// counters from 0, in the arena that encodes them).
inline Bytes peer5_updates(const Project& p, const std::function<std::vector<Op>(const SharedArena&)>& make) {
  SharedArena arena;
  Change c;
  c.id = ID(5, 0);
  c.deps = p.base_frontiers;
  c.lamport = 10;
  for (Op& op : make(arena)) c.push_op(std::move(op));
  std::vector<Change> changes{std::move(c)};
  return updates_of_blocks({encode_block(changes, arena).value()});
}

inline Op map_set(const SharedArena& a, Counter counter, std::string_view root, std::string_view key, QuibValue value) {
  ContainerIdx map = a.register_container(ContainerID::new_root(root, ContainerType::Map));
  return Op(OpContent(MapSet{InternalString(key), std::move(value)}), counter, map);
}

// A block of peer 5 whose ops are a map edit, with one section replaced.
inline Bytes peer5_block_with(const Project& p, BlockParts::Section section, Bytes bytes) {
  Bytes blob = peer5_updates(p, [](const SharedArena& a) {
    return std::vector<Op>{map_set(a, 0, "scratch", "x", QuibValue::from_i64(1))};
  });
  ColumnCursor c(ByteView(blob).subspan(kBlobHeaderSize));
  auto frame = c.read_bytes();
  must(frame.has_value(), "frame");
  BlockParts parts = BlockParts::of(*frame);
  parts.sections[section] = std::move(bytes);
  return updates_of_blocks({parts.bytes()});
}

// ---- The cases -----------------------------------------------------------

struct Case {
  std::string name;
  std::string corpus;  // the fuzz target whose corpus keeps it
  Bytes blob;
  bool is_snapshot = false;
  // A snapshot whose state is sound and whose history alone is damaged.
  bool history_only = false;
};

// Inputs that are damaged: each must be an error.
inline std::vector<Case> cases(const Project& p) {
  std::vector<Case> out;
  auto snap = [&](std::string name, Bytes blob) { out.push_back({std::move(name), "import_blob", std::move(blob), true}); };
  auto upd = [&](std::string name, Bytes blob) { out.push_back({std::move(name), "import_blob", std::move(blob), false}); };
  auto history = [&](std::string name, Bytes blob) {
    out.push_back({std::move(name), "import_blob", std::move(blob), true, true});
  };

  // The op-log image.
  history("vv_peer_without_blocks", with_oplog(p.merged, [](MemKvStore& kv) {
         auto vv = VersionVector::decode(kv.get(as_bytes("vv"))->view());
         vv->insert(9, 3);
         kv.set(as_bytes("vv"), SharedBytes(vv->encode()));
       }));
  history("block_header_of_another_peer", with_oplog(p.merged, [&](MemKvStore& kv) {
         // The header's peer list starts with the block's own peer.
         BlockParts parts = BlockParts::of(stored(kv, p.second, 0));
         parts.sections[BlockParts::kHeader][1] ^= 0x40;
         store(kv, p.second, 0, parts.bytes());
       }));
  history("block_header_damaged", with_oplog(p.merged, [&](MemKvStore& kv) {
         BlockParts parts = BlockParts::of(stored(kv, p.first, 0));
         parts.sections[BlockParts::kHeader] = {0x01};
         store(kv, p.first, 0, parts.bytes());
       }));
  history("dependency_not_stored", with_oplog(p.merged, [&](MemKvStore& kv) {
         store(kv, p.second, 0, with_edited_changes(stored(kv, p.second, 0), [&](std::vector<Change>& cs) {
                 cs[0].deps = Frontiers(ID(p.first, 5000));
               }));
       }));
  history("blocks_depend_on_each_other", with_oplog(p.merged, [&](MemKvStore& kv) {
         // The second peer builds on the first's last op; the first peer's
         // first change now claims the second's op too.
         store(kv, p.first, 0, with_edited_changes(stored(kv, p.first, 0), [&](std::vector<Change>& cs) {
                 cs[0].deps = Frontiers(ID(p.second, 0));
               }));
       }));
  history("lamport_outside_block_range", with_oplog(p.merged, [&](MemKvStore& kv) {
         store(kv, p.first, 0, with_edited_changes(stored(kv, p.first, 0), [](std::vector<Change>& cs) {
                 must(cs.size() > 1, "a block of several changes");
                 cs[0].lamport = 100000;
               }));
       }));
  // The state image.
  snap("entry_kind_128", with_state(p.merged, [](MemKvStore& kv) { edit_entry_kind(kv, 0x90); }));
  snap("entry_kind_differs_from_key", with_state(p.merged, [](MemKvStore& kv) {
         edit_entry_kind(kv, ContainerType::List.to_u8());
       }));

  // Update blocks.
  {
    // Each position shares all of the one before it and adds a byte: they
    // rebuild into n^2 / 2 bytes.
    std::vector<Bytes> suffixes(60000, Bytes{'a'});
    std::vector<PositionRow> rows;
    for (std::size_t i = 0; i < suffixes.size(); ++i) rows.push_back(PositionRow{i, suffixes[i]});
    upd("positions_share_long_prefixes",
        peer5_block_with(p, BlockParts::kPositions, position_arena_to_columnar_bytes(rows)));
  }
  {
    // Three delete-start columns of 2^24 - 1 rows each, in a few bytes.
    auto column = [](std::size_t n) {
      DeltaRleEncoder e;
      for (std::size_t i = 0; i < n; ++i) e.push(std::uint64_t{0});
      return e.finish();
    };
    const Bytes big = column((std::size_t{1} << 24) - 1);
    Bytes section;
    write_varint_u64(section, 1);
    write_varint_u64(section, 3);
    for (int i = 0; i < 3; ++i) write_bytes(section, big);
    upd("delete_starts_beyond_ops", peer5_block_with(p, BlockParts::kDeleteStarts, section));
  }
  {
    // The second change names no dependency, not even its own peer's first
    // change: two runs of one peer that no walk of the history can order
    // (what a renamed peer id in a block gives).
    SharedArena a;
    Change first;
    first.id = ID(5, 0);
    first.deps = p.base_frontiers;
    first.lamport = 10;
    first.push_op(map_set(a, 0, "scratch", "x", QuibValue::from_i64(1)));
    Change second;
    second.id = ID(5, 1);
    second.lamport = 11;
    second.push_op(map_set(a, 1, "scratch", "y", QuibValue::from_i64(2)));
    std::vector<Change> changes{std::move(first), std::move(second)};
    upd("change_without_its_own_dependency", updates_of_blocks({encode_block(changes, a).value()}));
  }
  return out;
}

// Inputs that are sound but unusual: each must import, keep its map edit
// and survive a snapshot.
inline std::vector<Case> sound_cases(const Project& p) {
  std::vector<Case> out;
  out.push_back({"child_of_unknown_kind_16", "import_blob", peer5_updates(p, [](const SharedArena& a) {
                   ContainerID child = ContainerID::new_normal(ID(5, 0), ContainerType::unknown(16));
                   return std::vector<Op>{map_set(a, 0, "scratch", "x", QuibValue::from_container(child))};
                 })});
  out.push_back({"unknown_kind_op_beside_map_edit", "import_blob", peer5_updates(p, [](const SharedArena& a) {
                   ContainerIdx u = a.register_container(ContainerID::new_root("future", ContainerType::unknown(9)));
                   auto value = std::make_shared<const StoredOpValue>(op_value::I64{42});
                   return std::vector<Op>{map_set(a, 0, "scratch", "x", QuibValue::from_i64(1)),
                                          Op(OpContent(UnknownOpContent{3, value}), 1, u)};
                 })});
  out.push_back({"unknown_kind_child_with_an_op", "import_blob", peer5_updates(p, [](const SharedArena& a) {
                   ContainerID child = ContainerID::new_normal(ID(5, 0), ContainerType::unknown(9));
                   auto value = std::make_shared<const StoredOpValue>(op_value::I64{42});
                   return std::vector<Op>{map_set(a, 0, "scratch", "x", QuibValue::from_container(child)),
                                          Op(OpContent(UnknownOpContent{3, value}), 1, a.register_container(child))};
                 })});
  // Kind codes of 128 and more: whole bytes in the container table and in a
  // child value, an unknown kind like any other.
  out.push_back({"child_of_unknown_kind_200", "import_blob", peer5_updates(p, [](const SharedArena& a) {
                   ContainerID child = ContainerID::new_normal(ID(5, 0), ContainerType::unknown(200));
                   return std::vector<Op>{map_set(a, 0, "scratch", "x", QuibValue::from_container(child))};
                 })});
  out.push_back({"unknown_kind_128_op_beside_map_edit", "import_blob", peer5_updates(p, [](const SharedArena& a) {
                   ContainerIdx u = a.register_container(ContainerID::new_root("future", ContainerType::unknown(128)));
                   auto value = std::make_shared<const StoredOpValue>(op_value::I64{42});
                   return std::vector<Op>{map_set(a, 0, "scratch", "x", QuibValue::from_i64(1)),
                                          Op(OpContent(UnknownOpContent{3, value}), 1, u)};
                 })});
  return out;
}

}  // namespace quib::hostile
