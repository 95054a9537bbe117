// The op log over the real change store: an image of many blocks opens
// without parsing the graph, and old ids load only their peer's blocks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/shared_arena/shared_arena.h"
#include "engine/common/container_id.h"
#include "engine/common/leb128.h"
#include "engine/kv_store/mem_store.h"
#include "engine/oplog/change_store.h"
#include "engine/oplog/change_store/block_encode.h"
#include "engine/oplog/change_store_source.h"
#include "engine/oplog/oplog.h"

namespace quib {
namespace {

class CountingSource : public ChangeStoreSource {
 public:
  using ChangeStoreSource::ChangeStoreSource;
  std::expected<std::optional<DagNodeList>, QuibError> dag_nodes_of_block_at(ID id) override {
    ++requests[id.peer];
    return ChangeStoreSource::dag_nodes_of_block_at(id);
  }
  std::map<PeerID, int> requests;
};

// One text insert of `bytes` characters at position 0: big enough that every
// change fills a block of its own.
Change text_change(const SharedArena& arena, ContainerIdx text, PeerID peer, Counter counter, Lamport lamport,
                   std::uint32_t bytes, Frontiers deps, std::int64_t timestamp) {
  StrAllocResult r = arena.alloc_str(std::string(bytes, 'x'));
  Change c;
  c.id = ID(peer, counter);
  c.lamport = lamport;
  c.deps = std::move(deps);
  c.timestamp = timestamp;
  c.ops.push_back(
      Op(OpContent(ListOpContent(ListOpContent::InsertText{r.bytes, r.unicode.start, r.unicode.len(), 0})), counter, text));
  return c;
}

TEST(OpLogOverChangeStore, StoredHistoryParsesNoNodeUntilAsked) {
  constexpr std::uint32_t kBytes = 3000;
  SharedArena arena;
  ContainerIdx text = arena.register_container(ContainerID::new_root("t", ContainerType::Text));
  auto source = std::make_shared<ChangeStoreSource>(ChangeStore(arena, make_merge_interval()));
  OpLog oplog(source);
  for (int i = 0; i < 1000; ++i) {
    PeerID peer = i % 5 < 3 ? 1 : 2;  // 600 changes of peer 1, 400 of peer 2
    Counter counter = oplog.vv().end_of(peer);
    Frontiers deps = oplog.frontiers();
    Change c = text_change(arena, text, peer, counter, oplog.dag().next_lamport_for_deps(deps), kBytes, deps, i);
    ASSERT_TRUE(oplog.insert_new_change(std::move(c), false));
  }
  auto image = source->change_store().encode_all(oplog.vv(), oplog.frontiers());
  ASSERT_TRUE(image) << image.error().message();

  SharedArena arena2;
  auto counting = std::make_shared<CountingSource>(ChangeStore(arena2, make_merge_interval()));
  OpLog opened{std::shared_ptr<ChangeStoreSource>(counting)};
  ASSERT_TRUE(opened.dag().load_from_change_store(*image));
  EXPECT_EQ(opened.vv(), oplog.vv());
  EXPECT_EQ(opened.frontiers(), oplog.frontiers());
  EXPECT_EQ(opened.dag().parsed_node_count(), 0u);
  EXPECT_TRUE(counting->requests.empty());

  // Peer 1's change number 500 (of 600): the 100 newer blocks and its own.
  ID old(1, 500 * static_cast<Counter>(kBytes) + 7);
  EXPECT_EQ(opened.dag().get_lamport(old), oplog.dag().get_lamport(old));
  EXPECT_EQ(counting->requests[1], 100);
  EXPECT_EQ(counting->requests.count(2), 0u);
  EXPECT_EQ(opened.dag().unparsed_vv().end_of(2), oplog.vv().end_of(2));
  EXPECT_EQ(opened.get_lamport_at(old), oplog.get_lamport_at(old));
  EXPECT_EQ(opened.dag().frontiers_to_vv(Frontiers(old)), oplog.dag().frontiers_to_vv(Frontiers(old)));

  // A new change continues the stored history.
  Frontiers deps = opened.frontiers();
  PeerID peer = deps.as_single()->peer;
  Change next = text_change(arena2, arena2.register_container(ContainerID::new_root("t", ContainerType::Text)), peer,
                            opened.vv().end_of(peer), opened.dag().next_lamport_for_deps(deps), 5, deps, 5000);
  ASSERT_TRUE(opened.insert_new_change(std::move(next), false));
  EXPECT_EQ(opened.vv().end_of(peer), oplog.vv().end_of(peer) + 5);
}

// An image whose block under (peer, 0) keeps its header but has an ops
// section that does not decode.
SharedBytes with_damaged_ops(const SharedBytes& image, PeerID peer) {
  MemKvStore kv(4096, CompressionType::LZ4, false);
  EXPECT_TRUE(kv.import_all(image).has_value());
  const auto key = ID(peer, 0).to_bytes();
  auto v = parse_encoded_block(kv.get(key)->view());
  EXPECT_TRUE(v.has_value());
  std::vector<std::uint8_t> out;
  for (std::uint32_t f : {v->counter_start, v->counter_len, v->lamport_start, v->lamport_len, v->n_changes})
    write_varint_u32(out, f);
  for (auto section : {v->header, v->change_meta, v->cids, v->keys, v->positions}) write_bytes(out, section);
  write_bytes(out, std::vector<std::uint8_t>{0x01});
  for (auto section : {v->delete_id_starts, v->values}) write_bytes(out, section);
  kv.set(key, SharedBytes(std::move(out)));
  return *kv.export_all();
}

// A change that must join a stored block the store cannot parse is refused
// before anything reads it: the version, the graph, the history cache and the
// registrar stay as they were, and the next insert meets the same refusal.
TEST(OpLogOverChangeStore, AChangeTheStoreRefusesLeavesTheOpLogAsItWas) {
  SharedArena arena;
  ContainerIdx text = arena.register_container(ContainerID::new_root("t", ContainerType::Text));
  auto source = std::make_shared<ChangeStoreSource>(ChangeStore(arena, make_merge_interval()));
  OpLog oplog(source);
  ASSERT_TRUE(oplog.insert_new_change(text_change(arena, text, 1, 0, 0, 10, {}, 0), false));
  ASSERT_TRUE(oplog.insert_new_change(text_change(arena, text, 2, 0, 10, 10, Frontiers(ID(1, 9)), 0), false));
  auto image = source->change_store().encode_all(oplog.vv(), oplog.frontiers());
  ASSERT_TRUE(image) << image.error().message();

  struct Recorder : ChangeHistorySink {
    std::vector<ID> seen;
    void add_change(const Change& c) override { seen.push_back(c.id); }
  };
  SharedArena arena2;
  ContainerIdx text2 = arena2.register_container(ContainerID::new_root("t", ContainerType::Text));
  OpLog opened(std::make_shared<ChangeStoreSource>(ChangeStore(arena2, make_merge_interval())));
  ASSERT_TRUE(opened.dag().load_from_change_store(with_damaged_ops(*image, 1)));
  auto cache = std::make_shared<Recorder>();
  std::vector<ID> registered;
  opened.set_history_cache(cache);
  opened.set_child_container_registrar([&](const Change& c) { registered.push_back(c.id); });
  const VersionVector vv = opened.vv();
  const Frontiers frontiers = opened.frontiers();

  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    Change next = text_change(arena2, text2, 1, 10, opened.dag().next_lamport_for_deps(frontiers), 3, frontiers, 0);
    auto r = opened.insert_new_change(std::move(next), false);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is<QuibError::DecodeError>()) << r.error().message();
    EXPECT_EQ(opened.vv(), vv);
    EXPECT_EQ(opened.frontiers(), frontiers);
    EXPECT_EQ(opened.dag().frontiers_to_vv(frontiers), vv);
    EXPECT_TRUE(cache->seen.empty());
    EXPECT_TRUE(registered.empty());
  }
  // A change the store can take still goes everywhere.
  ASSERT_TRUE(opened.insert_new_change(text_change(arena2, text2, 3, 0, 20, 2, frontiers, 0), false));
  EXPECT_EQ(cache->seen, std::vector<ID>{ID(3, 0)});
  EXPECT_EQ(registered, std::vector<ID>{ID(3, 0)});
  EXPECT_EQ(opened.frontiers(), Frontiers(ID(3, 1)));
}

}  // namespace
}  // namespace quib
