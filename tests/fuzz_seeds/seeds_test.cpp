// The seeds of the whole-document fuzz targets are real projects that kiv
// writes. With KIV_WRITE_FUZZ_SEEDS set, WriteSeeds makes them afresh
// (scripts/fuzz.sh seeds runs it): fuzz/base/project.quib and the
// doc_snapshot, doc_updates and project_open seeds. Always, the committed
// seeds are checked to be inputs the engine takes whole, so that a change of
// the formats cannot leave the fuzzers starting from bytes rejected at once.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/doc/doc_inner.h"
#include "engine/state/container_wrapper.h"
#include "engine/state/list_state.h"
#include "engine/state/movable_list_state.h"
#include "engine/state/tree_state.h"
#include "fuzz/support/doc_fuzz.h"
#include "src/db/edits.h"
#include "src/db/paths.h"
#include "src/db/compaction.h"
#include "src/db/project.h"
#include "tests/engine/blob/hostile_inputs.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

const fs::path kFuzzDir = fs::path(KIV_SOURCE_DIR) / "fuzz";
constexpr std::string_view kStamp = "2026-01-02T03:04:05Z";
constexpr std::string_view kTaskA = "01J1AAAAAAAAAAAAAAAAAAAAAA";
constexpr std::string_view kTaskB = "01J1BBBBBBBBBBBBBBBBBBBBBB";
constexpr std::string_view kTaskC = "01J1CCCCCCCCCCCCCCCCCCCCCC";

Bytes slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void spill(const fs::path& path, const Bytes& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
}

// A command's result as a test assertion that shows the error.
template <class T>
::testing::AssertionResult ok(const T& result) {
  if (result) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << result.error().message();
}

// A scratch data root, removed at the end.
class SeedsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("kiv-seeds-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "projects");
  }
  void TearDown() override { fs::remove_all(root_); }

  Project open(std::string_view name) {
    auto project = open_project_for_write(root_, name);
    EXPECT_TRUE(project) << (project ? "" : project.error().message());
    return std::move(*project);
  }
  Bytes base(std::string_view name) { return slurp(project_dir(root_, name) / "base.quib"); }
  std::vector<Bytes> deltas(std::string_view name) {
    auto paths = list_delta_files(project_dir(root_, name));
    EXPECT_TRUE(paths);
    sort_delta_files(*paths);
    std::vector<Bytes> out;
    for (const auto& path : *paths) out.push_back(slurp(path));
    return out;
  }

  fs::path root_;
};

// Two tasks with every field the app writes: labels, a blocker, a log
// entry, a parent, a closed one.
void add_tasks(Project& project) {
  ASSERT_TRUE(ok(create_task(project, kTaskA, "write the parser", "with tests", "task", Priority::High, Effort::Low,
                          std::nullopt, kStamp, std::string("core, parser"))));
  ASSERT_TRUE(ok(create_task(project, kTaskB, "ship it", "", "epic", Priority::Low, Effort::High,
                          std::string(kTaskA), kStamp, std::nullopt)));
  ASSERT_TRUE(ok(add_blocker(project, kTaskB, kTaskA, kStamp)));
  ASSERT_TRUE(ok(append_log(project, kTaskA, "01J1MMMMMMMMMMMMMMMMMMMMMM", kStamp, "started")));
  ASSERT_TRUE(ok(close_task(project, kTaskA, kStamp)));
}

// One child of every container kind, under a map of a task: the app makes
// only maps, so the others come through the engine (they stay empty, as
// their edits are not built yet).
void add_every_kind(Project& project, std::string_view task) {
  ASSERT_TRUE(ok(persist_edit(project, [&](quib::MapHandler& tasks) -> Result<> {
    auto holder = tasks.get_or_create_container(task, quib::MapHandler::new_detached());
    if (!holder) return fail("no task map");
    auto extra = holder->get_or_create_container("attachments", quib::MapHandler::new_detached());
    if (!extra) return fail("no child map");
    (void)extra->insert("note", "a plain value next to the children");
    bool ok = with_txn(*project.doc, [&](quib::Transaction* txn) {
      if (!txn) return false;
      const std::pair<const char*, quib::Handler> children[] = {
          {"text", quib::TextHandler::new_detached()},
          {"list", quib::ListHandler::new_detached()},
          {"movable", quib::MovableListHandler::new_detached()},
          {"tree", quib::TreeHandler::new_detached()},
          {"map", quib::MapHandler::new_detached()},
      };
      for (const auto& [key, child] : children) {
        if (!extra->insert_container_with_txn(*txn, key, child)) return false;
      }
      return true;
    });
    if (!ok) return fail("no child containers");
    return {};
  })));
}

// The bodies the editing of lists, movable lists and trees would leave (a
// few values inserted; a move and a set; nodes created, moved and
// deleted), made on the states themselves while those edits are not built,
// by ops of `peer` from counter 1000 on.
Bytes body_of(quib::ContainerType kind, quib::PeerID peer) {
  using namespace quib;
  SharedArena arena;
  const ContainerIdx idx = ContainerIdx::pack(kind, 0);
  std::vector<QuibValue> values{QuibValue::from_string("first"), QuibValue::from_i64(2), QuibValue::from_bool(true)};
  auto id = [&](Counter c) { return IdFull(peer, static_cast<Lamport>(c), c); };
  Bytes out;
  if (kind == ContainerType::List) {
    ListState list(idx);
    list.apply_local_op(ListOpContent::Insert{arena.alloc_values(values), 0}, id(1000), arena);
    list.encode_snapshot(out);
  } else if (kind == ContainerType::MovableList) {
    MovableListState list(idx);
    list.apply_local_op(ListOpContent::Insert{arena.alloc_values(values), 0}, id(1000), arena);
    list.apply_move(ListOpContent::Move{0, IdLp(peer, 1000), 2}, id(1003));
    list.apply_local_op(ListOpContent::Set{IdLp(peer, 1001), QuibValue::from_i64(20)}, id(1004), arena);
    list.encode_snapshot(out);
  } else {
    TreeState tree(idx, peer);
    const TreeID a(peer, 1000), b(peer, 1001), c(peer, 1002);
    auto key = [](std::uint8_t k) { return FractionalIndex::from_vec({k}); };
    bool ok = tree.apply_local_op(TreeOp(TreeOp::Create{a, std::nullopt, key(0x80)}), id(1000)) &&
              tree.apply_local_op(TreeOp(TreeOp::Create{b, a, key(0x80)}), id(1001)) &&
              tree.apply_local_op(TreeOp(TreeOp::Create{c, std::nullopt, key(0xC0)}), id(1002)) &&
              tree.apply_local_op(TreeOp(TreeOp::Move{b, c, key(0x80)}), id(1003)) &&
              tree.apply_local_op(TreeOp(TreeOp::Delete{a}), id(1004));
    EXPECT_TRUE(ok);
    tree.encode_snapshot(out);
  }
  return out;
}

// The snapshot with each list, movable-list and tree entry of its state
// holding a body of that kind.
Bytes with_filled_bodies(const Bytes& snapshot) {
  using namespace quib;
  auto doc = QuibDoc::from_snapshot(snapshot);
  EXPECT_TRUE(doc);
  std::vector<ID> heads = doc->oplog_frontiers().to_vec();
  const PeerID peer = heads.empty() ? 1 : heads[0].peer;
  int filled = 0;
  Bytes out = hostile::with_state(snapshot, [&](MemKvStore& kv) {
    std::vector<KvEntry> entries;
    auto it = kv.scan(Bound::unbounded(), Bound::unbounded());
    while (auto e = it->next()) entries.push_back(std::move(*e));
    for (const KvEntry& e : entries) {
      auto stored = ContainerWrapper::read_stored(e.value.view());
      if (!stored) continue;
      const ContainerType kind = stored->kind;
      if (kind != ContainerType::List && kind != ContainerType::MovableList && kind != ContainerType::Tree) continue;
      Bytes entry(e.value.view().begin(), e.value.view().begin() + static_cast<std::ptrdiff_t>(stored->value_offset));
      Bytes body = body_of(kind, peer);
      entry.insert(entry.end(), body.begin(), body.end());
      kv.set(e.key.view(), SharedBytes(std::move(entry)));
      ++filled;
    }
  });
  EXPECT_EQ(filled, 3);
  return out;
}

// A change of peer 5 on top of `base` (Lamport 10 + counter): a list, a
// movable list and a tree under the tasks map, each edited as the app will
// once those edits are built.
Bytes list_and_tree_ops(const Bytes& base) {
  using namespace quib;
  auto doc = QuibDoc::from_snapshot(base);
  EXPECT_TRUE(doc);
  hostile::Project project;
  project.base_frontiers = doc->oplog_frontiers();
  return hostile::peer5_updates(project, [](const SharedArena& a) {
    ContainerIdx tasks = a.register_container(ContainerID::new_root("tasks", ContainerType::Map));
    auto child = [&](Counter c, ContainerType kind) { return ContainerID::new_normal(ID(5, c), kind); };
    const ContainerID list = child(0, ContainerType::List), movable = child(1, ContainerType::MovableList),
                      tree = child(2, ContainerType::Tree);
    std::vector<Op> ops;
    ops.emplace_back(OpContent(MapSet{InternalString("l"), QuibValue::from_container(list)}), 0, tasks);
    ops.emplace_back(OpContent(MapSet{InternalString("m"), QuibValue::from_container(movable)}), 1, tasks);
    ops.emplace_back(OpContent(MapSet{InternalString("t"), QuibValue::from_container(tree)}), 2, tasks);
    std::vector<QuibValue> values{QuibValue::from_string("a"), QuibValue::from_i64(2)};
    const ContainerIdx l = a.register_container(list), m = a.register_container(movable), t = a.register_container(tree);
    ops.emplace_back(OpContent(ListOpContent(ListOpContent::Insert{a.alloc_values(values), 0})), 3, l);
    ops.emplace_back(
        OpContent(ListOpContent(ListOpContent::Delete{DeleteSpanWithId{ID(5, 3), DeleteSpan{0, 1}}})), 5, l);
    ops.emplace_back(OpContent(ListOpContent(ListOpContent::Insert{a.alloc_values(values), 0})), 6, m);
    ops.emplace_back(OpContent(ListOpContent(ListOpContent::Move{0, IdLp(5, 16), 1})), 8, m);
    ops.emplace_back(OpContent(ListOpContent(ListOpContent::Set{IdLp(5, 17), QuibValue::from_bool(false)})), 9, m);
    auto tree_op = [](TreeOp op) { return OpContent(std::make_shared<const TreeOp>(std::move(op))); };
    const TreeID n1(5, 10), n2(5, 11);
    ops.emplace_back(tree_op(TreeOp(TreeOp::Create{n1, std::nullopt, FractionalIndex::from_vec({0x80})})), 10, t);
    ops.emplace_back(tree_op(TreeOp(TreeOp::Create{n2, n1, FractionalIndex::from_vec({0x80})})), 11, t);
    ops.emplace_back(tree_op(TreeOp(TreeOp::Move{n2, std::nullopt, FractionalIndex::from_vec({0xC0})})), 12, t);
    ops.emplace_back(tree_op(TreeOp(TreeOp::Delete{n1})), 13, t);
    return ops;
  });
}

// A document whose one change holds some kilobytes of text, so that its
// change block fills a large block of the op-log image alone: opening it
// reads the block's header from the head of its frame.
Bytes large_change_block() {
  quib::QuibDoc doc = quib::QuibDoc::new_doc();
  doc.start_auto_commit();
  EXPECT_TRUE(doc.set_peer_id(7));
  std::string text;
  const char* words[] = {"parser ", "cache ", "index ", "query ", "render ", "merge ", "token ", "stream "};
  for (std::uint32_t i = 0; text.size() < 6000; ++i) text += words[(i * 7 + i / 8) % 8];
  quib::TextHandler t = doc.get_text("t");
  for (std::size_t at = 0; at < text.size(); at += 50) EXPECT_TRUE(t.insert(at, text.substr(at, 50)));
  doc.commit();
  auto snapshot = doc.export_blob(quib::ExportMode::snapshot());
  EXPECT_TRUE(snapshot);
  return snapshot ? *snapshot : Bytes{};
}

TEST_F(SeedsTest, WriteSeeds) {
  if (!std::getenv("KIV_WRITE_FUZZ_SEEDS")) GTEST_SKIP() << "set KIV_WRITE_FUZZ_SEEDS to write the seeds";
  // The seeds are written afresh; the findings kept beside them stay.
  for (const char* dir : {"corpus/doc_snapshot", "corpus/doc_updates", "corpus/project_open"}) {
    fs::create_directories(kFuzzDir / dir);
    for (const auto& e : fs::directory_iterator(kFuzzDir / dir)) {
      if (!e.path().filename().string().starts_with("finding_")) fs::remove(e.path());
    }
  }

  // A fresh project, and one with tasks and every kind of child, as files
  // and folded by tidy.
  ASSERT_TRUE(ok(create_project(root_, "fresh")));
  ASSERT_TRUE(ok(create_project(root_, "full")));
  {
    Project full = open("full");
    add_tasks(full);
    add_every_kind(full, kTaskB);
  }
  spill(kFuzzDir / "corpus/doc_snapshot/fresh", fuzz::join_blobs({base("fresh")}));
  std::vector<Bytes> files{base("full")};
  for (Bytes& delta : deltas("full")) files.push_back(std::move(delta));
  spill(kFuzzDir / "corpus/project_open/full_with_deltas", fuzz::join_blobs(files));
  {
    Project full = open("full");
    ASSERT_TRUE(ok(compact_deltas(full)));
  }
  spill(kFuzzDir / "corpus/doc_snapshot/full", fuzz::join_blobs({base("full")}));
  spill(kFuzzDir / "corpus/doc_snapshot/full_filled", fuzz::join_blobs({with_filled_bodies(base("full"))}));
  spill(kFuzzDir / "corpus/project_open/full_tidied", fuzz::join_blobs({base("full")}));
  spill(kFuzzDir / "corpus/project_open/full_filled", fuzz::join_blobs({with_filled_bodies(base("full"))}));
  spill(kFuzzDir / "corpus/doc_snapshot/large_change_block", fuzz::join_blobs({large_change_block()}));

  // The base of doc_updates, and deltas kiv writes on top of it.
  ASSERT_TRUE(ok(create_project(root_, "base")));
  {
    Project project = open("base");
    add_tasks(project);
    ASSERT_TRUE(ok(compact_deltas(project)));
  }
  spill(kFuzzDir / "base/project.quib", base("base"));
  {
    Project project = open("base");
    ASSERT_TRUE(ok(create_task(project, kTaskC, "review", "", "task", Priority::Medium, Effort::Medium,
                            std::string(kTaskB), kStamp, std::string("review"))));
    ASSERT_TRUE(ok(update_task(project, kTaskB, TaskStatus::InProgress, Priority::Medium, std::nullopt,
                            std::string("ship it soon"), std::nullopt, kStamp)));
    ASSERT_TRUE(ok(remove_label(project, kTaskA, "core", kStamp)));
    ASSERT_TRUE(ok(reopen_task(project, kTaskA, kStamp)));
    ASSERT_TRUE(ok(delete_task(project, {std::string(kTaskC)}, kStamp)));
    add_every_kind(project, kTaskA);
  }
  std::vector<Bytes> edits = deltas("base");
  for (std::size_t i = 0; i < edits.size(); ++i) {
    spill(kFuzzDir / "corpus/doc_updates" / ("edit" + std::to_string(i)), fuzz::join_blobs({edits[i]}));
  }
  spill(kFuzzDir / "corpus/doc_updates/all_edits", fuzz::join_blobs(edits));
  spill(kFuzzDir / "corpus/doc_updates/list_and_tree_ops", fuzz::join_blobs({list_and_tree_ops(base("base"))}));
  std::vector<Bytes> with_base{base("base")};
  with_base.insert(with_base.end(), edits.begin(), edits.end());
  spill(kFuzzDir / "corpus/project_open/base_with_edits", fuzz::join_blobs(with_base));
}

TEST_F(SeedsTest, CommittedSeedsAreWholeProjects) {
  const Bytes base_bytes = slurp(kFuzzDir / "base/project.quib");
  ASSERT_FALSE(base_bytes.empty());

  for (const char* name : {"fresh", "full", "full_filled", "large_change_block"}) {
    Bytes input = slurp(kFuzzDir / "corpus/doc_snapshot" / name);
    auto blobs = fuzz::read_blobs(input.data(), input.size(), 1);
    ASSERT_EQ(blobs.size(), 1u) << name;
    auto doc = quib::QuibDoc::from_snapshot(blobs[0]);
    ASSERT_TRUE(ok(doc)) << name;
    ASSERT_TRUE(ok(doc->get_deep_value())) << name;
  }
  {
    // Its list, movable list and tree hold what body_of made.
    Bytes input = slurp(kFuzzDir / "corpus/doc_snapshot/full_filled");
    auto doc = quib::QuibDoc::from_snapshot(fuzz::read_blobs(input.data(), input.size(), 1)[0]);
    ASSERT_TRUE(doc);
    const std::string deep = fmt::format("{:?}", *doc->get_deep_value());
    EXPECT_NE(deep.find("\"first\""), std::string::npos) << deep;
    EXPECT_NE(deep.find("20"), std::string::npos) << deep;
    EXPECT_NE(deep.find("children"), std::string::npos) << deep;
  }
  {
    // The list and tree ops decode; the document takes them whole or, where
    // they do not fit the states the seed writer built, refuses them whole.
    Bytes input = slurp(kFuzzDir / "corpus/doc_updates/list_and_tree_ops");
    auto doc = quib::QuibDoc::from_snapshot(base_bytes);
    ASSERT_TRUE(doc);
    const quib::VersionVector before = doc->oplog_vv();
    auto status = doc->import(fuzz::read_blobs(input.data(), input.size(), 1)[0]);
    if (status) {
      EXPECT_FALSE(status->pending);
    } else {
      EXPECT_EQ(doc->oplog_vv(), before) << status.error().message();
    }
  }

  for (const char* name : {"edit0", "all_edits"}) {
    Bytes input = slurp(kFuzzDir / "corpus/doc_updates" / name);
    auto doc = quib::QuibDoc::from_snapshot(base_bytes);
    ASSERT_TRUE(doc);
    for (const Bytes& blob : fuzz::read_blobs(input.data(), input.size(), 64)) {
      auto status = doc->import(blob);
      ASSERT_TRUE(ok(status)) << name;
      EXPECT_FALSE(status->pending) << name << ": the seed does not follow the base";
    }
  }

  for (const char* name : {"full_with_deltas", "base_with_edits", "full_filled"}) {
    Bytes input = slurp(kFuzzDir / "corpus/project_open" / name);
    auto blobs = fuzz::read_blobs(input.data(), input.size(), 64);
    const fs::path dir = project_dir(root_, "p");
    spill(dir / "base.quib", blobs[0]);
    for (std::size_t i = 1; i < blobs.size(); ++i) {
      spill(dir / "changes" / ("01J00000000000000000000" + std::to_string(100 + i) + ".quib"), blobs[i]);
    }
    auto project = open_project(root_, "p");
    ASSERT_TRUE(project) << name;
    for (const LoadedDelta& delta : project->deltas) {
      EXPECT_TRUE(delta.imported && delta.pending.empty()) << name << ": " << delta.path;
    }
    fs::remove_all(dir);
  }
}

}  // namespace
}  // namespace kiv
