// The document as the application drives it: edits of root and child maps
// in the implicit transaction, commit, export of updates and snapshots,
// import into a copy, loading from a snapshot, and the peer id.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "engine/doc/doc_inner.h"
#include "tests/engine/doc/doc_fixtures.h"

namespace quib {
namespace {

// Drives documents through edit, commit, export and import, then compares their deep values and
// version vectors. Most tests start from an auto-commit document with a fixed peer, which makes
// the counters predictable: the first op of a peer has counter 0, and the end in a version vector
// is one past the last op. Exports pass between documents as blobs, bounded by a version vector
// when only newer changes are wanted. The other tests cover refused blobs, peer changes and which
// containers exist.
TEST(DocEditCycle, UpdatesSinceANotedVersionCarryExactlyTheEdit) {
  QuibDoc a = auto_doc(1);
  ASSERT_TRUE(a.get_map("meta").insert("schema_version", 1));
  a.commit();
  auto base = a.export_blob(ExportMode::Snapshot{});
  ASSERT_TRUE(base);

  // Noted after the meta edit is committed, so it ends at 1 for peer 1 and the later export begins
  // with counter 1.
  VersionVector before = a.oplog_vv();
  MapHandler tasks = a.get_map("tasks");
  auto task = tasks.insert_container("t1", MapHandler::new_detached());
  ASSERT_TRUE(task);
  ASSERT_TRUE(task->insert("title", "write tests"));
  ASSERT_TRUE(task->insert("priority", 2));
  auto labels = task->get_or_create_container("labels", MapHandler::new_detached());
  ASSERT_TRUE(labels);
  ASSERT_TRUE(labels->insert("bug", true));
  a.commit();

  auto delta = a.export_blob(ExportMode::Updates{before});
  ASSERT_TRUE(delta);

  // The base was exported before the task edits, so this copy holds just counter 0 and the delta
  // follows on directly.
  auto copy = QuibDoc::from_snapshot(*base);
  ASSERT_TRUE(copy) << copy.error().message();
  auto status = copy->import(*delta);
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_FALSE(status->pending);
  // One change of peer 1 after the meta edit: the child-map creations, the
  // two fields, the labels map and its entry.
  ASSERT_EQ(status->success.size(), 1u);
  // The end is exclusive. Counter 0 is the meta edit; then t1 is 1, title 2, priority 3, labels 4
  // and bug 5, which makes five ops.
  EXPECT_EQ(status->success.at(1), CounterSpan(1, 6));
  EXPECT_EQ(deep(*copy), deep(a));
  EXPECT_EQ(copy->oplog_vv(), a.oplog_vv());

  // Without the earlier change the delta can only wait.
  QuibDoc empty = auto_doc(2);
  auto waiting = empty.import(*delta);
  ASSERT_TRUE(waiting);
  EXPECT_TRUE(waiting->success.empty());
  ASSERT_TRUE(waiting->pending);
  EXPECT_EQ(waiting->pending->at(1), CounterSpan(1, 6));
  EXPECT_TRUE(empty.oplog_vv().empty());
  // This counts changes, not ops: the five waiting ops form one change of peer 1.
  EXPECT_EQ(empty.pending_change_counts(), (std::map<PeerID, std::size_t>{{1, 1}}));
  // The missing change arrives and releases the waiting one.
  auto whole = a.export_blob(ExportMode::Updates{VersionVector()});
  ASSERT_TRUE(whole);
  // The full export holds counter 0 and also the ops that already wait, so the import has to cope
  // with the overlap.
  ASSERT_TRUE(empty.import(*whole));
  EXPECT_TRUE(empty.pending_change_counts().empty());
  EXPECT_EQ(empty.oplog_vv(), a.oplog_vv());
}

TEST(DocEditCycle, DeepValueNestsChildMaps) {
  QuibDoc a = auto_doc(1);
  auto t = a.get_map("tasks").insert_container("t", MapHandler::new_detached());
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->insert("title", "x"));
  a.commit();
  QuibValue expected = map_of({{"tasks", map_of({{"t", map_of({{"title", str("x")}})}})}});
  EXPECT_EQ(deep(a), expected);
}

TEST(DocEditCycle, ExportCommitsPendingEditsAndReopensTheTransaction) {
  QuibDoc a = auto_doc(1);
  ASSERT_TRUE(a.get_map("m").insert("k", 1));
  // Nothing was committed by hand, so the insert reaches the blob only if the export commits it
  // first.
  auto blob = a.export_blob(ExportMode::Updates{VersionVector()});
  ASSERT_TRUE(blob);
  EXPECT_EQ(a.oplog_vv().end_of(1), 1);
  // The callback gets a null pointer when no transaction is open, so this shows that a new one
  // followed the commit.
  EXPECT_TRUE(with_txn(a, [](Transaction* t) { return t != nullptr; }));

  QuibDoc b = auto_doc(2);
  ASSERT_TRUE(b.import(*blob));
  EXPECT_EQ(deep(b), deep(a));

  // From the document's own version: a header and nothing else.
  auto nothing = a.export_blob(ExportMode::Updates{a.oplog_vv()});
  ASSERT_TRUE(nothing);
  EXPECT_EQ(nothing->size(), kBlobHeaderSize);
  auto again = b.import(*nothing);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->success.empty());
}

TEST(DocEditCycle, ImportingTheSameUpdatesTwiceChangesNothing) {
  QuibDoc a = auto_doc(1);
  ASSERT_TRUE(a.get_map("m").insert("k", "v"));
  a.commit();
  auto blob = a.export_blob(ExportMode::Updates{VersionVector()});
  ASSERT_TRUE(blob);
  QuibDoc b = auto_doc(2);
  ASSERT_TRUE(b.import(*blob));
  QuibValue once = deep(b);
  auto second = b.import(*blob);
  ASSERT_TRUE(second);
  // The import succeeds but reports no span, since every op in the blob is already known.
  EXPECT_TRUE(second->success.empty());
  EXPECT_EQ(deep(b), once);
}

TEST(DocEditCycle, ConcurrentEditsConvergeBothWays) {
  QuibDoc a = auto_doc(1);
  QuibDoc b = auto_doc(2);
  ASSERT_TRUE(a.get_map("m").insert("x", 1));
  ASSERT_TRUE(b.get_map("m").insert("x", 2));
  ASSERT_TRUE(b.get_map("m").insert("y", 3));
  a.commit();
  b.commit();
  // Both blobs are exported before either import, so each carries only its own peer's ops.
  auto from_a = a.export_blob(ExportMode::Updates{b.oplog_vv()});
  auto from_b = b.export_blob(ExportMode::Updates{a.oplog_vv()});
  ASSERT_TRUE(from_a && from_b);
  ASSERT_TRUE(a.import(*from_b));
  ASSERT_TRUE(b.import(*from_a));
  // Both peers wrote x, one as 1 and the other as 2. The test asks for the same winner on both
  // sides and leaves open which it is.
  EXPECT_EQ(deep(a), deep(b));
  EXPECT_EQ(a.oplog_vv(), b.oplog_vv());
}

TEST(DocImport, BadBlobsFailAndTheNextEditStillLands) {
  QuibDoc a = auto_doc(1);
  ASSERT_TRUE(a.get_map("m").insert("k", 1));
  a.commit();
  auto blob = a.export_blob(ExportMode::Updates{VersionVector()});
  ASSERT_TRUE(blob);
  std::vector<std::uint8_t> flipped = *blob;
  // Flipping one bit of the last byte changes the content while the stored checksum stays, so the
  // import must report a mismatch.
  flipped.back() ^= 0x40;
  std::vector<std::uint8_t> short_blob(blob->begin(), blob->begin() + 10);

  QuibDoc b = auto_doc(2);
  auto bad = b.import(flipped);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is<QuibError::DecodeChecksumMismatchError>());
  EXPECT_FALSE(b.import(short_blob));
  EXPECT_TRUE(b.oplog_vv().empty());
  // This insert relies on the implicit transaction still being usable after two failed imports.
  ASSERT_TRUE(b.get_map("m").insert("z", 1));
  b.commit();
  EXPECT_EQ(b.oplog_vv().end_of(2), 1);
}

TEST(DocSnapshot, LoadsWholeAndRefusesOtherBlobs) {
  QuibDoc a = auto_doc(1);
  ASSERT_TRUE(a.get_map("m").insert("k", "v"));
  auto child = a.get_map("m").insert_container("c", MapHandler::new_detached());
  ASSERT_TRUE(child && child->insert("n", 1));
  a.commit();
  auto snap = a.export_blob(ExportMode::Snapshot{});
  auto updates = a.export_blob(ExportMode::Updates{VersionVector()});
  ASSERT_TRUE(snap && updates);

  auto loaded = QuibDoc::from_snapshot(*snap);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(deep(*loaded), deep(a));
  EXPECT_EQ(loaded->oplog_vv(), a.oplog_vv());
  // The loaded document is in auto-commit mode without a call to start_auto_commit.
  EXPECT_TRUE(loaded->is_auto_commit());
  // Edits go straight into the implicit transaction.
  ASSERT_TRUE(loaded->set_peer_id(7));
  ASSERT_TRUE(loaded->get_map("m").insert("k2", 2));
  loaded->commit();
  // Peer 7 is new to the history, so its first op has counter 0 and its end is 1, apart from the
  // loaded ops of peer 1.
  EXPECT_EQ(loaded->oplog_vv().end_of(7), 1);

  auto not_snapshot = QuibDoc::from_snapshot(*updates);
  ASSERT_FALSE(not_snapshot);
  // The updates blob is intact and differs only in its mode, so the error is about the mode and
  // not the checksum.
  EXPECT_EQ(not_snapshot.error(), QuibError(QuibError::DecodeError{"Invalid encode mode"}));

  // The same snapshot into a document with history of its own is imported
  // as updates.
  QuibDoc b = auto_doc(2);
  ASSERT_TRUE(b.get_map("m").insert("mine", true));
  b.commit();
  ASSERT_TRUE(b.import(*snap));
  EXPECT_EQ(b.oplog_vv().end_of(1), a.oplog_vv().end_of(1));
  EXPECT_EQ(*b.get_map("m").get_value("k"), str("v"));
}

TEST(DocSnapshot, AFailedLoadLeavesTheDocumentAsItWas) {
  QuibDoc a = auto_doc(1);
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(a.get_map("m").insert(fmt::format("k{}", i), i));
  a.commit();
  auto snap = a.export_blob(ExportMode::Snapshot{});
  ASSERT_TRUE(snap);
  // Damage a byte inside the body and seal it again, so that the header
  // passes and the decoding fails.
  bool failed_once = false;
  // Tries one damaged byte at a time from the start of the body and stops at the first one that
  // makes the import fail.
  for (std::size_t at = kBlobHeaderSize; at < snap->size() && !failed_once; ++at) {
    std::vector<std::uint8_t> broken = *snap;
    broken[at] ^= 0xff;
    // Without a fresh seal the checksum would refuse the blob and the decoder would never see the
    // damage.
    seal_blob(broken);
    // A new document for each try, because an import that accepts the damaged blob would leave its
    // content behind.
    QuibDoc b = auto_doc(2);
    MapHandler m = b.get_map("m");
    auto r = b.import(broken);
    // Some damage may still decode; such a try proves nothing about failure and is skipped.
    if (r) continue;
    failed_once = true;
    EXPECT_TRUE(b.oplog_vv().empty());
    // A handler of "m" names no root: nothing was written to it.
    EXPECT_EQ(deep(b), map_of({}));
    // Still usable, and still loadable from the intact snapshot.
    ASSERT_TRUE(b.import(*snap)) << "after damage at " << at;
    EXPECT_EQ(deep(b), deep(a));
  }
  // Guards against a loop in which no damage was refused and the checks inside never ran.
  EXPECT_TRUE(failed_once);
}

TEST(DocPeer, SetPeerIdCommitsUnderTheOldPeerFirst) {
  QuibDoc a = auto_doc(10);
  ASSERT_TRUE(a.get_map("m").insert("before", 1));
  std::vector<ID> notified;
  Subscription sub = a.subscribe_peer_id_change([&](const ID& id) {
    notified.push_back(id);
    return true;
  });
  // The insert of "before" is still uncommitted here. It must be committed as counter 0 of peer
  // 10, not carried over to peer 20.
  ASSERT_TRUE(a.set_peer_id(20));
  EXPECT_EQ(a.oplog_vv().end_of(10), 1);
  ASSERT_TRUE(a.get_map("m").insert("after", 1));
  a.commit();
  EXPECT_EQ(a.oplog_vv().end_of(20), 1);
  EXPECT_EQ(a.oplog_vv().end_of(10), 1);
  // Back to a peer with history: its next counter is reported.
  ASSERT_TRUE(a.set_peer_id(10));
  // Peer 20 starts at counter 0, while peer 10 has used counter 0 and goes on at 1. The peer set
  // by auto_doc is absent because the subscription came later.
  EXPECT_EQ(notified, (std::vector<ID>{ID(20, 0), ID(10, 1)}));
}

TEST(DocPeer, AnInvalidPeerIsRefused) {
  QuibDoc a = auto_doc(10);
  // The largest 64-bit unsigned value is refused as a peer id, and the old peer stays in use.
  auto r = a.set_peer_id(18446744073709551615ull);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<QuibError::InvalidPeerID>());
  EXPECT_EQ(a.peer_id(), 10u);
  ASSERT_TRUE(a.get_map("m").insert("k", 1));
  a.commit();
  EXPECT_EQ(a.oplog_vv().end_of(10), 1);
}

TEST(DocPeer, WithoutAutoCommitAnOpenTransactionRefusesAPeerChange) {
  QuibDoc a = QuibDoc::new_doc();
  ASSERT_TRUE(a.set_peer_id(3));
  // The local keeps this explicit transaction open across the peer change. Outside auto-commit
  // mode the change is refused, where the test above has it commit first.
  auto txn = a.txn_with_origin("");
  ASSERT_TRUE(txn);
  auto r = a.set_peer_id(4);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), QuibError(QuibError::TransactionError{"Cannot change peer id during transaction"}));
  EXPECT_EQ(a.peer_id(), 3u);
}

TEST(DocPeer, NewDocumentsDrawDifferentPeers) {
  QuibDoc a = QuibDoc::new_doc();
  QuibDoc b = QuibDoc::new_doc();
  EXPECT_NE(a.peer_id(), b.peer_id());
  EXPECT_FALSE(a.is_auto_commit());
  EXPECT_TRUE(a.oplog_vv().empty());
  // Without auto-commit there is no implicit transaction, so the callback gets null.
  EXPECT_TRUE(with_txn(a, [](Transaction* t) { return t == nullptr; }));
}

TEST(DocContainers, RootsAlwaysExistUnknownNormalIdsDoNot) {
  QuibDoc a = auto_doc(1);
  // No edit ever touched this root; its id alone is enough. A normal id names the op that created
  // the container, and the next check uses an op this document lacks.
  EXPECT_TRUE(a.has_container(ContainerID::new_root("never", ContainerType::List)));
  EXPECT_FALSE(a.has_container(ContainerID::new_normal(ID(5, 5), ContainerType::Map)));
  auto child = a.get_map("m").insert_container("c", MapHandler::new_detached());
  ASSERT_TRUE(child);
  // The child is found while its creation is still in the open transaction, before any commit.
  EXPECT_TRUE(a.has_container(child->id()));
  EXPECT_FALSE(a.get_map("unused").get_value("k"));
}


// Peers may make roots of one name with different kinds. Whichever order a
// document met them in (its own edits, imports either way round, a
// snapshot), the name shows the same root: the map.
TEST(DocContainers, OneNameShowsTheSameRootWhateverTheOrderTheRootsCameIn) {
  QuibDoc a = auto_doc(1);
  ASSERT_TRUE(a.get_map("x").insert("k", 1));
  a.commit();
  QuibDoc b = auto_doc(2);
  ASSERT_TRUE(b.get_text("x").insert(0, "text"));
  b.commit();
  auto from_a = a.export_blob(ExportMode::updates(VersionVector()));
  auto from_b = b.export_blob(ExportMode::updates(VersionVector()));
  ASSERT_TRUE(from_a && from_b);

  QuibDoc map_first = auto_doc(3);
  ASSERT_TRUE(map_first.import(*from_a));
  ASSERT_TRUE(map_first.import(*from_b));
  QuibDoc text_first = auto_doc(4);
  ASSERT_TRUE(text_first.import(*from_b));
  ASSERT_TRUE(text_first.import(*from_a));
  // These imports come after both exports, so from_a and from_b each hold a root of one kind only.
  ASSERT_TRUE(a.import(*from_b));
  ASSERT_TRUE(b.import(*from_a));
  // The snapshot is taken from the document that met the text first, the order in which the map
  // has to replace what was shown.
  auto snapshot = text_first.export_blob(ExportMode::Snapshot{});
  ASSERT_TRUE(snapshot);
  auto loaded = QuibDoc::from_snapshot(*snapshot);
  ASSERT_TRUE(loaded);

  QuibValueMap want;
  QuibValueMap x;
  x.emplace("k", QuibValue::from_i64(1));
  want.emplace("x", QuibValue::from_map(std::move(x)));
  const QuibValue expected = QuibValue::from_map(std::move(want));
  // The expected value has x as the map alone, so the text of peer 2 must not show in any of the
  // five documents.
  for (const QuibDoc* doc : {&map_first, &text_first, &a, &b, &*loaded}) EXPECT_EQ(doc->get_deep_value(), expected);
}

}  // namespace
}  // namespace quib
