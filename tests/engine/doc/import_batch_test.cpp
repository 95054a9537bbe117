// Importing many blobs in one batch: every blob must come out as importing
// it alone at that point would have left it (status, pending ranges, error),
// and the document must end where one-by-one imports end.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "engine/doc/quib.h"
#include "tests/engine/doc/doc_fixtures.h"

namespace quib {
namespace {

using Blob = std::vector<std::uint8_t>;

// A base snapshot and deltas on top of it: a1..a3 by peer 1, one after the
// other, each setting a task field and adding one; b1 by peer 2, concurrent
// with all of them; a snapshot of peer 1's final document.
struct History {
  // Holds only meta.schema_version, written by peer 1. The documents under test are loaded from
  // it, so blobs built on it can apply.
  Blob base;
  // Keyed by the names the cases list in their order. The tests make spans over these vectors, so
  // a History must outlive the batch it feeds.
  std::map<std::string, Blob> blobs;
};

History make_history() {
  History h;
  QuibDoc a = auto_doc(1);
  EXPECT_TRUE(a.get_map("meta").insert("schema_version", 1));
  a.commit();
  h.base = *a.export_blob(ExportMode::Snapshot{});
  QuibDoc b = *QuibDoc::from_snapshot(h.base);
  // Writes from here on carry peer 2, so b's op ids cannot collide with those a makes from the
  // same base.
  EXPECT_TRUE(b.set_peer_id(2));

  for (int i = 1; i <= 3; ++i) {
    // Taken before the round's edits, so the export below holds just this round. Each round
    // depends on the one before: a2 imported without a1 has to wait.
    VersionVector before = a.oplog_vv();
    auto task = a.get_map("tasks").get_or_create_container(fmt::format("t{}", i), MapHandler::new_detached());
    EXPECT_TRUE(task);
    EXPECT_TRUE(task->insert("title", fmt::format("v{}", i)));
    // Every round also writes to t1, which round 1 creates. Blobs a2 and a3 thus edit a container
    // that a1 brings: after round 2, t1 has title v1 and rev 2.
    EXPECT_TRUE(a.get_map("tasks").get_or_create_container("t1", MapHandler::new_detached())->insert("rev", i));
    a.commit();
    h.blobs[fmt::format("a{}", i)] = *a.export_blob(ExportMode::Updates{before});
  }
  EXPECT_TRUE(b.get_map("tasks").insert("from_b", "x"));
  EXPECT_TRUE(b.get_map("meta").insert("owner", "b"));
  b.commit();
  // Starting from an empty version vector exports b's whole history, so this blob repeats the base
  // change that receivers already hold.
  h.blobs["b1"] = *b.export_blob(ExportMode::Updates{VersionVector()});

  Blob flipped = h.blobs["a2"];
  flipped.back() ^= 0x40;
  h.blobs["a2 flipped"] = flipped;
  h.blobs["a2 cut"] = Blob(h.blobs["a2"].begin(), h.blobs["a2"].begin() + 10);
  // Taken after the loop, so it covers a1 to a3 but nothing of b1.
  h.blobs["snapshot"] = *a.export_blob(ExportMode::Snapshot{});
  return h;
}

std::string describe(const QuibResult<ImportStatus>& r) {
  if (!r) return fmt::format("error: {}", r.error().message());
  auto spans = [](const VersionRange& range) {
    // Sorting by peer makes equal ranges print alike whatever order the range iterates in, so
    // descriptions can be compared as strings.
    std::map<PeerID, std::pair<Counter, Counter>> sorted;
    for (const auto& [peer, span] : range) sorted[peer] = {span.start, span.end};
    std::string out;
    for (const auto& [peer, span] : sorted) {
      out += fmt::format("{}:[{},{}) ", peer, span.first, span.second);
    }
    return out;
  };
  // An applied blob might read "ok 1:[1,4) pending none"; with nothing applied the success part is
  // empty. Span ends are exclusive.
  return fmt::format("ok {}pending {}", spans(r->success), r->pending ? spans(*r->pending) : "none");
}

TEST(DocImportBatch, EndsWhereOneByOneImportsEnd) {
  const History h = make_history();
  struct Case {
    const char* name;
    std::vector<std::string> order;
  };
  const Case cases[] = {
      {"in order", {"a1", "a2", "a3"}},
      {"two peers interleaved", {"a1", "b1", "a2", "a3"}},
      {"a later blob releases earlier pending ones", {"a3", "a2", "b1", "a1"}},
      {"a known blob again", {"a1", "a2", "a1", "a3"}},
      {"a checksum failure in the middle", {"a1", "a2 flipped", "b1", "a3", "a2"}},
      {"a cut blob in the middle", {"a1", "a2 cut", "b1"}},
      {"a snapshot between updates", {"b1", "a1", "snapshot", "a3"}},
      {"empty", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::span<const std::uint8_t>> blobs;
    for (const std::string& key : c.order) blobs.emplace_back(h.blobs.at(key));

    QuibDoc one = *QuibDoc::from_snapshot(h.base);
    std::vector<std::string> expected;
    // Each status is recorded right after its own import, since the same blob can apply or wait
    // depending on what came before it.
    for (auto blob : blobs) expected.push_back(describe(one.import(blob)));

    QuibDoc batch = *QuibDoc::from_snapshot(h.base);
    auto results = batch.import_batch(blobs);
    // A damaged blob must fail in its own entry only; the batch as a whole still succeeds and goes
    // on to the later blobs.
    ASSERT_TRUE(results) << results.error().message();
    std::vector<std::string> got;
    for (const auto& r : *results) got.push_back(describe(r));

    EXPECT_EQ(got, expected);
    EXPECT_EQ(batch.oplog_vv(), one.oplog_vv());
    EXPECT_EQ(batch.oplog_frontiers(), one.oplog_frontiers());
    EXPECT_EQ(batch.state_frontiers(), one.state_frontiers());
    EXPECT_EQ(deep(batch), deep(one));
    // The implicit transaction is back and edits land after the batch.
    ASSERT_TRUE(batch.get_map("meta").insert("after", 1));
    batch.commit();
  }
}

TEST(DocImportBatch, PendingBlobsShowTheirRangesUntilReleased) {
  const History h = make_history();
  QuibDoc d = *QuibDoc::from_snapshot(h.base);
  // Both build on a1, which is left out, so neither can apply: success stays empty and the ranges
  // show as pending.
  std::vector<std::span<const std::uint8_t>> blobs = {h.blobs.at("a3"), h.blobs.at("a2")};
  auto results = d.import_batch(blobs);
  ASSERT_TRUE(results);
  ASSERT_EQ(results->size(), 2u);
  for (const auto& r : *results) {
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->success.empty());
    ASSERT_TRUE(r->pending);
  }
  VersionVector waiting = d.oplog_vv();

  std::vector<std::span<const std::uint8_t>> rest = {h.blobs.at("a1")};
  results = d.import_batch(rest);
  ASSERT_TRUE(results);
  ASSERT_TRUE((*results)[0]);
  EXPECT_FALSE((*results)[0]->pending);
  // The earlier version was taken while nothing had applied, so peer 1's end must now lie beyond
  // the base.
  EXPECT_GT(d.oplog_vv().end_of(1), waiting.end_of(1));
  EXPECT_EQ(d.state_frontiers(), d.oplog_frontiers());
}

TEST(DocImportBatch, OneImportEventForARunOfUpdates) {
  const History h = make_history();
  QuibDoc d = *QuibDoc::from_snapshot(h.base);
  std::vector<TriggerKind> triggers;
  std::vector<std::string> origins;
  // The callback writes to the two vectors by reference; they are declared before the subscription
  // and so destroyed after it.
  Subscription sub = d.subscribe_root([&](const DiffEventView& e) {
    triggers.push_back(e.document_event->trigger);
    origins.emplace_back(e.document_event->origin.as_str());
  });
  std::vector<std::span<const std::uint8_t>> blobs = {h.blobs.at("a1"), h.blobs.at("b1"), h.blobs.at("a2"),
                                                      h.blobs.at("a3")};
  ASSERT_TRUE(d.import_batch(blobs));
  EXPECT_EQ(triggers, (std::vector<TriggerKind>{TriggerKind::Import}));
  EXPECT_EQ(origins, (std::vector<std::string>{""}));

  // A batch that changes nothing sends nothing.
  triggers.clear();
  ASSERT_TRUE(d.import_batch(blobs));
  EXPECT_TRUE(triggers.empty());
}

}  // namespace
}  // namespace quib
