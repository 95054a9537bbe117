/*
 * Tests SharedArena, which gives container ids compact indices and stores their parents, along
 * with op values and text. Registering an id yields its index, and parents are then recorded by
 * hand, by a resolver or while loading stored entries. Depths follow from those parent links, so
 * they stay unknown while a link is missing. Values and text are only appended and are addressed
 * by half-open ranges. Copies of the handle share one arena, and registration is also tried from
 * several threads.
 */
#include "engine/shared_arena/shared_arena.h"

#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace quib {
namespace {

ContainerID root(std::string_view name, ContainerType t = ContainerType::Map) { return ContainerID::new_root(name, t); }
// A normal container is named by an op id, a root by its name. Both default to Map, so a test
// names the type only where it matters.
ContainerID normal(PeerID peer, Counter counter, ContainerType t = ContainerType::Map) {
  return ContainerID::new_normal(ID(peer, counter), t);
}

TEST(SharedArena, Registration) {
  SharedArena arena;
  ContainerIdx tasks = arena.register_container(root("tasks"));
  EXPECT_EQ(tasks.to_u32(), 0u);
  EXPECT_EQ(debug_string(tasks), "ContainerIdx(Map 0)");
  EXPECT_EQ(arena.root_containers(), std::vector<ContainerIdx>{tasks});
  EXPECT_EQ(arena.get_parent(tasks), std::nullopt);
  EXPECT_EQ(arena.get_depth(tasks), 1);
  // Again: the same index, nothing added.
  EXPECT_EQ(arena.register_container(root("tasks")), tasks);
  EXPECT_EQ(arena.container_count(), 1u);
  EXPECT_EQ(arena.root_containers().size(), 1u);

  ContainerIdx text = arena.register_container(normal(7, 3, ContainerType::Text));
  // The packed value carries the type in its high bits and the registration order below: this is
  // Text with index 1, and the List registered next has index 2.
  EXPECT_EQ(text.to_u32(), 0x10000001u);
  // A normal container has no depth until its parent is recorded, whereas a root has depth 1 at
  // once.
  EXPECT_EQ(arena.get_depth(text), std::nullopt);
  EXPECT_EQ(arena.id_to_idx(normal(7, 3, ContainerType::Text)), text);
  EXPECT_EQ(arena.id_to_idx(normal(7, 4, ContainerType::Text)), std::nullopt);
  EXPECT_EQ(arena.idx_to_id(text), normal(7, 3, ContainerType::Text));
  // Index 2 has not been given out yet. Looking up its id yields nothing, while get_parent stops
  // the program on such an index.
  EXPECT_EQ(arena.idx_to_id(ContainerIdx::pack(ContainerType::Map, 2)), std::nullopt);
  arena.set_parent(text, tasks);
  EXPECT_EQ(arena.get_depth(text), 2);
  EXPECT_EQ(arena.get_parent(text), tasks);

  // A root with a long, interned name keeps its name.
  ContainerIdx long_root = arena.register_container(root("a root name of more than seven bytes", ContainerType::List));
  EXPECT_EQ(long_root.to_u32(), 0x08000002u);
  EXPECT_EQ(arena.idx_to_id(long_root), root("a root name of more than seven bytes", ContainerType::List));
  EXPECT_EQ(arena.root_containers(), (std::vector<ContainerIdx>{tasks, long_root}));

  // Copies of the handle share the arena.
  SharedArena copy = arena;
  // same_arena compares identity, not content.
  EXPECT_TRUE(copy.same_arena(arena));
  EXPECT_EQ(copy.id_to_idx(root("tasks")), tasks);
  EXPECT_FALSE(SharedArena().same_arena(arena));
}

TEST(SharedArena, DepthsAndAncestors) {
  SharedArena arena;
  ContainerIdx r = arena.register_container(root("meta"));
  ContainerIdx child = arena.register_container(normal(1, 0));
  ContainerIdx grandchild = arena.register_container(normal(1, 1, ContainerType::List));
  // Recorded child first: its depth stays unknown until its parent's is known.
  arena.set_parent(grandchild, child);
  EXPECT_EQ(arena.get_depth(grandchild), std::nullopt);
  arena.set_parent(child, r);
  EXPECT_EQ(arena.get_depth(child), 2);
  EXPECT_EQ(arena.get_depth(grandchild), 3);  // recomputed on request

  std::vector<ContainerIdx> visited;
  // The walk starts with the container itself and ends at the root.
  ASSERT_TRUE(arena.with_ancestors(grandchild, [&](ContainerIdx idx) { visited.push_back(idx); }));
  EXPECT_EQ(visited, (std::vector<ContainerIdx>{grandchild, child, r}));

  // Recorded without parent: depth 1, but not a root.
  ContainerIdx detached = arena.register_container(normal(2, 0));
  // Recording no parent is a known answer and gives depth 1. Never recording one leaves the depth
  // unknown.
  arena.set_parent(detached, std::nullopt);
  EXPECT_EQ(arena.get_depth(detached), 1);
  EXPECT_EQ(arena.get_parent(detached), std::nullopt);
  EXPECT_EQ(arena.root_containers(), std::vector<ContainerIdx>{r});
}

TEST(SharedArena, ResolverIsAskedOnce) {
  SharedArena arena;
  ContainerIdx child = arena.register_container(normal(5, 1));
  std::map<std::string, int> calls;
  // The resolver deals in ids because a parent may not have an index yet. The arena registers what
  // it returns.
  arena.set_parent_resolver([&](const ContainerID& id) -> std::optional<ContainerID> {
    calls[display_string(id)]++;
    if (id == normal(5, 1)) return normal(5, 0);
    if (id == normal(5, 0)) return root("tasks");
    return std::nullopt;
  });
  auto parent = arena.get_parent(child);
  ASSERT_TRUE(parent);
  EXPECT_EQ(arena.idx_to_id(*parent), normal(5, 0));
  EXPECT_EQ(arena.get_parent(child), parent);  // answered from the record
  EXPECT_EQ(calls[display_string(normal(5, 1))], 1);
  // The depth rule walks up through the resolver and registers the root.
  EXPECT_EQ(arena.get_depth(child), 3);
  EXPECT_EQ(arena.get_depth(child), 3);
  // The second depth request must be served from the recorded link.
  EXPECT_EQ(calls[display_string(normal(5, 0))], 1);
  EXPECT_EQ(arena.root_containers().size(), 1u);

  // A root never reaches the resolver.
  ContainerIdx r = arena.register_container(root("meta"));
  EXPECT_EQ(arena.get_parent(r), std::nullopt);
  EXPECT_EQ(calls.count(display_string(root("meta"))), 0u);
}

TEST(SharedArena, UnknownParentIsNoParent) {
  SharedArena arena;
  ContainerIdx lost = arena.register_container(normal(9, 9));
  // No record and no resolver.
  EXPECT_EQ(arena.get_parent(lost), std::nullopt);
  EXPECT_EQ(arena.get_depth(lost), std::nullopt);
  std::vector<ContainerIdx> visited;
  // An unknown parent ends the walk without an error, after the container itself has been visited.
  EXPECT_TRUE(arena.with_ancestors(lost, [&](ContainerIdx idx) { visited.push_back(idx); }));
  EXPECT_EQ(visited, std::vector<ContainerIdx>{lost});
  // A resolver that cannot tell either.
  arena.set_parent_resolver([](const ContainerID&) { return std::optional<ContainerID>(); });
  EXPECT_EQ(arena.get_parent(lost), std::nullopt);
  EXPECT_EQ(arena.get_depth(lost), std::nullopt);
}

TEST(SharedArena, ParentCycleIsCorruptData) {
  SharedArena arena;
  ContainerIdx a = arena.register_container(normal(1, 1));
  ContainerIdx b = arena.register_container(normal(1, 2));
  arena.set_parent(a, b);
  arena.set_parent(b, a);
  EXPECT_EQ(arena.get_depth(a), std::nullopt);
  EXPECT_EQ(arena.get_depth(b), std::nullopt);
  int visits = 0;
  // The walk visits both containers before it finds the loop. A visitor can therefore have run
  // already when the error comes back.
  auto walk = arena.with_ancestors(a, [&](ContainerIdx) { ++visits; });
  ASSERT_FALSE(walk);
  EXPECT_EQ(walk.error(), QuibError(QuibError::DecodeDataCorruptionError{}));
  EXPECT_EQ(visits, 2);

  // A cycle that only the resolver reveals.
  SharedArena other;
  ContainerIdx c = other.register_container(normal(2, 1));
  other.set_parent_resolver([](const ContainerID& id) -> std::optional<ContainerID> {
    // The two ids name each other as parent, and (2, 2) is not registered until the resolver
    // brings it up.
    return id == normal(2, 1) ? normal(2, 2) : normal(2, 1);
  });
  EXPECT_EQ(other.get_depth(c), std::nullopt);
  EXPECT_FALSE(other.with_ancestors(c, [](ContainerIdx) {}));
}

TEST(SharedArena, DeepChainIsIterative) {
  SharedArena arena;
  ContainerIdx parent = arena.register_container(root("deep"));
  std::vector<ContainerIdx> chain;
  for (Counter i = 0; i < 70000; ++i) chain.push_back(arena.register_container(normal(3, i)));
  // Record from the bottom up so that no depth is known until the end.
  for (std::size_t i = chain.size(); i-- > 1;) arena.set_parent(chain[i], chain[i - 1]);
  arena.set_parent(chain[0], parent);
  // The root has depth 1 and chain[0] depth 2, so chain[k] has depth k + 2.
  EXPECT_EQ(arena.get_depth(chain[1000]), 1002);
  // Deeper than a 16-bit depth can say: unknown, not a wrap.
  EXPECT_EQ(arena.get_depth(chain.back()), std::nullopt);
}

// A stand-in for the container store's wrappers: the stored bytes are the
// parent's key bytes, or empty for no parent.
struct FakeWrapper {
  std::vector<std::uint8_t> bytes;
};

// The returned function keeps a reference to the entries, so they must outlive it.
template <class Entries>
auto walk_over(const Entries& entries) {
  return [&entries](auto&& visit) {
    for (const auto& [key, value] : entries) {
      // The visitor returns false to end the walk early.
      if (!visit(std::span<const std::uint8_t>(key), std::span<const std::uint8_t>(value))) return;
    }
  };
}

TEST(SharedArena, LoadContainers) {
  using Bytes = std::vector<std::uint8_t>;
  // Each pair is a container's id bytes and its stored value. The chain is a root, a map under it
  // and a text under that map.
  std::vector<std::pair<Bytes, Bytes>> entries = {
      {root("tasks").to_bytes(), {}},
      {normal(4, 1).to_bytes(), root("tasks").to_bytes()},
      {normal(4, 2, ContainerType::Text).to_bytes(), normal(4, 1).to_bytes()},
  };
  auto make = [](std::span<const std::uint8_t> value) { return FakeWrapper{Bytes(value.begin(), value.end())}; };
  auto parent_of = [](const FakeWrapper& w) -> std::optional<ContainerID> {
    // An empty value means no parent and must be caught before parsing, since empty bytes are no
    // valid id.
    if (w.bytes.empty()) return std::nullopt;
    auto id = ContainerID::from_bytes(w.bytes);
    return id ? std::optional<ContainerID>(*id) : std::nullopt;
  };

  SharedArena plain;
  std::unordered_map<ContainerIdx, FakeWrapper> loaded;
  ContainerIdx pre = plain.register_container(normal(4, 1));
  // This marker differs from what the entry for (4, 1) would produce, so an overwrite during
  // loading would show.
  loaded[pre] = FakeWrapper{{42}};
  ASSERT_TRUE(plain.load_containers(walk_over(entries), loaded, make));
  // The walk has three entries and one was already in the map, so two are added.
  EXPECT_EQ(loaded.size(), 3u);
  EXPECT_EQ(loaded[pre].bytes, Bytes{42});  // already loaded: kept
  // The plain load registers containers but records no parents, so the depth remains unknown.
  EXPECT_EQ(plain.get_depth(pre), std::nullopt);

  SharedArena arena;
  std::unordered_map<ContainerIdx, FakeWrapper> with_parents;
  ASSERT_TRUE(arena.load_containers_with_parents(walk_over(entries), with_parents, make, parent_of));
  auto text = arena.id_to_idx(normal(4, 2, ContainerType::Text));
  ASSERT_TRUE(text);
  // With parents recorded, the text sits two levels below the root: 1 + 2 = 3.
  EXPECT_EQ(arena.get_depth(*text), 3);
  EXPECT_EQ(arena.idx_to_id(*arena.get_parent(*text)), normal(4, 1));
  EXPECT_EQ(with_parents.size(), 3u);
  EXPECT_EQ(arena.root_containers().size(), 1u);

  // A key that is no container id, and a wrapper that fails to build.
  for (Bytes bad : {Bytes{}, Bytes{0x00, 0x01}, Bytes{0x80, 0x05, 't'}}) {
    // A good entry precedes the bad one, so the failure has to be noticed in the middle of a walk.
    std::vector<std::pair<Bytes, Bytes>> corrupt = {entries[0], {bad, {}}};
    std::unordered_map<ContainerIdx, FakeWrapper> out;
    auto result = SharedArena().load_containers(walk_over(corrupt), out, make);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), QuibError(QuibError::DecodeDataCorruptionError{}));
    auto result2 = SharedArena().load_containers_with_parents(walk_over(corrupt), out, make, parent_of);
    ASSERT_FALSE(result2);
    EXPECT_EQ(result2.error(), QuibError(QuibError::DecodeDataCorruptionError{}));
  }
  // The builder may return a wrapper directly, as make does, or an expected that can fail.
  auto failing = [](std::span<const std::uint8_t>) -> std::expected<FakeWrapper, QuibError> {
    return std::unexpected(QuibError::DecodeError{"bad state"});
  };
  std::unordered_map<ContainerIdx, FakeWrapper> out;
  auto result = SharedArena().load_containers(walk_over(entries), out, failing);
  ASSERT_FALSE(result);
  // The builder's own error is passed on unchanged, not turned into the corruption error used for
  // bad keys.
  EXPECT_EQ(result.error(), QuibError(QuibError::DecodeError{"bad state"}));
}

TEST(SharedArena, Values) {
  SharedArena arena;
  // A snapshot can be imported only before values or text have been stored. One allocation of
  // either kind turns this off.
  EXPECT_TRUE(arena.can_import_snapshot());
  std::vector<QuibValue> three = {QuibValue::from_i64(1), QuibValue::from_string("two"), QuibValue::null()};
  EXPECT_EQ(arena.alloc_values(three), (SliceRange{0, 3}));
  EXPECT_FALSE(arena.can_import_snapshot());
  std::vector<QuibValue> two = {QuibValue::from_bool(true), QuibValue::from_container(normal(1, 1))};
  // Ranges continue where the last allocation ended: three values take 0..3 and the next two take
  // 3..5.
  EXPECT_EQ(arena.alloc_values(two), (SliceRange{3, 5}));
  EXPECT_EQ(arena.get_value(1), QuibValue::from_string("two"));
  // Index 5 is one past the last value and yields nothing.
  EXPECT_EQ(arena.get_value(5), std::nullopt);
  EXPECT_EQ(arena.get_values({3, 5}), two);
  EXPECT_EQ(arena.get_values({2, 2}), std::vector<QuibValue>{});
}

TEST(SharedArena, VisitChildContainers) {
  SharedArena arena;
  ContainerIdx list = arena.register_container(root("list", ContainerType::List));
  std::vector<QuibValue> values = {QuibValue::from_container(normal(1, 1)), QuibValue::from_i64(2),
                                   QuibValue::from_container(normal(1, 2, ContainerType::Text))};
  SliceRange range = arena.alloc_values(values);
  struct Case {
    OpContent content;
    std::vector<ContainerID> want;
  };
  // The arena holds a container, a number and a container, so the slice 1..2 yields no child. A
  // placeholder range has no values behind it and must not be looked up. Tree operations report
  // the node's own id as a Map container, for a delete as well as a create.
  const Case cases[] = {
      {ListOpContent(ListOpContent::Insert{range, 0}), {normal(1, 1), normal(1, 2, ContainerType::Text)}},
      {ListOpContent(ListOpContent::Insert{SliceRange{1, 2}, 0}), {}},
      {ListOpContent(ListOpContent::Insert{SliceRange{SliceRange::kPlaceholderStart, SliceRange::kPlaceholderStart + 4}, 0}), {}},
      {ListOpContent(ListOpContent::Set{IdLp(), QuibValue::from_container(normal(2, 0))}), {normal(2, 0)}},
      {ListOpContent(ListOpContent::Set{IdLp(), QuibValue::from_i64(1)}), {}},
      {MapSet{InternalString("k"), QuibValue::from_container(normal(3, 0, ContainerType::List))},
       {normal(3, 0, ContainerType::List)}},
      {MapSet{InternalString("k"), std::nullopt}, {}},
      {TreeOp(TreeOp::Delete{TreeID(4, 5)}), {normal(4, 5)}},
      {TreeOp(TreeOp::Create{TreeID(4, 6), std::nullopt, FractionalIndex()}), {normal(4, 6)}},
  };
  for (const auto& c : cases) {
    std::vector<ContainerID> got;
    // The function may take the registry while the value list is held.
    arena.visit_child_containers(Op(c.content, 0, list), [&](const ContainerID& id) {
      got.push_back(id);
      // Recording the parent from inside the callback is what makes the depth check after the loop
      // possible.
      arena.set_parent(arena.register_container(id), list);
    });
    EXPECT_EQ(got, c.want) << debug_string(c.content);
  }
  EXPECT_EQ(arena.get_depth(*arena.id_to_idx(normal(1, 2, ContainerType::Text))), 2);
}

TEST(SharedArena, Text) {
  SharedArena arena;
  // An empty range is valid even before any text exists.
  EXPECT_EQ(arena.slice_by_unicode(0, 0).len(), 0u);
  auto first = arena.alloc_str("h\xC3\xA9llo");  // five characters, the second two bytes
  EXPECT_EQ(first.bytes.start(), 0u);
  EXPECT_EQ(first.bytes.end(), 6u);
  // The same text is six bytes but five characters, so the two ranges drift apart once a character
  // takes more than one byte.
  EXPECT_EQ(first.unicode, (ArenaRange{0, 5}));
  EXPECT_FALSE(arena.can_import_snapshot());
  auto second = arena.alloc_str("abc");
  EXPECT_EQ(second.bytes.start(), 6u);
  EXPECT_EQ(second.bytes.end(), 9u);
  EXPECT_EQ(second.unicode, (ArenaRange{5, 8}));
  EXPECT_EQ(second.bytes.as_str(), "abc");
  // Characters 1 to 5 span both allocations, which works because text is appended without gaps.
  // Positions count characters, so the slice starts at byte 1 and ends at byte 7.
  EXPECT_EQ(arena.slice_by_unicode(1, 6).as_str(), "\xC3\xA9llo" "a");
  // The end of the text is a valid position for an empty slice.
  EXPECT_EQ(arena.slice_by_unicode(8, 8).len(), 0u);
  // Views handed out earlier stay valid as the store grows.
  for (int i = 0; i < 100; ++i) arena.alloc_str("more text to grow the buffer");
  EXPECT_EQ(first.bytes.as_str(), "h\xC3\xA9llo");
}

TEST(SharedArenaDeathTest, BrokenRequirementsStop) {
  SharedArena arena;
  arena.alloc_str("abc");
  EXPECT_DEATH((void)arena.slice_by_unicode(2, 1), "assertion failed: start <= end");
  // Only three characters are stored, so 3 is the largest allowed end.
  EXPECT_DEATH((void)arena.slice_by_unicode(0, 4), "assertion failed: end <= max_len");
  EXPECT_DEATH((void)arena.get_parent(ContainerIdx::pack(ContainerType::Map, 3)), "never registered");
}

// Registration from several threads gives every id one index.
TEST(SharedArena, ConcurrentRegistration) {
  SharedArena arena;
  std::vector<std::thread> threads;
  // Each thread writes to its own list, and the outer vector is sized beforehand, so the lists
  // need no lock.
  std::vector<std::vector<ContainerIdx>> seen(4);
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while the threads are running.
    threads.emplace_back([&, t] {
      for (Counter i = 0; i < 500; ++i) seen[t].push_back(arena.register_container(normal(8, i)));
    });
  }
  for (auto& th : threads) th.join();
  // The threads make 2000 registrations of the same 500 ids, so duplicates must not add entries.
  EXPECT_EQ(arena.container_count(), 500u);
  // Which thread registers an id first is open, so the indices may differ from run to run, but all
  // four threads must see the same one for each id.
  for (int t = 1; t < 4; ++t) EXPECT_EQ(seen[t], seen[0]);
}

}  // namespace
}  // namespace quib
