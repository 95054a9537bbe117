// The op log over the real change store: an image of many blocks opens
// without parsing the graph, and old ids load only their peer's blocks.
#include <gtest/gtest.h>

#include <string>

#include "engine/shared_arena/shared_arena.h"
#include "engine/common/container_id.h"
#include "engine/oplog/change_store.h"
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

}  // namespace
}  // namespace quib
