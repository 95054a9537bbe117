// The roots a document shows are the ones its history names. A handler of a
// root that nothing wrote to adds none, here or in what the document
// exports, so that every peer holding the history shows the same value; a
// root that an op named stays, also once it is empty again.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "engine/doc/handler.h"
#include "tests/engine/doc/doc_fixtures.h"

namespace quib {
namespace {

std::string json_of(const QuibDoc& d) { return quib_value_to_json(deep(d)).dump(); }

TEST(RootListing, OnlyRootsTheHistoryNamesShowInEveryLoadPath) {
  QuibDoc a = auto_doc(1);
  (void)a.get_map("zzz");
  (void)a.get_text("t0");
  EXPECT_EQ(json_of(a), "{}");
  ASSERT_TRUE(a.get_map("r").insert("k", i64(1)));
  MapHandler emptied = a.get_map("e");
  ASSERT_TRUE(emptied.insert("x", i64(1)));
  ASSERT_TRUE(emptied.delete_key("x"));
  // Reading a root writes nothing either.
  EXPECT_TRUE(a.get_map("zzz").is_empty());
  EXPECT_EQ(a.get_text("t0").to_string(), "");
  a.commit();
  const std::string expected = R"({"e":{},"r":{"k":1}})";
  EXPECT_EQ(json_of(a), expected);

  struct Case {
    const char* name;
    ExportMode mode;
  };
  const Case cases[] = {
      {"snapshot", ExportMode::snapshot()},
      {"updates", ExportMode::updates(VersionVector())},
      {"shallow snapshot", ExportMode::ShallowSnapshot{a.oplog_frontiers()}},
      {"state only", ExportMode::StateOnly{}},
  };
  for (const Case& c : cases) {
    auto blob = a.export_blob(c.mode);
    ASSERT_TRUE(blob) << c.name << ": " << blob.error().message();
    QuibDoc b = QuibDoc::new_doc();
    auto imported = b.import(*blob);
    ASSERT_TRUE(imported) << c.name << ": " << imported.error().message();
    EXPECT_EQ(json_of(b), expected) << c.name;
    // The loaded document's own exports carry no more roots than it shows.
    auto again = QuibDoc::from_snapshot(b.export_blob(ExportMode::snapshot()).value());
    ASSERT_TRUE(again) << c.name;
    EXPECT_EQ(json_of(*again), expected) << c.name;
  }
}

}  // namespace
}  // namespace quib
