// The change store: block sizing and merging, persistence into an image and
// back, damaged images and blocks, lookups, and exports.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/common/column_cursor.h"
#include "engine/kv_store/mem_store.h"
#include "engine/oplog/change_store.h"
#include "engine/oplog/change_store/block_encode.h"
#include "tests/engine/oplog/change_store/fixture.h"

namespace quib {
namespace {

using namespace quib::testing;

// A change of one text insert of `bytes` one-byte characters; its estimate
// is bytes + 4 per dependency (at least 4).
Change text_change(const SharedArena& a, ContainerIdx t, PeerID peer, Counter counter, Lamport lamport,
                   std::size_t bytes, Frontiers deps, std::int64_t ts = 1000) {
  // The text position equals the counter, so a peer that inserts from counter 0 upwards appends
  // each change to the end of its text. The counter also serves for the contiguous range of IDs:
  // `bytes` one-byte characters take `bytes` counters.
  return change(peer, counter, lamport, ts, std::move(deps),
                {text_insert(a, t, counter, static_cast<std::uint32_t>(counter), std::string(bytes, 'x'))});
}

// The store reports failure through its result, which is checked here so that callers need not. A
// failed ASSERT_TRUE returns from this helper only; the calling test records the failure and goes
// on. By default a change may be split and counts as non-local.
void insert(ChangeStore& store, Change c, bool split = true, bool local = false) {
  auto r = store.insert_change(std::move(c), split, local);
  ASSERT_TRUE(r.has_value()) << r.error().message();
}

// Copies each visited change, so the result stays usable after the store moves on. On an error the
// changes visited before it are still returned and the failure is recorded, since an ASSERT macro
// cannot be used in a function that returns a value.
std::vector<Change> all_changes(const ChangeStore& store) {
  std::vector<Change> out;
  auto r = store.visit_all_changes([&](const Change& c) { out.push_back(c); });
  EXPECT_TRUE(r.has_value()) << r.error().message();
  return out;
}

// The order of the members matters: the containers are registered in the arena and the store is
// built on it, so `arena` must be initialized first. Members are destroyed in reverse, which ends
// the store before its arena.
struct Fixture {
  SharedArena arena;
  ContainerIdx text = root(arena, "body", ContainerType::Text);
  ContainerIdx map = root(arena, "tasks", ContainerType::Map);
  ChangeStore store{arena, make_merge_interval()};
};

// ---- Block sizing -------------------------------------------------------------------

TEST(ChangeStoreSizing, ChangeJoinsBlockOnlyWithinTheEstimate) {
  // The first change fills the block to 4000. With 92 more bytes the sum is 4000 + 92 + 4 = 4096
  // and still fits; with 93 it is 4097, and the change opens a second block.
  struct Case {
    std::size_t second_bytes;  // the second change's estimate is this + 4
    std::size_t blocks;
  };
  for (Case c : {Case{92, 1}, Case{93, 2}}) {
    Fixture f;
    insert(f.store, text_change(f.arena, f.text, 1, 0, 0, 3996, {}));  // estimate 4000
    ASSERT_EQ(f.store.block_at(ID(1, 0))->estimated_size(), 4000u);
    // A dependency on another peer: pushed as a change of its own.
    insert(f.store, text_change(f.arena, f.text, 1, 3996, 3996, c.second_bytes, Frontiers(ID(2, 0))));
    EXPECT_EQ(f.store.block_count(), c.blocks) << c.second_bytes;
  }
}

TEST(ChangeStoreSizing, SplitsChangesOverTheLimitAndFoldsThePiecesBack) {
  // The estimate of a text is its bytes plus 4, so 4092 bytes give 4096 and 4093 bytes give 4097.
  // After a split the block still reports 4096, even for 10000 characters, so folding a piece back
  // does not add to the estimate. Only the unsplit change shows its full 4097.
  struct Case {
    std::string name;
    std::size_t bytes;
    bool split;
    std::uint64_t estimate;
  };
  for (const Case& c : std::vector<Case>{{"4096 is kept", 4092, true, 4096},
                                         {"4097 is split", 4093, true, 4096},
                                         {"4097 unsplit on request", 4093, false, 4097},
                                         {"10000 characters", 10000, true, 4096}}) {
    Fixture f;
    insert(f.store, text_change(f.arena, f.text, 1, 0, 0, c.bytes, {}), c.split);
    ASSERT_EQ(f.store.block_count(), 1u) << c.name;
    auto block = f.store.block_at(ID(1, 0));
    EXPECT_EQ(block->estimated_size(), c.estimate) << c.name;
    ASSERT_EQ(block->changes().size(), 1u) << c.name;
    const Change& only = block->changes()[0];
    // One operation in one change shows that the pieces were rejoined rather than merely placed
    // side by side in the same block.
    ASSERT_EQ(only.ops.size(), 1u) << c.name;
    EXPECT_EQ(only.atom_len(), static_cast<Counter>(c.bytes)) << c.name;
    EXPECT_EQ(block->counter_end(), static_cast<Counter>(c.bytes)) << c.name;
  }

  // 2,000 list values estimate 8,004; the pieces of 1,023 values fold back.
  Fixture f;
  ContainerIdx list = root(f.arena, "items", ContainerType::List);
  std::vector<QuibValue> values(2000, QuibValue::from_i64(1));
  Change big = change(1, 0, 0, 1, {}, {list_insert(f.arena, list, 0, 0, values)});
  EXPECT_EQ(estimate_change_size(big), 8004u);
  insert(f.store, std::move(big));
  auto block = f.store.block_at(ID(1, 0));
  ASSERT_EQ(block->changes().size(), 1u);
  EXPECT_EQ(block->changes()[0].atom_len(), 2000);
  // This is 4096, the estimate of the first piece alone, although the block now holds all 2,000
  // values. Each value counts 4 and the change itself 4, which is why the whole was estimated at
  // 2000 * 4 + 4 = 8004 above.
  EXPECT_EQ(block->estimated_size(), 4u * 1023 + 4);
}

TEST(ChangeStoreSizing, LocalChangesMergeWithinTheInterval) {
  // The second change continues the first directly, with the next counter, the next Lamport value
  // and a dependency on the first change alone. Whether the two become one change then rests on
  // the local flag and the time between them; either way they share one block.
  struct Case {
    std::string name;
    bool local;
    std::int64_t later_by;
    std::size_t changes;
  };
  for (const Case& c : std::vector<Case>{{"local within interval", true, 500, 1},
                                         {"non-local", false, 500, 2},
                                         {"local past interval", true, 1001, 2}}) {
    Fixture f;
    insert(f.store, change(1, 0, 0, 1000, {}, {map_set(f.map, 0, "a", QuibValue::from_i64(1))}), true, c.local);
    insert(f.store, change(1, 1, 1, 1000 + c.later_by, Frontiers(ID(1, 0)), {map_set(f.map, 1, "b", std::nullopt)}),
           true, c.local);
    ASSERT_EQ(f.store.block_count(), 1u) << c.name;
    EXPECT_EQ(f.store.block_at(ID(1, 0))->changes().size(), c.changes) << c.name;
  }
}

// ---- Persistence -------------------------------------------------------------------------

// Peer 1 has two blocks (0..3000 and 3000..6000), peer 2 one change
// depending on peer 1's last, peer 3 an independent change. Frontiers: the
// changes of peers 2 and 3.
struct History {
  Fixture f;
  // These two are set by hand and not read from the store, so a test that inserts more changes
  // must raise `vv` itself before it flushes or encodes. `vv` holds ends, one past the last
  // counter (6000 for peer 1), while the frontiers name the last operations themselves, such as
  // ID(2, 1) for an end of 2.
  VersionVector vv;
  Frontiers frontiers;

  History() {
    insert(f.store, text_change(f.arena, f.text, 1, 0, 0, 3000, {}));
    // With two dependencies this change is estimated at 3000 + 8 = 3008. Added to the 3004 of the
    // first it would make 6012, over the limit of 4096, so it opens the block that starts at 3000.
    insert(f.store, text_change(f.arena, f.text, 1, 3000, 3000, 3000, Frontiers::from_ids({ID(1, 2999), ID(9, 0)})));
    // Lamport 6000 is one above that of the operation it depends on, ID(1, 5999). The two map
    // operations take counters 0 and 1, which gives peer 2 its end of 2.
    insert(f.store, change(2, 0, 6000, 7, Frontiers(ID(1, 5999)),
                           {map_set(f.map, 0, "k", QuibValue::from_string("v")), map_set(f.map, 1, "k", std::nullopt)},
                           "second peer"));
    insert(f.store, change(3, 0, 0, 8, {}, {map_set(f.map, 0, "j", QuibValue::from_i64(3))}));
    vv.insert(1, 6000);
    vv.insert(2, 2);
    vv.insert(3, 1);
    frontiers = Frontiers::from_ids({ID(2, 1), ID(3, 0)});
  }
  // Encoding also writes the blocks into the store's own key-value entries, so a test that has
  // called this finds them flushed and can compare their stored bytes.
  SharedBytes image() {
    auto r = f.store.encode_all(vv, frontiers);
    EXPECT_TRUE(r.has_value());
    return *r;
  }
};

TEST(ChangeStorePersistence, ImageRoundTripParsesOnlyTheFrontierBlocks) {
  History h;
  ASSERT_EQ(h.f.store.block_count(), 4u);
  // The changes are compared as text, each described through its own arena, because the reloaded
  // ones refer to containers registered in a different arena.
  std::string before = describe(h.f.arena, all_changes(h.f.store));
  SharedBytes image = h.image();

  SharedArena fresh;
  ChangeStore loaded(fresh, make_merge_interval());
  auto versions = loaded.decode_all(image);
  ASSERT_TRUE(versions.has_value()) << versions.error().message();
  EXPECT_EQ(versions->vv, h.vv);
  EXPECT_EQ(versions->frontiers, h.frontiers);
  EXPECT_FALSE(versions->start.has_value());
  EXPECT_EQ(loaded.external_vv(), h.vv);
  // block_count() counts the blocks held in memory, not those in the image. Loading brings in the
  // blocks of ID(2, 1) and ID(3, 0), which the frontiers name; peer 1's two blocks stay stored
  // until something asks for them.
  ASSERT_EQ(loaded.block_count(), 2u);
  EXPECT_TRUE(loaded.block_at(ID(2, 0))->is_parsed());
  EXPECT_TRUE(loaded.block_at(ID(3, 0))->is_parsed());

  // The graph's node list of a stored block comes from its header alone.
  auto nodes = loaded.dag_nodes_of_block_at(ID(1, 10));
  ASSERT_TRUE(nodes.has_value() && nodes->has_value());
  ASSERT_EQ((*nodes)->size(), 1u);
  EXPECT_EQ((**nodes)[0]->cnt, 0);
  EXPECT_EQ((**nodes)[0]->len, 3000u);
  // The lookup above brought this block into memory, so block_at() now finds it, but its changes
  // must still be unparsed.
  EXPECT_FALSE(loaded.block_at(ID(1, 0))->is_parsed());

  EXPECT_EQ(describe(fresh, all_changes(loaded)), before);
}

TEST(ChangeStorePersistence, FlushWritesOnlyChangedBlocks) {
  History h;
  SharedBytes image = h.image();
  const std::size_t entries = h.f.store.kv_len();
  // Four blocks, plus one entry each for the version vector and the frontiers.
  EXPECT_EQ(entries, 4u + 2u);
  auto old_bytes = h.f.store.block_at(ID(1, 3000))->stored_bytes()->bytes();

  // Nothing changed: no block is encoded again.
  ASSERT_TRUE(h.f.store.flush(h.vv, h.frontiers).has_value());
  // Sharing the buffer is a stricter check than equal contents: a block encoded a second time
  // could give the same bytes, but in a new buffer.
  EXPECT_TRUE(h.f.store.block_at(ID(1, 3000))->stored_bytes()->bytes().shares_buffer_with(old_bytes));
  EXPECT_TRUE(h.f.store.block_at(ID(2, 0))->flushed());

  // A block that grew is written again under its old key.
  insert(h.f.store, text_change(h.f.arena, h.f.text, 1, 6000, 6000, 10, Frontiers(ID(1, 5999))));
  EXPECT_FALSE(h.f.store.block_at(ID(1, 3000))->flushed());
  h.vv.insert(1, 6010);
  ASSERT_TRUE(h.f.store.flush(h.vv, h.frontiers).has_value());
  // The key is made from the block's first ID. The block grew at its end, from 6000 to 6010, and
  // still starts at 3000, so the new bytes replace the old entry and the number of entries stays
  // the same.
  EXPECT_EQ(h.f.store.kv_len(), entries);
  EXPECT_FALSE(h.f.store.block_at(ID(1, 3000))->stored_bytes()->bytes().shares_buffer_with(old_bytes));
  auto grown = h.f.store.get_change_ref(ID(1, 6005));
  ASSERT_TRUE(grown.has_value() && grown->has_value());
}

TEST(ChangeStorePersistence, EmptyStoreImageHoldsOnlyTheVersionKeys) {
  Fixture f;
  ASSERT_TRUE(f.store.flush({}, {}).has_value());
  EXPECT_EQ(f.store.kv_len(), 2u);
  auto image = f.store.encode_all({}, {});
  ASSERT_TRUE(image.has_value());
  MemKvStore kv(4096, CompressionType::LZ4, false);
  ASSERT_TRUE(kv.import_all(*image).has_value());
  // An empty version vector and empty frontiers are each stored as a single zero byte, not as an
  // empty or absent value. The damaged images below show that an absent key is an error.
  EXPECT_EQ(hex(kv.get(as_bytes("vv"))->view()), "00");
  EXPECT_EQ(hex(kv.get(as_bytes("fr"))->view()), "00");
  ChangeStore loaded(f.arena, make_merge_interval());
  auto v = loaded.decode_all(*image);
  ASSERT_TRUE(v.has_value());
  EXPECT_TRUE(v->vv.empty());
  // A store flushed once (two entries) still accepts an image.
  ChangeStore flushed(f.arena, make_merge_interval());
  ASSERT_TRUE(flushed.flush({}, {}).has_value());
  History h;
  EXPECT_TRUE(flushed.decode_all(h.image()).has_value());
}

// Rebuilds an image with `edit` applied to its entries.
SharedBytes edit_image(const SharedBytes& image, const std::function<void(MemKvStore&)>& edit) {
  MemKvStore kv(4096, CompressionType::LZ4, false);
  EXPECT_TRUE(kv.import_all(image).has_value());
  // The edit works on the entries of an opened image, which is then exported anew. The damage thus
  // lies inside single entries, and what the tests see is the check of that entry rather than a
  // failure to open the image.
  edit(kv);
  return *kv.export_all();
}

// The bytes of a block with its `header` section replaced.
SharedBytes with_header(ByteView block, std::vector<std::uint8_t> header) {
  auto v = parse_encoded_block(block);
  EXPECT_TRUE(v.has_value());
  std::vector<std::uint8_t> out;
  // The fields and sections are written back in the order of the encoded block: five varints, the
  // header, then the other sections, each through write_bytes. An order that differed from the
  // encoder's would damage more than the header and the test would no longer show what it names.
  for (std::uint32_t f : {v->counter_start, v->counter_len, v->lamport_start, v->lamport_len, v->n_changes})
    write_varint_u32(out, f);
  write_bytes(out, header);
  for (auto s : {v->change_meta, v->cids, v->keys, v->positions, v->ops, v->delete_id_starts, v->values})
    write_bytes(out, s);
  return SharedBytes(std::move(out));
}

// Blocks are stored under the ID of their first operation, in 12 bytes. key(1, 3000) therefore
// names peer 1's second block, while an ID inside a block, such as (1, 10), is not the key of any
// entry.
std::array<std::uint8_t, 12> key(PeerID p, Counter c) { return ID(p, c).to_bytes(); }

TEST(ChangeStorePersistence, DamagedImagesAreRejectedAndLeaveTheStoreAsItWas) {
  History h;
  const SharedBytes good = h.image();
  // The inner lambda captures the peer and counter by value because it runs later, inside
  // edit_image, when the parameters of this outer call are gone.
  auto corrupt_block = [&](PeerID p, Counter c) {
    return [=](MemKvStore& kv) { kv.set(key(p, c), with_header(kv.get(key(p, c))->view(), {0x00})); };
  };
  // Two version vectors that disagree with the blocks in opposite directions. `more` claims peer 3
  // up to 5 where its only block ends at 1; `less` ends peer 1 at 5999 where its last block
  // reaches 6000, a difference of one operation.
  VersionVector more = h.vv;
  more.insert(3, 5);
  VersionVector less = h.vv;
  less.insert(1, 5999);
  struct Case {
    std::string name;
    SharedBytes image;
    // An empty string means that the wording is not fixed; the error must then still be a
    // DecodeError.
    std::string message;
  };
  std::vector<Case> cases{
      {"not an image", SharedBytes::copy_of(std::string_view("garbage bytes")), ""},
      {"no vv", edit_image(good, [](MemKvStore& kv) { kv.remove(as_bytes("vv")); }),
       "Decode error: Version vector error. Please provide correct version."},
      {"bad sv", edit_image(good, [](MemKvStore& kv) { kv.set(as_bytes("sv"), SharedBytes::copy_of(std::string_view("\x05"))); }),
       "Decode error: Version vector error. Please provide correct version."},
      {"no fr", edit_image(good, [](MemKvStore& kv) { kv.remove(as_bytes("fr")); }), "Decode error: (Decode Frontiers error)"},
      {"bad fr", edit_image(good, [](MemKvStore& kv) { kv.set(as_bytes("fr"), SharedBytes::copy_of(std::string_view("\x02\x01"))); }),
       "Decode error: (Decode Frontiers error)"},
      {"vv claims more", edit_image(good, [&](MemKvStore& kv) { kv.set(as_bytes("vv"), SharedBytes(more.encode())); }), ""},
      {"blocks beyond vv", edit_image(good, [&](MemKvStore& kv) { kv.set(as_bytes("vv"), SharedBytes(less.encode())); }), ""},
      {"frontier not stored",
       edit_image(good, [](MemKvStore& kv) {
         // Peer 3 has the single counter 0, so ID(3, 7) names an operation that no block holds,
         // although the frontiers themselves are well formed.
         kv.set(as_bytes("fr"), SharedBytes(Frontiers::from_ids({ID(2, 1), ID(3, 7)}).encode()));
       }),
       ""},
      {"frontier block damaged", edit_image(good, corrupt_block(2, 0)), ""},
      {"other block's header damaged", edit_image(good, corrupt_block(1, 0)), ""},
      {"header of another peer",
       edit_image(good,
                  [](MemKvStore& kv) {
                    // Peer 2's block stored under peer 1's key: its header
                    // names peer 2.
                    kv.set(key(1, 0), *kv.get(key(2, 0)));
                  }),
       ""},
  };
  for (const Case& c : cases) {
    ChangeStore store(h.f.arena, make_merge_interval());
    auto r = store.decode_all(c.image);
    ASSERT_FALSE(r.has_value()) << c.name;
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().message(), c.message) << c.name;
    }
    if (c.message.empty()) {
      EXPECT_TRUE(r.error().is<QuibError::DecodeError>()) << c.name << ": " << r.error().message();
    }
    EXPECT_EQ(store.block_count(), 0u) << c.name;
    EXPECT_EQ(store.kv_len(), 0u) << c.name;
    EXPECT_TRUE(store.external_vv().empty()) << c.name;
    // Loading a good image into the very store that has just refused a bad one shows that nothing
    // was left behind that would get in the way of a second try.
    EXPECT_TRUE(store.decode_all(good).has_value()) << c.name;
  }
}

// decode_versions reads and checks the metadata as decode_all does, and
// nothing of the blocks: damage there is left to the loads that read them,
// while the store refuses every use of its changes.
TEST(ChangeStorePersistence, DecodeVersionsChecksTheVersionsAndLeavesTheBlocksUnread) {
  History h;
  const SharedBytes good = h.image();
  struct Case {
    std::string name;
    SharedBytes image;
    bool versions_fail;  // else only decode_all fails
  };
  std::vector<Case> cases{
      {"not an image", SharedBytes::copy_of(std::string_view("garbage bytes")), true},
      {"no vv", edit_image(good, [](MemKvStore& kv) { kv.remove(as_bytes("vv")); }), true},
      {"bad sv", edit_image(good, [](MemKvStore& kv) { kv.set(as_bytes("sv"), SharedBytes::copy_of(std::string_view("\x05"))); }),
       true},
      {"no fr", edit_image(good, [](MemKvStore& kv) { kv.remove(as_bytes("fr")); }), true},
      {"frontier not stored",
       edit_image(good, [](MemKvStore& kv) {
         // The bytes of these frontiers decode without error, and only a look at the blocks shows
         // that ID(3, 7) is absent. decode_versions does not look, so it succeeds where decode_all
         // fails.
         kv.set(as_bytes("fr"), SharedBytes(Frontiers::from_ids({ID(2, 1), ID(3, 7)}).encode()));
       }),
       false},
      {"other block's header damaged",
       edit_image(good, [](MemKvStore& kv) { kv.set(key(1, 0), with_header(kv.get(key(1, 0))->view(), {0x00})); }), false},
      {"header of another peer", edit_image(good, [](MemKvStore& kv) { kv.set(key(1, 0), *kv.get(key(2, 0))); }), false},
  };
  for (const Case& c : cases) {
    // Each image goes to two separate stores, one for each way of loading, so that neither load
    // can affect the other. Where both fail, their messages must agree.
    ChangeStore checked(h.f.arena, make_merge_interval());
    auto whole = checked.decode_all(c.image);
    ASSERT_FALSE(whole.has_value()) << c.name;
    ChangeStore unread(h.f.arena, make_merge_interval());
    auto versions = unread.decode_versions(c.image);
    if (c.versions_fail) {
      ASSERT_FALSE(versions.has_value()) << c.name;
      EXPECT_EQ(versions.error().message(), whole.error().message()) << c.name;
    } else {
      EXPECT_TRUE(versions.has_value()) << c.name << ": " << versions.error().message();
    }
  }

  ChangeStore checked(h.f.arena, make_merge_interval());
  auto whole = checked.decode_all(good);
  ASSERT_TRUE(whole.has_value());
  ChangeStore unread(h.f.arena, make_merge_interval());
  auto versions = unread.decode_versions(good);
  ASSERT_TRUE(versions.has_value()) << versions.error().message();
  EXPECT_EQ(versions->vv, whole->vv);
  EXPECT_EQ(versions->frontiers, whole->frontiers);
  EXPECT_EQ(unread.external_vv(), checked.external_vv());
  // The death check runs the call in a child process, which must end with a message containing
  // these words. This store itself does not die.
  EXPECT_DEATH((void)unread.get_change_ref(ID(1, 0)), "never read");
}

// The bytes of a block with its `ops` section replaced.
SharedBytes with_ops(ByteView block, std::vector<std::uint8_t> ops) {
  // The header and all other sections are carried over unchanged, so a check that reads only
  // headers still passes and the damage shows when the operations are parsed.
  auto v = parse_encoded_block(block);
  EXPECT_TRUE(v.has_value());
  std::vector<std::uint8_t> out;
  for (std::uint32_t f : {v->counter_start, v->counter_len, v->lamport_start, v->lamport_len, v->n_changes})
    write_varint_u32(out, f);
  for (auto s : {v->header, v->change_meta, v->cids, v->keys, v->positions}) write_bytes(out, s);
  write_bytes(out, ops);
  for (auto s : {v->delete_id_starts, v->values}) write_bytes(out, s);
  return SharedBytes(std::move(out));
}

TEST(ChangeStorePersistence, DamagedStoredBlocksAreErrorsInEveryReader) {
  // Headers are checked on loading; a damaged body is met when the block is
  // parsed.
  History h;
  SharedBytes image = edit_image(h.image(), [](MemKvStore& kv) {
    // This is peer 1's first block, which the frontiers do not name. Loading does not parse it, so
    // decode_all below succeeds; damage in a frontier block would be met on loading.
    kv.set(key(1, 0), with_ops(kv.get(key(1, 0))->view(), {0x01}));
  });
  ChangeStore store(h.f.arena, make_merge_interval());
  ASSERT_TRUE(store.decode_all(image).has_value());
  // All the readers that follow are sent to the damaged block, counters and Lamport values 0 to
  // 2999, and use the same store in turn. Each must therefore report the error again after an
  // earlier reader has already met it.
  auto expect_error = [](const auto& r, const char* what) {
    ASSERT_FALSE(r.has_value()) << what;
    // The keyword `template` is needed because the type of `r` depends on the lambda's parameter;
    // without it the `<` would be read as a comparison.
    EXPECT_TRUE(r.error().template is<QuibError::DecodeError>()) << what;
  };
  expect_error(store.get_change_ref(ID(1, 5)), "get_change_ref");
  expect_error(store.get_change_by_lamport(1, 5), "get_change_by_lamport");
  expect_error(store.iter_blocks_in_span(IdSpan(1, 0, 10)), "iter_blocks_in_span");
  expect_error(store.visit_all_changes([](const Change&) {}), "visit_all_changes");
  std::vector<std::uint8_t> out;
  expect_error(store.export_changes_between({}, {}, h.vv, out), "export_changes_between");
  auto stored = decode_store_changes(image, h.f.arena, {});
  expect_error(stored, "decode_store_changes");
  // The readable blocks stay readable.
  auto ok = store.get_change_ref(ID(1, 4000));
  ASSERT_TRUE(ok.has_value() && ok->has_value());
}

TEST(ChangeStorePersistence, LocalChangeAfterReopeningJoinsTheStoredLastBlock) {
  History h;
  SharedBytes image = h.image();
  SharedArena arena;
  ChangeStore store(arena, make_merge_interval());
  ASSERT_TRUE(store.decode_all(image).has_value());
  // An old lookup brings peer 1's first block into memory; its last block
  // stays stored.
  auto old = store.get_change_ref(ID(1, 0));
  ASSERT_TRUE(old.has_value() && old->has_value());
  // This is the state the test needs: the only block of peer 1 in memory is not its last one. An
  // insert that looked in memory alone would take the block ending at 3000 for the end of the
  // peer's history.
  ASSERT_EQ(store.block_at(ID(1, 3000)), nullptr);

  ContainerIdx text = root(arena, "body", ContainerType::Text);
  insert(store, text_change(arena, text, 1, 6000, 6000, 5, Frontiers(ID(1, 5999))), true, true);
  // block_at() goes by a block's first counter, so null here means that no block starts at 6000.
  // The five new characters went into the block that starts at 3000, which now ends at 6005.
  EXPECT_EQ(store.block_at(ID(1, 6000)), nullptr);
  auto last = store.block_at(ID(1, 3000));
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->counter_end(), 6005);
  h.vv.insert(1, 6005);
  EXPECT_TRUE(store.encode_all(h.vv, h.frontiers).has_value());
}

// ---- Lookups ------------------------------------------------------------------------------

TEST(ChangeStoreLookups, FindsChangesByCounterAndLamport) {
  Fixture f;
  // Peer 1: changes at Lamport 0, 5 and 9 in one block.
  insert(f.store, change(1, 0, 0, 1, {}, {map_set(f.map, 0, "a", QuibValue::null())}));
  // The added dependencies on peer 2 keep the three changes apart; one that depended on its
  // predecessor alone could be merged into it.
  insert(f.store, change(1, 1, 5, 1, Frontiers::from_ids({ID(1, 0), ID(2, 3)}), {map_set(f.map, 1, "b", QuibValue::null())}));
  insert(f.store, change(1, 2, 9, 1, Frontiers::from_ids({ID(1, 1), ID(2, 7)}),
                         {map_set(f.map, 2, "c", QuibValue::null()), map_set(f.map, 3, "d", QuibValue::null())}));
  struct Case {
    Lamport lamport;
    // The position of the expected change within its block, or empty where no change is to be
    // found.
    std::optional<std::size_t> index;
  };
  auto check = [](const ChangeStore& store, std::vector<Case> cases) {
    for (Case c : cases) {
      auto r = store.get_change_by_lamport(1, c.lamport);
      ASSERT_TRUE(r.has_value());
      ASSERT_EQ(r->has_value(), c.index.has_value()) << c.lamport;
      if (c.index) {
        EXPECT_EQ((*r)->index(), *c.index) << c.lamport;
      }
    }
  };
  // The lookup gives the last change that starts at or below the Lamport value, even when the
  // value falls in a gap. Thus 4 gives change 0, which covers only 0, 6 gives change 1, which
  // starts at 5, and 1000 gives the last change.
  check(f.store, {{0, 0}, {4, 0}, {6, 1}, {10, 2}, {1000, 2}});
  // An unknown peer is not an error: the outer result holds a value and the optional inside it is
  // empty. The same goes for the missing ID below.
  auto none = f.store.get_change_by_lamport(4, 3);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  auto by_id = f.store.get_change_ref(ID(1, 3));
  ASSERT_TRUE(by_id.has_value() && by_id->has_value());
  EXPECT_EQ((*by_id)->index(), 2u);
  // The index counts from the start of the change, whose counters are 2 and 3, so counter 3 is
  // operation 1. Counter 4 is one past its end and gives no operation.
  EXPECT_EQ((*by_id)->op_at_counter(3), std::optional<std::size_t>(1));
  EXPECT_EQ((*by_id)->op_at_counter(4), std::nullopt);
  auto missing = f.store.get_change_ref(ID(1, 4));
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());

  // The same answers from a reopened store, where the blocks are stored.
  VersionVector vv;
  vv.insert(1, 4);
  SharedBytes image = *f.store.encode_all(vv, Frontiers(ID(1, 3)));
  ChangeStore loaded(f.arena, make_merge_interval());
  ASSERT_TRUE(loaded.decode_all(image).has_value());
  check(loaded, {{0, 0}, {6, 1}, {1000, 2}});
}

TEST(ChangeStoreLookups, SpansBelowThePeersFirstBlockStillFindIt) {
  Fixture f;
  insert(f.store, change(1, 10, 10, 1, Frontiers(ID(2, 0)), {text_insert(f.arena, f.text, 10, 0, "abcde")}));
  auto blocks = f.store.iter_blocks_in_span(IdSpan(1, 0, 12));
  ASSERT_TRUE(blocks.has_value());
  ASSERT_EQ(blocks->size(), 1u);
  // `first` and `last` form a half-open range of change indexes, here 0 to 1 for the block's
  // single change. They are not counters, which start at 10 in this block.
  EXPECT_EQ((*blocks)[0].first, 0u);
  EXPECT_EQ((*blocks)[0].last, 1u);
  auto empty = f.store.iter_blocks_in_span(IdSpan(1, 3, 3));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

// ---- Exports -------------------------------------------------------------------------------

// The changes of an update body, decoded block by block.
std::vector<Change> read_update_body(ByteView body, const SharedArena& arena) {
  std::vector<Change> out;
  ColumnCursor c(body);
  // An update body has no count of its blocks; they follow one another, each with its length,
  // until the bytes run out. On a failure the loop must break, because the cursor might not move
  // on and the result has no value to read.
  while (!c.at_end()) {
    auto block = c.read_bytes();
    EXPECT_TRUE(block.has_value());
    if (!block) break;
    auto changes = decode_block_changes_since(*block, arena, {});
    EXPECT_TRUE(changes.has_value());
    if (!changes) break;
    out.insert(out.end(), changes->begin(), changes->end());
  }
  return out;
}

std::vector<std::pair<Counter, Counter>> spans_of(const std::vector<Change>& cs) {
  // The spans are half-open and leave out the peer, so the expected lists must rely on the order
  // of the changes to tell peers apart.
  std::vector<std::pair<Counter, Counter>> out;
  for (const Change& c : cs) out.emplace_back(c.id.counter, c.ctr_end());
  return out;
}

TEST(ChangeStoreExport, UpdatesStartWhereTheVersionEnds) {
  Fixture f;
  insert(f.store, text_change(f.arena, f.text, 1, 0, 0, 10, {}));
  insert(f.store, change(1, 10, 10, 1000, Frontiers::from_ids({ID(1, 9), ID(2, 0)}), {map_set(f.map, 10, "a", QuibValue::null())}));
  VersionVector to;
  to.insert(1, 11);
  struct Case {
    std::string name;
    VersionVector from;
    ImVersionVector shallow;
    std::vector<std::pair<Counter, Counter>> spans;
  };
  // A version that ends at 4 covers counters 0 to 3, so the export starts at 4 and cuts the first
  // change down to 4..10. Where the shallow root is higher, at 6, the later of the two starts
  // counts and the change is cut to 6..10.
  VersionVector at4;
  at4.insert(1, 4);
  ImVersionVector shallow6;
  shallow6.insert(1, 6);
  for (const Case& c : std::vector<Case>{{"from the start", {}, {}, {{0, 10}, {10, 11}}},
                                         {"inside a change", at4, {}, {{4, 10}, {10, 11}}},
                                         {"shallow root above from", at4, shallow6, {{6, 10}, {10, 11}}},
                                         {"nothing new", to, {}, {}}}) {
    // The byte already in the buffer shows that the export appends to it; it must survive and is
    // skipped when the body is read.
    std::vector<std::uint8_t> out{0xEE};
    ASSERT_TRUE(f.store.export_changes_between(c.from, c.shallow, to, out).has_value()) << c.name;
    ASSERT_EQ(out[0], 0xEE);
    auto changes = read_update_body(std::span(out).subspan(1), f.arena);
    EXPECT_EQ(spans_of(changes), c.spans) << c.name;
    // A change cut at its front depends on the operation just before the cut, ID(1, 3), and no
    // longer on what the whole change depended on, which here was nothing.
    if (!changes.empty() && changes[0].id.counter == 4) {
      EXPECT_EQ(changes[0].deps, Frontiers(ID(1, 3))) << c.name;
    }
  }
}

TEST(ChangeStoreExport, SpansAreJoinedPerPeer) {
  Fixture f;
  // Each change after the first has a further dependency on peer 2, which keeps the twelve as
  // separate changes of one operation each. The exported spans can then be compared counter by
  // counter.
  for (Counter i = 0; i < 12; ++i)
    insert(f.store, change(1, i, i, 1000, i == 0 ? Frontiers() : Frontiers::from_ids({ID(1, i - 1), ID(2, i)}),
                           {map_set(f.map, i, "k", QuibValue::from_i64(i))}));
  using Spans = std::vector<IdSpan>;
  struct Case {
    std::string name;
    // The spans may overlap, repeat or come in any order, yet each change is to be exported once
    // and in counter order. A reversed span includes its start and excludes its end: from 9 down
    // to 4 it covers 9, 8, 7, 6 and 5, the same as 5..10.
    Spans spans;
    std::vector<std::pair<Counter, Counter>> exported;
  };
  auto counters = [](Counter lo, Counter hi) {
    std::vector<std::pair<Counter, Counter>> v;
    for (Counter i = lo; i < hi; ++i) v.emplace_back(i, i + 1);
    return v;
  };
  auto gap = counters(0, 2);
  for (auto p : counters(5, 7)) gap.push_back(p);
  for (const Case& c : std::vector<Case>{
           {"overlapping", Spans{IdSpan(1, 0, 5), IdSpan(1, 3, 8)}, counters(0, 8)},
           {"unordered and repeated", Spans{IdSpan(1, 5, 10), IdSpan(1, 0, 5), IdSpan(1, 2, 3)}, counters(0, 10)},
           {"reversed", Spans{IdSpan(1, 9, 4)}, counters(5, 10)},
           {"empty", Spans{IdSpan(1, 3, 3)}, {}},
           {"with a gap", Spans{IdSpan(1, 0, 2), IdSpan(1, 5, 7)}, gap},
       }) {
    std::vector<std::uint8_t> out;
    ASSERT_TRUE(f.store.export_spans(c.spans, out).has_value()) << c.name;
    EXPECT_EQ(spans_of(read_update_body(out, f.arena)), c.exported) << c.name;
  }
}

TEST(ChangeStoreExport, ImagesWithAStartVersion) {
  History h;
  VersionVector start;
  // The start lies inside the block 3000..6000. Peer 1's first block drops out and its second is
  // cut to 4000..6000, which with the changes of peers 2 and 3 leaves 3 of the 4 changes.
  start.insert(1, 4000);
  Frontiers start_frontiers(ID(1, 3999));
  struct Case {
    std::string name;
    VersionVector start;
    Frontiers start_frontiers;
    std::size_t changes;
  };
  for (const Case& c : std::vector<Case>{{"empty start", {}, {}, 4}, {"start inside a block", start, start_frontiers, 3}}) {
    auto image = h.f.store.export_from(c.start, c.start_frontiers, h.vv, h.frontiers);
    ASSERT_TRUE(image.has_value()) << c.name;
    ChangeStore loaded(h.f.arena, make_merge_interval());
    auto v = loaded.decode_all(*image);
    ASSERT_TRUE(v.has_value()) << c.name << ": " << v.error().message();
    EXPECT_EQ(v->vv, h.vv) << c.name;
    // An empty start is not recorded in the image, so the loaded versions have no start at all
    // rather than an empty one.
    EXPECT_EQ(v->start.has_value(), !c.start.empty()) << c.name;
    if (v->start) {
      EXPECT_EQ(v->start->vv, c.start);
      EXPECT_EQ(v->start->frontiers, c.start_frontiers);
      EXPECT_EQ(loaded.start_vv(), ImVersionVector::from_vv(c.start));
    }
    auto changes = all_changes(loaded);
    EXPECT_EQ(changes.size(), c.changes) << c.name;
    if (!c.start.empty()) {
      EXPECT_EQ(changes[0].id, ID(1, 4000));
    }
  }

  // A snapshot image of a shallow history: peer 3 lies wholly below the
  // shallow root, so it has no block but keeps its counter in "vv".
  ImVersionVector shallow;
  // Peer 1 is cut at 3000, exactly between its two blocks, and peer 3 at 1, the end of its only
  // change. Peer 1's second block and the change of peer 2 remain, as the two spans below show.
  shallow.insert(1, 3000);
  shallow.insert(3, 1);
  auto image = h.f.store.export_range_encoded(shallow, Frontiers(ID(2, 1)), h.vv);
  ASSERT_TRUE(image.has_value());
  auto changes = decode_store_changes(*image, h.f.arena, {});
  ASSERT_TRUE(changes.has_value()) << changes.error().message();
  EXPECT_EQ(spans_of(*changes), (std::vector<std::pair<Counter, Counter>>{{3000, 6000}, {0, 2}}));
}

}  // namespace
}  // namespace quib
