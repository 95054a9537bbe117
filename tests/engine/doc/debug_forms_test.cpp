// The diagnostic text forms of export modes, state and B-tree records, the
// sorted table and the handlers: one table of values and the text each
// prints.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/common/debug.h"
#include "engine/container/richtext/style_range_map.h"
#include "engine/kv_store/sstable.h"
#include "engine/state/list_state.h"
#include "engine/state/movable_list_state.h"
#include "engine/state/tree_children.h"
#include "tests/engine/doc/doc_fixtures.h"

namespace quib {
namespace {

// Compares the debug text of engine values with literal strings. The first test walks a table of
// rows, each pairing a callable with the wanted text. The callables run only in the closing loop,
// so the document, id and version vector they capture by reference must stay alive and unchanged
// until then. The second test prints a one-entry sorted table before and after a read and expects
// the same text.
std::shared_ptr<const TreeChild> child(std::uint8_t position, Lamport lamport) {
  // The lamport is used twice, in the IdLp of peer 2 and in the TreeID of peer 7. The cache text
  // shows only the former: child(0x40, 3) prints as FractionalIndex([64]) with L3@2.
  return std::make_shared<const TreeChild>(
      TreeChild{NodePosition{FractionalIndex::from_vec({position}), IdLp(2, lamport)}, TreeID(7, lamport)});
}

TEST(DebugForms, EachValuePrintsItsForm) {
  QuibDoc doc = auto_doc(1);
  // Peer, lamport and counter all differ, so a form that swapped two of them would fail its row.
  const IdFull id{1, 4, 3};
  VersionVector from;
  // The Updates row builds its wanted text from this same vector, so it pins the wrapper around
  // the vector and not the vector's own form.
  from.insert(1, 5);
  struct Case {
    std::function<std::string()> print;
    std::string want;
  };
  // The wanted strings are built here, while the printing waits for the loop.
  const std::vector<Case> cases = {
      // Export modes.
      {[] { return debug_string(ExportMode::snapshot()); }, "Snapshot"},
      {[&] { return debug_string(ExportMode::updates(from)); }, "Updates { from: " + debug_string(from) + " }"},
      {[] { return debug_string(ExportMode(ExportMode::UpdatesInRange{{IdSpan(1, 0, 4)}})); },
       "UpdatesInRange { spans: [IdSpan { peer: 1, counter: 0~4 }] }"},
      {[] { return debug_string(ExportMode(ExportMode::ShallowSnapshot{Frontiers(ID(7, 3))})); },
       "ShallowSnapshot(Frontiers([3@7]))"},
      {[] { return debug_string(ExportMode(ExportMode::StateOnly{std::nullopt})); }, "StateOnly(None)"},
      {[] { return debug_string(ExportMode(ExportMode::StateOnly{Frontiers()})); }, "StateOnly(Some(Frontiers([])))"},
      {[] { return debug_string(ExportMode(ExportMode::SnapshotAt{Frontiers(ID(2, 0))})); },
       "SnapshotAt { version: Frontiers([0@2]) }"},
      // Elements and caches of the B-tree instances.
      {[&] { return debug_string(Elem{QuibValue::from_i64(1), id}); },
       "Elem { v: I64(1), id: IdFull { peer: 1, lamport: 4, counter: 3 } }"},
      {[&] { return debug_string(ListItem{std::nullopt, id}); },
       "ListItem { pointed_by: None, id: IdFull { peer: 1, lamport: 4, counter: 3 } }"},
      {[&] { return debug_string(ListItem{CompactIdLp(42, 7), id}); },
       "ListItem { pointed_by: Some(CompactIdLp { peer: 42, lamport: 7 }), id: IdFull { peer: 1, lamport: 4, "
       "counter: 3 } }"},
      {[] { return debug_string(StyleRangeElem{Styles(), 3}); }, "Elem { styles: Styles { styles: [] }, len: 3 }"},
      {[] { return debug_string(NodePosition{FractionalIndex::from_vec({0x80}), IdLp(2, 5)}); },
       "NodePosition { position: FractionalIndex([128]), idlp: L5@2 }"},
      {[] { return debug_string(MovableListCache{2, 1}); }, "Cache { include_dead_len: 2, user_len: 1 }"},
      {[] { return debug_string(TreeChildrenCache{}); }, "Cache { range: None, len: 0 }"},
      {[] { return debug_string(TreeChildrenCache{std::pair{child(0x40, 3), child(0x80, 9)}, 2}); },
       "Cache { range: Some(NodePosition { position: FractionalIndex([64]), idlp: L3@2 }..NodePosition { position: "
       "FractionalIndex([128]), idlp: L9@2 }), len: 2 }"},
      // Handlers, alone and inside the Handler enumeration.
      {[] { return TextHandler::new_detached().debug_string(); }, "TextHandler(Unattached)"},
      {[&] { return doc.get_text("doc").debug_string(); }, "TextHandler(Root(\"doc\" Text))"},
      {[&] { return Handler(doc.get_text("doc")).debug_string(); }, "Text(TextHandler(Root(\"doc\" Text)))"},
      {[] { return ListHandler::new_detached().debug_string(); }, "ListHandler Detached"},
      {[] { return TreeHandler::new_detached().debug_string(); }, "TreeHandler Detached"},
      {[] { return MapHandler::new_detached().debug_string(); }, "MapHandler Detached"},
      {[&] { return Handler(doc.get_map("tasks")).debug_string(); }, "Map(MapHandler cid:root-tasks:Map)"},
      {[&] {
         // The handler is built from a container id, as the kind is one the engine has no name
         // for. Neither the root name nor the 9 appears in the wanted text.
         return Handler::new_attached(ContainerID::new_root("odd", ContainerType::unknown(9)), doc_inner(doc))
             .debug_string();
       },
       "Unknown(UnknownHandler)"},
  };
  // EXPECT_EQ lets the remaining rows run after a mismatch.
  for (const Case& c : cases) EXPECT_EQ(c.print(), c.want);
}

// The block cache fills as the table is read; its form stays the same.
TEST(DebugForms, ASortedTableNeverShowsItsCache) {
  // A single small entry gives a single block, so the meta list below has one BlockMeta whose
  // first and last key are both "a".
  SsTableBuilder builder(4096, CompressionType::None, false);
  ASSERT_TRUE(builder.add(as_bytes(std::string_view("a")), SharedBytes::copy_of(std::string_view("1"))));
  // finish is called on an rvalue, which gives the builder up; don't use it after this line.
  auto table = std::move(builder).finish();
  ASSERT_TRUE(table);
  // Taken before the first get, so that the later text can be compared with one from before the
  // read.
  const std::string before = table->debug_string();
  // The read has to succeed, or the comparison after it would say nothing about a cache that has
  // been used.
  ASSERT_TRUE(table->get(as_bytes(std::string_view("a"))));
  EXPECT_EQ(table->debug_string(), before);
  // The image starts with the magic "QUIB" and a version byte; the one block
  // follows.
  EXPECT_EQ(before, fmt::format("SsTable {{ data: {}, first_key: b\"a\", last_key: b\"a\", meta: [BlockMeta {{ offset: "
                                "5, is_large: false, compression_type: None, first_key: b\"a\", last_key: "
                                "Some(b\"a\") }}], meta_offset: {}, block_cache: Cache {{ .. }} }}",
                                debug_string(DebugBytes{table->data()}), table->meta_offset()));
  // The wanted text above takes the data bytes from the table itself, so it can't notice a wrong
  // start of the image. This check pins the magic independently.
  EXPECT_TRUE(before.starts_with("SsTable { data: b\"QUIB")) << before;
}

}  // namespace
}  // namespace quib
