// A commit timestamp that no stored block can hold is refused at commit:
// from the commit options, from a transaction's options and from a
// pre-commit subscriber. Nothing stops, and whatever the document exports
// another document imports.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "engine/doc/doc_inner.h"
#include "tests/engine/doc/doc_fixtures.h"

namespace quib {
namespace {

const std::vector<std::int64_t> kOutOfRange = {
    std::int64_t{1} << 61,
    kMaxTimestampMagnitude + 1,
    -kMaxTimestampMagnitude - 1,
    std::numeric_limits<std::int64_t>::min(),
    std::numeric_limits<std::int64_t>::max(),
};

bool is_arg_err(const QuibError& e) { return e.get_if<QuibError::ArgErr>() != nullptr; }

// Every export of `d` imports into a fresh document and shows its value;
// the next commit after a snapshot export goes through.
void expect_exports_import(QuibDoc& d) {
  for (const ExportMode& mode : {ExportMode::snapshot(), ExportMode::updates(VersionVector())}) {
    auto blob = d.export_blob(mode);
    ASSERT_TRUE(blob) << blob.error().message();
    QuibDoc other = QuibDoc::new_doc();
    auto imported = other.import(*blob);
    ASSERT_TRUE(imported) << imported.error().message();
    EXPECT_EQ(deep(other), deep(d));
  }
  ASSERT_TRUE(d.get_map("m").insert("after", 1));
  d.commit();
  auto again = d.export_blob(ExportMode::snapshot());
  ASSERT_TRUE(again);
  EXPECT_TRUE(QuibDoc::from_snapshot(*again));
}

TEST(CommitTimestamps, OutOfRangeOptionsAreRefusedAndNothingIsCommitted) {
  for (std::int64_t t : kOutOfRange) {
    SCOPED_TRACE(t);
    QuibDoc d = auto_doc(1);
    ASSERT_TRUE(d.get_map("m").insert("k", 1));
    CommitOptions o;
    o.timestamp = t;
    auto r = d.commit_with(o);
    ASSERT_FALSE(r);
    EXPECT_TRUE(is_arg_err(r.error())) << r.error().message();
    EXPECT_EQ(open_ops(d), 1u);  // still open: nothing was committed

    // A transaction's own options refuse it too, and keep what they had.
    auto set = with_txn(d, [&](Transaction* txn) { return txn->set_options(o); });
    ASSERT_FALSE(set);
    EXPECT_TRUE(is_arg_err(set.error()));
    auto merged = with_txn(d, [&](Transaction* txn) { return txn->merge_options(o); });
    ASSERT_FALSE(merged);
    EXPECT_EQ(with_txn(d, [](Transaction* txn) { return txn->timestamp(); }), std::nullopt);

    // The edit is still open and commits with a timestamp in range.
    o.timestamp = 7;
    ASSERT_TRUE(d.commit_with(o));
    EXPECT_EQ(open_ops(d), 0u);
    {
      auto oplog = doc_inner(d)->oplog.lock();
      EXPECT_EQ((*oplog)->max_timestamp((*oplog)->frontiers()), 7);
    }
    expect_exports_import(d);
  }
}

TEST(CommitTimestamps, APreCommitSubscriberCannotSetAnOutOfRangeTimestamp) {
  for (std::int64_t t : kOutOfRange) {
    SCOPED_TRACE(t);
    QuibDoc d = auto_doc(1);
    std::vector<bool> refused;
    Subscription modify = d.subscribe_pre_commit([&](const PreCommitPayload& p) {
      auto r = p.modifier->set_timestamp(t);
      refused.push_back(!r && is_arg_err(r.error()));
      return true;
    });
    ASSERT_TRUE(d.get_map("m").insert("k", 1));
    CommitOptions o;
    o.timestamp = 40;
    ASSERT_TRUE(d.commit_with(o));
    EXPECT_EQ(refused, std::vector<bool>{true});
    {
      auto oplog = doc_inner(d)->oplog.lock();
      EXPECT_EQ((*oplog)->max_timestamp((*oplog)->frontiers()), 40);
    }
    modify.unsubscribe();
    expect_exports_import(d);
  }
}

// The bounds themselves are stored, both in one block.
TEST(CommitTimestamps, TheBoundsCommitInOneBlockAndTravel) {
  QuibDoc d = auto_doc(1);
  for (std::int64_t t : {-kMaxTimestampMagnitude, std::int64_t{0}, kMaxTimestampMagnitude}) {
    ASSERT_TRUE(d.get_map("m").insert("k", t));
    CommitOptions o;
    o.timestamp = t;
    ASSERT_TRUE(d.commit_with(o));
  }
  expect_exports_import(d);
}

}  // namespace
}  // namespace quib
