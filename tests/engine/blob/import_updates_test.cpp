// Fast updates and the filing of decoded changes, at the op-log level: each
// peer is a bare op log (no document) whose changes are made by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/blob/blob_header.h"
#include "engine/blob/fast_snapshot.h"
#include "engine/blob/fast_updates.h"
#include "engine/blob/import_changes.h"
#include "engine/oplog/version_ops.h"
#include "engine/doc/doc_inner.h"

namespace quib {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Members are built in declaration order, so core must stay last: make_doc_core takes arena,
// config and peer_cell, which have to exist by then.
struct Peer {
  explicit Peer(PeerID id)
      : id(id), peer_cell(std::make_shared<std::atomic<PeerID>>(id)), core(make_doc_core(arena, config, peer_cell)) {}

  OpLog& oplog() { return *core.oplog; }

  // One change of `n` map sets on the root map "tasks", on the latest
  // version.
  Change next_change(int n = 1, std::string key = "k") {
    // The change is only built, not inserted, so a second call without an insert in between starts
    // at the same id.
    Change c;
    c.id = oplog().next_id(id);
    c.deps = oplog().frontiers();
    c.lamport = oplog().dag().next_lamport_for_deps(c.deps);
    const ContainerIdx tasks = arena.register_container(ContainerID::new_root("tasks", ContainerType::Map));
    // Op counters run on from the change's first id without a gap. On an empty log n = 2 gives ops
    // 0 and 1 with keys k0 and k1; the next edit sets k0 again, now with value 2.
    for (int i = 0; i < n; ++i)
      c.ops.push_back(Op(MapSet{InternalString(key + std::to_string(i)), QuibValue::from_i64(c.id.counter + i)},
                         c.id.counter + i, tasks));
    return c;
  }
  // ASSERT_TRUE returns from the function it stands in, which must be void. A failure here ends
  // this helper, while the calling test goes on.
  void edit(int n = 1, std::string key = "k") {
    ASSERT_TRUE(oplog().insert_new_change(next_change(n, std::move(key)), false).has_value());
  }

  // An empty `from` exports the whole history; a version vector taken before an edit leaves just
  // what that edit added.
  Bytes updates_since(const VersionVector& from) {
    auto blob = encode_updates(oplog(), from);
    EXPECT_TRUE(blob.has_value());
    return *blob;
  }
  QuibResult<ImportStatus> import(const Bytes& blob) {
    auto h = parse_header(blob, true);
    if (!h) return std::unexpected(h.error());
    return import_blob_changes(oplog(), *h);
  }
  // Comparing images byte for byte is stricter than comparing version vectors, which only say how
  // far each peer's ops reach.
  Bytes image() {
    auto img = encode_oplog_image(oplog());
    EXPECT_TRUE(img.has_value());
    return img->to_vector();
  }

  PeerID id;
  SharedArena arena;
  Configure config;
  std::shared_ptr<std::atomic<PeerID>> peer_cell;
  DocCore core;
};

// Expected spans are half-open: {1, 0, 3} stands for ops 0, 1 and 2 of peer 1.
VersionRange range(std::initializer_list<std::tuple<PeerID, Counter, Counter>> items) {
  VersionRange r;
  for (auto [p, s, e] : items) r.emplace(p, CounterSpan{s, e});
  return r;
}

TEST(FastUpdates, RoundTripReimportAndEmptyExport) {
  Peer a(1), b(2);
  a.edit(2);
  a.edit(1);
  const Bytes all = a.updates_since({});
  // Byte 21 is the last one of the header; the body starts at 22, the offset the other tests use
  // to cut it off.
  EXPECT_EQ(all[21], 4);

  auto first = b.import(all);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(first->success, range({{1, 0, 3}}));
  EXPECT_FALSE(first->pending.has_value());
  EXPECT_EQ(b.oplog().vv(), a.oplog().vv());
  EXPECT_EQ(b.oplog().frontiers(), a.oplog().frontiers());
  EXPECT_EQ(b.image(), a.image());

  // `success` lists what this import added, not what the blob holds, so known ops give an empty
  // range and no error.
  auto again = b.import(all);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->success.empty());
  EXPECT_FALSE(again->pending.has_value());

  const Bytes none = a.updates_since(a.oplog().vv());
  // With nothing to send the blob is the bare header. A body without frames is valid, unlike a
  // frame of length zero, which DamagedBodiesFailAndChangeNothing expects to fail.
  EXPECT_EQ(none.size(), 22u);
  auto noop = b.import(none);
  ASSERT_TRUE(noop.has_value());
  EXPECT_TRUE(noop->success.empty());
  EXPECT_FALSE(noop->pending.has_value());
}

TEST(FastUpdates, MissingDependenciesWaitAndArriveTogether) {
  Peer a(1), b(2);
  a.edit();
  const VersionVector after_first = a.oplog().vv();
  const Bytes first = a.updates_since({});
  a.edit(2);
  const Bytes second = a.updates_since(after_first);

  auto held = b.import(second);
  ASSERT_TRUE(held.has_value());
  EXPECT_TRUE(held->success.empty());
  // Ops 1 and 2 need op 0, which b lacks. Waiting ops are reported as pending but stay out of the
  // version vector, so b does not claim to have them.
  EXPECT_EQ(held->pending, range({{1, 1, 3}}));
  EXPECT_TRUE(b.oplog().vv().empty());

  auto released = b.import(first);
  ASSERT_TRUE(released.has_value());
  // The blob brings op 0 alone, yet the range reaches 3: changes released by an import count as
  // its success too.
  EXPECT_EQ(released->success, range({{1, 0, 3}}));
  EXPECT_FALSE(released->pending.has_value());
  EXPECT_EQ(b.image(), a.image());
}

TEST(FastUpdates, WaitingChangeReleasedByPendingOnesInTheSameImport) {
  // b holds c1 pending (it waits for a1). The next blob brings a1 and c2
  // (on c1): a1 goes in, c2 waits for c1, a1 releases c1, and c2 must then
  // be inserted too instead of waiting for a change that is already there.
  Peer a(1), c(3), b(2);
  a.edit();
  const Bytes a0 = a.updates_since({});
  a.edit();
  ASSERT_TRUE(c.import(a.updates_since({})).has_value());
  const VersionVector before_c1 = c.oplog().vv();
  c.edit();
  // Exported before c's next edit, so that the blob holds c1 and not c2 as well.
  const Bytes c1 = c.updates_since(before_c1);
  c.edit();
  // Counters start at 0: a1 is op 1 of peer 1, c1 is op 0 of peer 3 and c2 is op 1 of peer 3. The
  // blob leaves out c1, which b can only take from its pending changes.
  const IdSpan spans[] = {IdSpan(1, 1, 2), IdSpan(3, 1, 2)};
  auto a1_c2 = encode_updates_in_range(c.oplog(), spans);
  ASSERT_TRUE(a1_c2.has_value());

  ASSERT_TRUE(b.import(a0).has_value());
  auto held = b.import(c1);
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(held->pending, range({{3, 0, 1}}));

  auto r = b.import(*a1_c2);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_FALSE(r->pending.has_value());
  EXPECT_EQ(r->success, range({{1, 1, 2}, {3, 0, 2}}));
  EXPECT_TRUE(b.oplog().pending_changes().empty());
  EXPECT_EQ(b.image(), c.image());
}

TEST(SortChangesForImport, FilesEachChangeInOnePlace) {
  Peer a(1);
  a.edit(3);
  Peer reader(9);
  auto decoded = decode_updates(reader.oplog(), ByteView(a.updates_since({})).subspan(22));
  ASSERT_TRUE(decoded.has_value());
  ASSERT_EQ(decoded->size(), 1u);
  const Change first = decoded->front();
  // `second` covers ops 3 and 4 and depends on op 2. It is never inserted into a, whose log
  // therefore still ends at 3 in the blocks below.
  Change second = a.next_change(2);
  second.lamport = 999;  // a peer's claim; the document decides

  {  // partly known: trimmed, and the trimmed range is recorded
    Peer b(2);
    // b already has op 0, so of ops 0 to 2 only 1 and 2 are left to apply.
    ASSERT_TRUE(b.oplog().insert_new_change(first.slice(0, 1), false).has_value());
    auto s = sort_changes_for_import({first}, b.oplog());
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->applied_spans, range({{1, 1, 3}}));
    EXPECT_EQ(s->tail_ids, std::vector<ID>{ID(1, 2)});
    EXPECT_EQ(b.oplog().vv().end_of(1), 3);
  }
  {  // a dependency later in the list waits; the one before it is inserted
    Peer b(2);
    // The list is walked once, in the order given: inserting `first` does not bring `second` back.
    // tail_ids names the last op of both changes, in list order, while applied_spans covers just
    // the inserted one.
    auto s = sort_changes_for_import({second, first}, b.oplog());
    ASSERT_TRUE(s.has_value());
    ASSERT_EQ(s->waiting.size(), 1u);
    EXPECT_EQ(s->waiting[0].id, ID(1, 3));
    EXPECT_EQ(s->tail_ids, (std::vector<ID>{ID(1, 4), ID(1, 2)}));
    EXPECT_EQ(s->applied_spans, range({{1, 0, 3}}));
  }
  {  // in order: both go in, the Lamport time is the one the deps give
    Peer b(2);
    auto s = sort_changes_for_import({first, second}, b.oplog());
    ASSERT_TRUE(s.has_value());
    EXPECT_TRUE(s->waiting.empty());
    EXPECT_EQ(s->applied_spans, range({{1, 0, 5}}));
    // `first` takes Lamport times 0 to 2, so op 3 gets 3 and the claimed 999 is gone.
    EXPECT_EQ(b.oplog().get_lamport_at(ID(1, 3)), Lamport{3});
  }
  {  // known: dropped entirely
    auto s = sort_changes_for_import({first}, a.oplog());
    ASSERT_TRUE(s.has_value());
    EXPECT_TRUE(s->tail_ids.empty() && s->waiting.empty() && s->applied_spans.empty() &&
                s->behind_shallow_root.empty());
  }
  {  // deps that skip the peer's own earlier ops: waits instead of a gap
    Peer b(2);
    Change skipping = second;
    // Empty deps are met by any log, but the change starts at op 3 and b has no ops of peer 1.
    // Checking deps alone would let it in and leave ops 0 to 2 missing.
    skipping.deps = Frontiers();
    auto s = sort_changes_for_import({skipping}, b.oplog());
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->waiting.size(), 1u);
    EXPECT_TRUE(b.oplog().vv().empty());
  }
}

TEST(SortChangesForImport, MalformedChangesAreRejected) {
  Peer a(1);
  const ContainerIdx list = a.arena.register_container(ContainerID::new_root("l", ContainerType::List));
  // One delete op covers as many atoms as its length, with a negative length for a backward
  // delete, so a single op can overrun the counter range.
  auto with_delete = [&](Counter counter, std::int64_t len) {
    Change c;
    c.id = ID(1, counter);
    c.ops.push_back(Op(ListOpContent(ListOpContent::Delete{DeleteSpanWithId{ID(2, 0), DeleteSpan{0, len}}}), counter,
                       list));
    return c;
  };
  struct Case {
    const char* name;
    Change change;
    bool ok;
  };
  // A change's end must fit the counter too: 2147483647 atoms from counter 0 just fit, while the
  // same length from counter 5 would end at 2147483652.
  const Case cases[] = {
      {"one atom", with_delete(0, 1), true},
      {"2^31 - 1 atoms", with_delete(0, 2147483647), true},
      {"2^31 atoms", with_delete(0, 2147483648LL), false},
      {"backward 2^31 atoms", with_delete(0, -2147483648LL), false},
      {"end past the counter range", with_delete(5, 2147483647), false},
      {"negative counter", with_delete(-1, 1), false},
      {"negative dependency", [&] {
         Change c = with_delete(0, 1);
         c.deps = Frontiers(ID(5, -1));
         return c;
       }(), false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_well_formed_change(c.change), c.ok) << c.name;

  // Filed anyway, a change on a negative dependency would look ready to the
  // pending changes once its own gap closed, and name an op nobody holds.
  Change on_negative = with_delete(1, 1);
  on_negative.deps = Frontiers::from_ids({ID(1, 0), ID(5, -1)});
  auto s = sort_changes_for_import({with_delete(0, 2147483648LL), on_negative}, a.oplog());
  // Malformed changes are left out of the result and do not fail the call, so neither of the two
  // may show up as waiting.
  ASSERT_TRUE(s.has_value());
  EXPECT_TRUE(s->waiting.empty());
  // Op 0 closes the gap in front of on_negative. The end must then be 1, not 2, which shows that
  // the change was not kept.
  ASSERT_TRUE(sort_changes_for_import({with_delete(0, 1)}, a.oplog()).has_value());
  EXPECT_EQ(a.oplog().vv().end_of(1), 1);
  EXPECT_TRUE(a.oplog().pending_changes().empty());
}

TEST(FastUpdates, DamagedBodiesFailAndChangeNothing) {
  Peer a(1);
  a.edit(2);
  const Bytes good = a.updates_since({});
  const Bytes frames(good.begin() + 22, good.end());
  // Each body gets a header written for it, so the damage lies in the body alone.
  auto with_body = [](const Bytes& body) {
    return *encode_with_header(EncodeMode::FastUpdates, [&](Bytes& out) -> QuibResult<void> {
      out.insert(out.end(), body.begin(), body.end());
      return {};
    });
  };
  Bytes garbled = frames;
  // The flipped bytes lie in the middle, so the frame's length stays right and the block itself
  // has to be found bad.
  garbled[garbled.size() / 2] ^= 0x5A;
  garbled[garbled.size() / 2 + 1] ^= 0xA5;
  // A length carries 7 bits per byte, so nine bytes hold 63 bits and the tenth may add only one:
  // 0x01 fits, 0x02 does not. The huge length is 2^64 - 1, where adding it to a position would
  // wrap around.
  const std::vector<std::pair<const char*, Bytes>> bodies = {
      {"length cut off", {0x80}},
      {"length of 11 bytes", {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}},
      {"tenth length byte too large", {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x02}},
      {"frame past the end", {0x7F, 0x01, 0x02}},
      {"huge frame length", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
      {"truncated block", Bytes(frames.begin(), frames.end() - 3)},
      {"garbled block", garbled},
      {"empty block", {0x00}},
  };
  for (const auto& [name, body] : bodies) {
    // A fresh peer for each body, so an empty version vector proves that this very body inserted
    // nothing.
    Peer b(2);
    auto r = b.import(with_body(body));
    EXPECT_FALSE(r.has_value()) << name;
    EXPECT_TRUE(b.oplog().vv().empty()) << name;
  }
}

TEST(FastUpdates, OtherModesAreRefusedByTheImporter) {
  Peer a(1);
  const Bytes payload = {0x01};
  for (auto [mode, want_unsupported] : {std::pair{EncodeMode::OutdatedUpdates, true},
                                        std::pair{EncodeMode::OutdatedSnapshot, true},
                                        std::pair{EncodeMode::Unset, false}}) {
    // The header is made by hand, without parse_header, so the importer's own check of the mode is
    // what answers.
    ParsedHeader h{payload, payload, payload, mode};
    auto r = import_blob_changes(a.oplog(), h);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().is<QuibError::ImportUnsupportedEncodingMode>(), want_unsupported);
  }
}

// Three peers edit concurrently and exchange updates now and then; every
// blob any of them wrote, imported in any order into a fresh op log, gives
// the same history.
TEST(FastUpdates, BlobsConvergeInAnyOrder) {
  Peer p1(11), p2(22), p3(33);
  std::vector<Bytes> blobs;
  Peer* peers[] = {&p1, &p2, &p3};
  // The fixed seed repeats the same edits and exchanges in each test run.
  std::mt19937 rng(7);
  for (int round = 0; round < 12; ++round) {
    Peer& p = *peers[rng() % 3];
    // Taken before the edit, so each blob holds one round's ops and none that p imported from
    // others.
    const VersionVector before = p.oplog().vv();
    p.edit(1 + rng() % 3, fmt::format("r{}", round));
    blobs.push_back(p.updates_since(before));
    // Rounds 3, 7 and 11 pass on what q lacks. Later edits of q then depend on other peers' ops,
    // which gives the shuffled imports dependencies across peers.
    if (round % 4 == 3) {
      Peer& q = *peers[rng() % 3];
      if (&q != &p) {
        ASSERT_TRUE(q.import(p.updates_since(q.oplog().vv())).has_value());
      }
    }
  }
  // In the order of writing, a blob's dependencies come before it, so nothing may be left waiting
  // here.
  Peer reference(99);
  for (const Bytes& b : blobs) ASSERT_TRUE(reference.import(b).has_value());
  ASSERT_TRUE(reference.oplog().pending_changes().empty());
  const Bytes want = reference.image();

  for (int run = 0; run < 200; ++run) {
    std::vector<std::size_t> order(blobs.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), rng);
    Peer fresh(99);
    // Hold some blobs back, import the rest, then the held ones: the gaps
    // make changes wait.
    std::vector<std::size_t> held;
    for (std::size_t i : order) {
      if (rng() % 4 == 0) {
        held.push_back(i);
        continue;
      }
      ASSERT_TRUE(fresh.import(blobs[i]).has_value());
    }
    for (std::size_t i : held) ASSERT_TRUE(fresh.import(blobs[i]).has_value());
    // Once the held blobs are in, every dependency is there, so a change still waiting was missed
    // by the release step.
    ASSERT_TRUE(fresh.oplog().pending_changes().empty()) << "run " << run;
    ASSERT_EQ(fresh.oplog().vv(), reference.oplog().vv()) << "run " << run;
    ASSERT_EQ(fresh.image(), want) << "run " << run;
  }
}

}  // namespace
}  // namespace quib
