// Reading in place: a snapshot loaded from shared bytes is the same
// document as one loaded from a copy; the entries a map visit gives match
// the document's value whether the container is still stored or already
// loaded and changed, and a map the document does not hold reads as absent;
// a batch of maps reads each as a visit of its own would.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "engine/doc/doc_inner.h"
#include "tests/engine/doc/doc_fixtures.h"

namespace quib {
namespace {

// The entries of a visit as a map value; none when the map is absent.
std::optional<QuibValue> visited(const QuibDoc& doc, const ContainerID& id) {
  QuibValueMap entries;
  auto found = doc.visit_map(id, [&](std::string_view key, const ValueView& value) {
    entries.insert_or_assign(std::string(key), value.to_value());
  });
  EXPECT_TRUE(found) << found.error().message();
  if (!found || !*found) return std::nullopt;
  return QuibValue::from_map(std::move(entries));
}

// The document of `snapshot`, writing as peer 2; none when it fails to load.
std::optional<QuibDoc> reload_as_peer_2(const std::vector<std::uint8_t>& snapshot) {
  auto loaded = QuibDoc::from_snapshot(snapshot);
  EXPECT_TRUE(loaded) << loaded.error().message();
  if (!loaded || !loaded->set_peer_id(2)) return std::nullopt;
  return std::move(*loaded);
}

TEST(DocVisitMap, StoredAndLoadedContainersReadTheSame) {
  QuibDoc a = auto_doc(1);
  MapHandler root = a.get_map("tasks");
  auto child = root.insert_container("t1", MapHandler::new_detached());
  ASSERT_TRUE(child);
  ASSERT_TRUE(child->insert("title", "first"));
  ASSERT_TRUE(child->insert("n", 3));
  ASSERT_TRUE(child->insert("flag", true));
  ASSERT_TRUE(child->insert("list", QuibValue::from_list({i64(1), str("x")})));
  ASSERT_TRUE(root.insert("plain", "text"));
  a.commit();
  ContainerID child_id = child->id();
  auto snap = a.export_blob(ExportMode::Snapshot{});
  ASSERT_TRUE(snap);

  auto loaded = QuibDoc::from_snapshot(*snap);
  ASSERT_TRUE(loaded) << loaded.error().message();
  ContainerID root_id = ContainerID::new_root("tasks", ContainerType::Map);
  QuibValue expected_child = map_of({{"title", str("first")},
                                     {"n", i64(3)},
                                     {"flag", QuibValue::from_bool(true)},
                                     {"list", QuibValue::from_list({i64(1), str("x")})}});
  EXPECT_EQ(visited(*loaded, child_id), expected_child);
  EXPECT_EQ(visited(*loaded, root_id),
            map_of({{"t1", QuibValue::from_container(child_id)}, {"plain", str("text")}}));

  // Once changed, the container is read from its loaded state.
  auto handler = loaded->get_map("tasks").get("t1");
  ASSERT_TRUE(handler && handler->as_map());
  MapHandler edited = *handler->as_map();
  ASSERT_TRUE(edited.insert("title", "second"));
  ASSERT_TRUE(edited.delete_key("n"));
  loaded->commit();
  EXPECT_EQ(visited(*loaded, child_id), map_of({{"title", str("second")},
                                                {"flag", QuibValue::from_bool(true)},
                                                {"list", QuibValue::from_list({i64(1), str("x")})}}));
  // A filtered visit of the changed map gives the keys it accepts, its
  // deleted key not among them.
  std::vector<std::string> keys;
  auto filtered = loaded->visit_map(
      child_id, [&](std::string_view key, const ValueView&) { keys.emplace_back(key); },
      [](std::string_view key) { return key != "flag"; });
  ASSERT_TRUE(filtered && *filtered);
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"list", "title"}));

  // Absent: an id never created, and a container that is not a map.
  EXPECT_EQ(visited(*loaded, ContainerID::new_normal(ID(9, 9), ContainerType::Map)), std::nullopt);
  EXPECT_EQ(visited(*loaded, ContainerID::new_normal(ID(1, 0), ContainerType::List)), std::nullopt);
}

TEST(DocVisitMap, AStoredParentVouchesForItsChildFromItsValue) {
  QuibDoc a = auto_doc(1);
  MapHandler root = a.get_map("tasks");
  for (const char* key : {"t1", "t2"}) {
    auto child = root.insert_container(key, MapHandler::new_detached());
    ASSERT_TRUE(child && child->insert("title", key));
  }
  a.commit();
  auto snap = a.export_blob(ExportMode::Snapshot{});
  ASSERT_TRUE(snap);

  // Looked up and edited while the parent is still stored bytes.
  std::optional<QuibDoc> loaded = reload_as_peer_2(*snap);
  ASSERT_TRUE(loaded);
  auto t1 = loaded->get_map("tasks").get("t1");
  ASSERT_TRUE(t1 && t1->as_map());
  MapHandler child = *t1->as_map();
  ASSERT_TRUE(child.insert("title", "edited"));
  loaded->commit();
  EXPECT_EQ(*child.get_value("title"), str("edited"));
  EXPECT_FALSE(loaded->get_map("tasks").get("t3"));

  // Once the parent drops it, the child takes no edits.
  ASSERT_TRUE(loaded->get_map("tasks").delete_key("t1"));
  loaded->commit();
  auto refused = child.insert("title", "again");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<QuibError::ContainerDeleted>());

  // The same answer from a parent that is stored bytes again.
  auto after = loaded->export_blob(ExportMode::Snapshot{});
  ASSERT_TRUE(after);
  auto reloaded = QuibDoc::from_snapshot(*after);
  ASSERT_TRUE(reloaded);
  std::optional<MapHandler> orphan = Handler::new_attached(child.id(), doc_inner(*reloaded)).into_map();
  ASSERT_TRUE(orphan);
  auto stale = orphan->insert("title", "late");
  ASSERT_FALSE(stale);
  EXPECT_TRUE(stale.error().is<QuibError::ContainerDeleted>());
}

// A batch is read on several threads once it holds enough maps; each map
// must read as it does alone, whatever its place in the batch.
TEST(DocVisitMaps, ABatchReadsEachMapAsAVisitAloneWould) {
  QuibDoc a = auto_doc(1);
  MapHandler root = a.get_map("tasks");
  std::vector<ContainerID> ids;
  for (int i = 0; i < 1500; ++i) {
    auto child = root.insert_container(fmt::format("t{}", i), MapHandler::new_detached());
    ASSERT_TRUE(child);
    ASSERT_TRUE(child->insert("title", fmt::format("task {}", i)));
    ASSERT_TRUE(child->insert("n", i));
    ids.push_back(child->id());
  }
  a.commit();
  auto snap = a.export_blob(ExportMode::Snapshot{});
  ASSERT_TRUE(snap);
  std::optional<QuibDoc> loaded = reload_as_peer_2(*snap);
  ASSERT_TRUE(loaded);
  // A few maps are changed, so their loaded states hold.
  for (int i : {0, 700, 1499}) {
    auto handler = loaded->get_map("tasks").get(fmt::format("t{}", i));
    ASSERT_TRUE(handler && handler->as_map());
    MapHandler child = *handler->as_map();
    ASSERT_TRUE(child.insert("title", "changed"));
  }
  loaded->commit();

  std::vector<ContainerID> batch = ids;
  std::shuffle(batch.begin(), batch.end(), std::mt19937(7));
  batch.push_back(ContainerID::new_normal(ID(9, 9), ContainerType::Map));   // never created
  batch.push_back(ContainerID::new_normal(ID(1, 0), ContainerType::List));  // not a map
  batch.push_back(ContainerID::new_root("tasks", ContainerType::Map));
  batch.push_back(batch.front());  // twice in one batch

  std::vector<QuibValueMap> entries(batch.size());
  auto results = loaded->visit_maps(batch, [&](std::size_t i, std::string_view key, const ValueView& value) {
    entries[i].insert_or_assign(std::string(key), value.to_value());
  });
  ASSERT_EQ(results.size(), batch.size());
  for (std::size_t i = 0; i < batch.size(); ++i) {
    ASSERT_TRUE(results[i]) << i << ": " << results[i].error().message();
    std::optional<QuibValue> alone = visited(*loaded, batch[i]);
    ASSERT_EQ(*results[i], alone.has_value()) << i;
    if (alone) {
      EXPECT_EQ(QuibValue::from_map(entries[i]), *alone) << i;
    }
  }
  EXPECT_EQ(visited(*loaded, ids[700]), map_of({{"title", str("changed")}, {"n", i64(700)}}));
  EXPECT_TRUE(loaded->visit_maps({}, [](std::size_t, std::string_view, const ValueView&) {}).empty());
}

TEST(DocSnapshot, SharedBytesLoadLikeACopy) {
  QuibDoc a = auto_doc(1);
  ASSERT_TRUE(a.get_map("m").insert("k", "v"));
  a.commit();
  auto snap = a.export_blob(ExportMode::Snapshot{});
  ASSERT_TRUE(snap);
  // The same document as from a copy, with the load's own checks.
  auto from_copy = QuibDoc::from_snapshot(*snap);
  auto from_shared = QuibDoc::from_snapshot(SharedBytes(*snap));
  ASSERT_TRUE(from_copy && from_shared);
  EXPECT_EQ(deep(*from_shared), deep(*from_copy));
  EXPECT_EQ(from_shared->oplog_vv(), from_copy->oplog_vv());
  EXPECT_EQ(from_shared->state_frontiers(), from_copy->state_frontiers());
  EXPECT_TRUE(from_shared->is_auto_commit());

  std::vector<std::uint8_t> damaged = *snap;
  ASSERT_FALSE(damaged.empty());
  damaged.back() ^= 0xFF;
  EXPECT_FALSE(QuibDoc::from_snapshot(SharedBytes(damaged)));
  EXPECT_FALSE(QuibDoc::from_snapshot(SharedBytes(std::vector<std::uint8_t>{1, 2, 3})));
}

}  // namespace
}  // namespace quib
