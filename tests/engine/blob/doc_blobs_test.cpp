// Snapshots and updates through whole documents: what a project file or a
// sync message does end to end.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "engine/blob/blob_header.h"
#include "engine/blob/fast_snapshot.h"
#include "engine/doc/quib.h"

namespace quib {
namespace {

using Bytes = std::vector<std::uint8_t>;

QuibDoc new_doc(PeerID peer) {
  QuibDoc doc = QuibDoc::new_doc();
  // Version vectors count operations per peer, so documents that edit and then exchange blobs get
  // different ids in these tests.
  EXPECT_TRUE(doc.set_peer_id(peer).has_value());
  doc.start_auto_commit();
  return doc;
}

// One task: a child map under `tasks` with a title and a nested label map.
void add_task(QuibDoc& doc, const std::string& id, const std::string& title) {
  MapHandler tasks = doc.get_map("tasks");
  auto task = tasks.insert_container(id, MapHandler::new_detached());
  // ASSERT macros return from add_task only; the calling test carries on with the failure
  // recorded.
  ASSERT_TRUE(task.has_value()) << task.error().message();
  ASSERT_TRUE(task->insert("title", title).has_value());
  ASSERT_TRUE(task->insert("priority", std::int64_t{2}).has_value());
  auto labels = task->insert_container("labels", MapHandler::new_detached());
  ASSERT_TRUE(labels.has_value());
  ASSERT_TRUE(labels->insert("bug", true).has_value());
  doc.commit();
}

Bytes export_blob(QuibDoc& doc, const ExportMode& mode) {
  auto blob = doc.export_blob(mode);
  // The streamed message is evaluated only when the expectation fails, so error() is not called on
  // a result that holds a value.
  EXPECT_TRUE(blob.has_value()) << blob.error().message();
  return blob.value_or(Bytes{});
}
Bytes snapshot(QuibDoc& doc) { return export_blob(doc, ExportMode::snapshot()); }

std::string deep(const QuibDoc& doc) {
  auto v = doc.get_deep_value();
  EXPECT_TRUE(v.has_value());
  // Failed reads all give the same empty text and would compare equal, but the expectation above
  // has already failed the test by then.
  return v ? fmt::format("{:?}", *v) : "";
}

// A FastSnapshot blob whose sections are the given ones.
Bytes snapshot_blob_of(const FastSnapshotBody& body) {
  // Built through encode_with_header, so the checksum is valid and a refusal must come from the
  // sections themselves.
  auto blob = encode_with_header(EncodeMode::FastSnapshot,
                                 [&](Bytes& out) { return encode_snapshot_sections(body, out); });
  EXPECT_TRUE(blob.has_value());
  return *blob;
}

FastSnapshotBody sections_of(const Bytes& blob) {
  // Skips the 22-byte header without checking it. Callers may pass a temporary, as in
  // sections_of(snapshot(a)), so the returned sections must not point into blob.
  auto body = parse_snapshot_sections(SharedBytes::copy_of(ByteView(blob).subspan(22)));
  EXPECT_TRUE(body.has_value());
  return *body;
}

// The blob with its body replaced and the checksum made valid again, so the
// body's decoder is what meets it.
Bytes resealed(const Bytes& blob, std::size_t body_len) {
  // body_len counts from the end of the header and must not exceed the body's length, or the range
  // would run past the blob.
  Bytes out(blob.begin(), blob.begin() + 22 + body_len);
  seal_blob(out);
  return out;
}

TEST(SnapshotBlob, RoundTripIntoANewDocument) {
  QuibDoc a = new_doc(1);
  add_task(a, "01HX", "write the parser");
  add_task(a, "01HY", "test it");
  ASSERT_TRUE(a.get_map("meta").insert("schema_version", std::int64_t{1}).has_value());
  a.commit();

  const Bytes first = snapshot(a);
  EXPECT_EQ(first[21], 3);
  // Exporting must not change the document, so a second snapshot has the same bytes.
  EXPECT_EQ(snapshot(a), first);

  auto b = QuibDoc::from_snapshot(first);
  ASSERT_TRUE(b.has_value()) << b.error().message();
  EXPECT_EQ(deep(*b), deep(a));
  EXPECT_EQ(b->oplog_vv(), a.oplog_vv());
  EXPECT_EQ(b->oplog_frontiers(), a.oplog_frontiers());
  // Compared with the history's frontiers, not the state's: the loaded state must stand at the
  // newest version, not merely at some version the history contains.
  EXPECT_EQ(b->state_frontiers(), a.oplog_frontiers());
  EXPECT_EQ(snapshot(*b), first);

  // The loaded document goes on being edited like the original.
  ASSERT_TRUE(b->set_peer_id(2).has_value());
  add_task(*b, "01HZ", "ship");
  QuibDoc c = new_doc(3);
  // updates({}) exports from an empty version, meaning the whole history, so c needs no snapshot
  // to catch up.
  ASSERT_TRUE(c.import(export_blob(*b, ExportMode::updates({}))).has_value());
  EXPECT_EQ(deep(c), deep(*b));
}

TEST(SnapshotBlob, EmptyDocumentSnapshot) {
  QuibDoc a = new_doc(1);
  const Bytes blob = snapshot(a);
  const FastSnapshotBody body = sections_of(blob);
  // Even an empty document writes a state section. Its absence would mean that the history has to
  // be replayed.
  ASSERT_TRUE(body.state_bytes.has_value());
  EXPECT_TRUE(body.shallow_root_state_bytes.empty());

  QuibDoc b = new_doc(2);
  auto status = b.import(blob);
  ASSERT_TRUE(status.has_value()) << status.error().message();
  EXPECT_TRUE(status->success.empty());
  EXPECT_FALSE(status->pending.has_value());
  EXPECT_TRUE(b.oplog_vv().empty());
}

TEST(SnapshotBlob, IntoANonEmptyDocumentItsChangesImportAsUpdates) {
  QuibDoc a = new_doc(1);
  add_task(a, "01HA", "from a");
  QuibDoc b = new_doc(2);
  add_task(b, "01HB", "from b");

  auto status = b.import(snapshot(a));
  ASSERT_TRUE(status.has_value()) << status.error().message();
  // The range covers peer 1's operations from 0 up to the end of a's history. Peer 2 is missing
  // from the result because b's own edits did not come from the blob.
  EXPECT_EQ(status->success.at(1).start, 0);
  EXPECT_EQ(status->success.at(1).end, a.oplog_vv().end_of(1));
  EXPECT_FALSE(status->success.contains(2));

  // Exports only what a lacks, so this leg runs the opposite way as a partial update.
  ASSERT_TRUE(a.import(export_blob(b, ExportMode::updates(a.oplog_vv()))).has_value());
  EXPECT_EQ(deep(a), deep(b));
  // Equality alone would also hold if both documents had lost the same task.
  EXPECT_NE(deep(b).find("from a"), std::string::npos);
}

TEST(SnapshotBlob, WithoutStateSectionTheHistoryIsReplayed) {
  QuibDoc a = new_doc(1);
  add_task(a, "01HA", "kept in history only");
  FastSnapshotBody body = sections_of(snapshot(a));
  // An absent state differs from an empty one. In the encoded form, a section holding the single
  // byte 'E' reads back as absent.
  body.state_bytes.reset();
  const Bytes no_state = snapshot_blob_of(body);
  EXPECT_EQ(sections_of(no_state).state_bytes, std::nullopt);

  auto b = QuibDoc::from_snapshot(no_state);
  ASSERT_TRUE(b.has_value()) << b.error().message();
  EXPECT_EQ(deep(*b), deep(a));
  EXPECT_EQ(b->state_frontiers(), a.oplog_frontiers());

  // Covers import into an existing document as well as from_snapshot above, since both have to
  // rebuild the state from the history.
  QuibDoc c = new_doc(3);
  ASSERT_TRUE(c.import(no_state).has_value());
  EXPECT_EQ(deep(c), deep(a));
}

TEST(SnapshotBlob, SectionsReadAsTheirBytesSay) {
  struct Case {
    const char* name;
    Bytes body;
    bool ok;
    bool has_state;
  };
  // A body is three sections, op log, state and shallow root, each led by a four-byte
  // little-endian length. In the first case the op log has length 0, the state has length 1 and
  // holds 'E', and the root has length 0, which uses up all 13 bytes. A state of length 0 still
  // counts as present, and a byte left over is an error.
  const Case cases[] = {
      {"state E", {0, 0, 0, 0, 1, 0, 0, 0, 'E', 0, 0, 0, 0}, true, false},
      {"empty state image", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, true, true},
      {"state of one other byte", {0, 0, 0, 0, 1, 0, 0, 0, 'F', 0, 0, 0, 0}, true, true},
      {"too short for the op log length", {0, 0, 0}, false, false},
      {"op log section cut off", {5, 0, 0, 0, 1, 2}, false, false},
      {"huge op log length", {0xFF, 0xFF, 0xFF, 0xFF, 1}, false, false},
      {"no shallow section", {0, 0, 0, 0, 1, 0, 0, 0, 'E'}, false, false},
      {"bytes after the last section", {0, 0, 0, 0, 1, 0, 0, 0, 'E', 0, 0, 0, 0, 7}, false, false},
  };
  for (const Case& c : cases) {
    auto body = parse_snapshot_sections(SharedBytes(c.body));
    // Must be fatal: the next check reads body, which holds no sections if parsing failed against
    // expectation.
    ASSERT_EQ(body.has_value(), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(body->state_bytes.has_value(), c.has_state) << c.name;
    }
  }
}

TEST(SnapshotBlob, RefusedBodiesLeaveTheDocumentAlone) {
  QuibDoc a = new_doc(1);
  add_task(a, "01HA", "a");
  const Bytes good = snapshot(a);

  // The older snapshot encoding, with a valid MD5 checksum.
  Bytes old = good;
  // Done before the digest below is taken, because the digest covers the mode bytes.
  old[21] = 2;
  unsigned int len = 0;
  unsigned char digest[EVP_MAX_MD_SIZE];
  ASSERT_EQ(EVP_Digest(old.data() + 20, old.size() - 20, digest, &len, EVP_md5(), nullptr), 1);
  std::copy(digest, digest + 16, old.begin() + 4);

  FastSnapshotBody shallow = sections_of(good);
  shallow.shallow_root_state_bytes = SharedBytes::copy_of(std::string_view("not a root"));

  struct Case {
    const char* name;
    Bytes blob;
  };
  const Case cases[] = {
      {"older snapshot mode", old},
      {"root state beside a whole history", snapshot_blob_of(shallow)},
      {"body cut in the op log", resealed(good, 10)},
      {"body cut in the state", resealed(good, good.size() - 22 - 6)},
  };
  for (const Case& c : cases) {
    QuibDoc b = new_doc(2);
    auto r = b.import(c.blob);
    EXPECT_FALSE(r.has_value()) << c.name;
    // The history must still be empty after a refusal, even where the op log came before the
    // damaged section and could be read.
    EXPECT_TRUE(b.oplog_vv().empty()) << c.name;
    EXPECT_FALSE(QuibDoc::from_snapshot(c.blob).has_value()) << c.name;
  }
  auto r = QuibDoc::new_doc().import(old);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is<QuibError::ImportUnsupportedEncodingMode>());

  // This blob is valid in itself; from_snapshot refuses it for its mode alone.
  auto not_snapshot = QuibDoc::from_snapshot(export_blob(a, ExportMode::updates({})));
  ASSERT_FALSE(not_snapshot.has_value());
  EXPECT_EQ(not_snapshot.error().message(), "Decode error: (Invalid encode mode)");
}

TEST(UpdatesBlob, EmptyExportIsTheHeaderAndImportsAsNothing) {
  QuibDoc a = new_doc(1);
  add_task(a, "01HA", "a");
  // Asking for what a lacks from itself leaves nothing to write but the header.
  const Bytes blob = export_blob(a, ExportMode::updates(a.oplog_vv()));
  EXPECT_EQ(blob.size(), 22u);
  const std::string before = deep(a);
  auto status = a.import(blob);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->success.empty());
  EXPECT_FALSE(status->pending.has_value());
  EXPECT_EQ(deep(a), before);
}

TEST(UpdatesBlob, KnownBlobAddsNothingAndEmitsNothing) {
  QuibDoc a = new_doc(1);
  add_task(a, "01HA", "a");
  const Bytes blob = export_blob(a, ExportMode::updates({}));
  QuibDoc b = new_doc(2);
  int events = 0;
  Subscription sub = b.subscribe_root([&](const DiffEventView&) { ++events; });
  ASSERT_TRUE(b.import(blob).has_value());
  // One import raises one event, though the blob holds several operations.
  EXPECT_EQ(events, 1);
  auto again = b.import(blob);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->success.empty());
  EXPECT_EQ(events, 1);
}

TEST(UpdatesBlob, WaitsForItsDependenciesThenApplies) {
  QuibDoc a = new_doc(1);
  add_task(a, "01HA", "first");
  const Bytes first = export_blob(a, ExportMode::updates({}));
  // Taken between the two tasks, so that the second export holds only the later one and depends on
  // the first.
  const VersionVector after_first = a.oplog_vv();
  add_task(a, "01HB", "second");
  const Bytes second = export_blob(a, ExportMode::updates(after_first));

  QuibDoc b = new_doc(2);
  auto held = b.import(second);
  ASSERT_TRUE(held.has_value());
  EXPECT_TRUE(held->pending.has_value());
  // Held changes do not count in the version vector, so b still reports that it lacks everything.
  EXPECT_TRUE(b.oplog_vv().empty());
  EXPECT_TRUE(b.get_map("tasks").keys().empty());

  ASSERT_TRUE(b.import(first).has_value());
  // The second blob is not imported again. Equal versions show that b kept it and applied it once
  // the first arrived.
  EXPECT_EQ(b.oplog_vv(), a.oplog_vv());
  EXPECT_EQ(deep(b), deep(a));
}

TEST(UpdatesBlob, DamagedBlobsGiveErrors) {
  QuibDoc a = new_doc(1);
  add_task(a, "01HA", "a");
  add_task(a, "01HB", "b");
  const Bytes updates = export_blob(a, ExportMode::updates({}));
  const Bytes snap = snapshot(a);
  for (const Bytes* blob : {&updates, &snap}) {
    // cut is the number of body bytes kept, from 0, the header alone, to one short of the whole
    // body, so the intact blob is not among the cases.
    for (std::size_t cut = 0; cut < blob->size() - 22; ++cut) {
      QuibDoc b = new_doc(2);
      const Bytes prefix(blob->begin(), blob->begin() + 22 + cut);
      EXPECT_FALSE(b.import(prefix).has_value()) << "checksum of a prefix of " << cut;
      // With a valid checksum the body decoder meets the cut. An updates
      // body cut between frames is still a valid body; a snapshot body
      // never is.
      auto r = b.import(resealed(*blob, cut));
      if (blob == &snap) {
        EXPECT_FALSE(r.has_value()) << "snapshot cut at " << cut;
      }
    }
  }
}

// A snapshot large enough to be hashed beside its decoding still fails with
// the checksum's error whenever its bytes do not match the checksum, also
// where the body would not decode at all, and loads when they match.
TEST(SnapshotBlob, ALargeSnapshotFailsItsChecksumWhateverItsBodyHolds) {
  QuibDoc a = new_doc(1);
  // mt19937 gives the same numbers for a given seed everywhere, so each run tests the same text.
  std::mt19937 rng(7);
  MapHandler meta = a.get_map("meta");
  for (int i = 0; i < 3; ++i) {
    std::string noise(500'000, ' ');
    for (char& c : noise) c = static_cast<char>('a' + rng() % 26);
    ASSERT_TRUE(meta.insert(fmt::format("noise{}", i), noise).has_value());
  }
  a.commit();
  const Bytes snap = snapshot(a);
  // The case depends on size, so it is asserted: 1500000 characters go in, and the blob must
  // exceed 1048576 bytes however they are encoded.
  ASSERT_GT(snap.size(), std::size_t{1} << 20);
  for (ImageCheck check : {ImageCheck::Whole, ImageCheck::OnRead}) {
    auto loaded = QuibDoc::from_snapshot(SharedBytes(snap), {.check = check});
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    EXPECT_EQ(deep(*loaded), deep(a));
  }

  Bytes flipped = snap;
  // One flipped bit in the middle of the body may leave it decodable, so the checksum has to catch
  // it.
  flipped[snap.size() / 2] ^= 0x01;
  Bytes garbage = snap;
  // Keeps the header, with its mode and stored checksum, and spoils everything after it. The op
  // log length then reads as 0xABABABAB, or 2880154539, far beyond the blob, yet the reported
  // error must still be the checksum's.
  std::fill(garbage.begin() + 22, garbage.end(), std::uint8_t{0xAB});
  for (const Bytes* damaged : {&flipped, &garbage}) {
    for (ImageCheck check : {ImageCheck::Whole, ImageCheck::OnRead}) {
      auto loaded = QuibDoc::from_snapshot(SharedBytes(*damaged), {.check = check});
      ASSERT_FALSE(loaded.has_value());
      EXPECT_EQ(loaded.error(), QuibError(QuibError::DecodeChecksumMismatchError{}));
    }
  }
}

// Three peers' update blobs, imported into fresh documents in every order,
// give byte-identical snapshots.
class Convergence : public ::testing::Test {
 protected:
  void SetUp() override {
    QuibDoc peers[] = {new_doc(101), new_doc(202), new_doc(303)};
    std::mt19937 rng(11);
    for (int round = 0; round < 9; ++round) {
      // Rounds 0 to 8 go to the peers in turn, three each.
      const int who = round % 3;
      QuibDoc& p = peers[who];
      // Taken before each round's edits, so a blob holds that round alone and depends on the
      // peer's earlier blobs.
      const VersionVector before = p.oplog_vv();
      add_task(p, fmt::format("t{}", round), fmt::format("round {}", round));
      // Everybody edits the same shared key concurrently.
      ASSERT_TRUE(p.get_map("meta").insert("last", std::int64_t{round}).has_value());
      p.commit();
      by_peer_[who].push_back(export_blob(p, ExportMode::updates(before)));
      if (round == 4) {
        // By round 4, peer 1 has made rounds 1 and 4. Peer 0 takes both in before its own round 6,
        // so that blob depends on another peer's changes and not just on its own.
        ASSERT_TRUE(peers[0].import(export_blob(peers[1], ExportMode::updates(peers[0].oplog_vv()))).has_value());
      }
    }
    // The same peer id is used in expect_converges, so a differing id cannot be what makes
    // snapshots differ.
    QuibDoc all = new_doc(999);
    // Peer 0's blobs come first although its third needs peer 1's, so even the reference document
    // has to hold a blob back for a while.
    for (auto& blobs : by_peer_)
      for (auto& b : blobs) ASSERT_TRUE(all.import(b).has_value());
    want_ = snapshot(all);
    want_deep_ = deep(all);
  }

  void expect_converges(const std::vector<const Bytes*>& order, const std::string& label) {
    QuibDoc d = new_doc(999);
    for (const Bytes* b : order) ASSERT_TRUE(d.import(*b).has_value()) << label;
    EXPECT_EQ(deep(d), want_deep_) << label;
    EXPECT_EQ(snapshot(d), want_) << label;
  }

  std::vector<Bytes> by_peer_[3];
  Bytes want_;
  std::string want_deep_;
};

TEST_F(Convergence, AllSixOrdersOfThePeers) {
  // Must start sorted: next_permutation steps in ascending order and returns false after the last,
  // so only a sorted start visits all six.
  int perm[] = {0, 1, 2};
  do {
    std::vector<const Bytes*> order;
    // Each peer's own blobs stay in sequence here; only the peers change places.
    for (int who : perm)
      for (const Bytes& b : by_peer_[who]) order.push_back(&b);
    expect_converges(order, fmt::format("{}{}{}", perm[0], perm[1], perm[2]));
  } while (std::next_permutation(perm, perm + 3));
}

TEST_F(Convergence, RandomOrdersWithGaps) {
  std::vector<const Bytes*> blobs;
  for (auto& list : by_peer_)
    for (auto& b : list) blobs.push_back(&b);
  std::mt19937 rng(5);
  for (int run = 0; run < 200; ++run) {
    // Shuffles pointers in a fresh copy, leaving the blobs themselves untouched.
    std::vector<const Bytes*> order = blobs;
    std::shuffle(order.begin(), order.end(), rng);
    // Every third blob is imported late, once the others are in: its
    // dependents wait meanwhile.
    std::vector<const Bytes*> late, now;
    // With nine blobs, positions 0, 3 and 6 are held back, so six go in first and three follow.
    for (std::size_t i = 0; i < order.size(); ++i) (i % 3 == 0 ? late : now).push_back(order[i]);
    now.insert(now.end(), late.begin(), late.end());
    expect_converges(now, fmt::format("run {}", run));
    // A failure inside expect_converges does not end this loop, so it stops here and does not
    // repeat the report for the remaining runs.
    if (HasFailure()) break;
  }
}

}  // namespace
}  // namespace quib
