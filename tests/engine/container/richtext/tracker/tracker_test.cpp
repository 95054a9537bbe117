/*
 * Replays insert, delete and move histories into a Tracker and compares the element ids it shows
 * with hand-written sequences or with the answer of a brute-force model. An op may be replayed
 * once the ops of its version are in, because apply_op first checks the tracker out to that
 * version if it shows another. Diffs are tested by a round trip: the shown ids are read,
 * checkout(v, true) sets a target without moving the shown version, the walk is drained, and its
 * items applied to those ids must give the target's sequence. The later tests cover the shortcuts
 * around that walk, single edge cases, refused ops and stack depth.
 */
#include "engine/container/richtext/tracker/tracker.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "engine/btree/btree_check.h"
#include "tests/engine/container/richtext/tracker/model.h"

namespace quib {
namespace {

using tracker_test::apply_op;
using tracker_test::content_of;
using tracker_test::History;
using tracker_test::ModelOp;
using tracker_test::random_causal_order;
using tracker_test::random_history;
using tracker_test::tracker_seq;

// Copies the spans in document order, with the placeholder and with spans that are deleted or
// future in the shown version, so a test can index them. The copies keep their statuses when the
// tracker is checked out elsewhere, which lets a test compare before and after.
std::vector<FugueSpan> spans_of(const Tracker& t) {
  std::vector<FugueSpan> out;
  t.rope().for_each_span([&](const FugueSpan& s) { out.push_back(s); });
  return out;
}

// Drains the walk from the shown version to the diff target. The tests set the target with
// checkout(v, true) first; a plain checkout moves the shown version instead.
std::vector<RopeDiffItem> diff_items(const Tracker& t) {
  std::vector<RopeDiffItem> out;
  CrdtRopeDiffIter it = t.diff();
  while (auto item = it.next()) out.push_back(*item);
  return out;
}

// The fields after the length stay empty, so comparing whole items also checks that a retain
// carries no id, Lamport time or content.
RopeDiffItem retain(std::uint32_t n) { return RopeDiffItem{RopeDiffItem::Kind::kRetain, n, {}, {}, {}}; }
// The length comes from the chunk, so it cannot disagree with the content: text(3, 5) gives an
// item of length 2. The Lamport time is optional because an element that came out of the
// placeholder has none.
RopeDiffItem insert(ID id, std::optional<Lamport> lamport, RichtextChunk chunk) {
  return RopeDiffItem{RopeDiffItem::Kind::kInsert, chunk.rle_len(), id, lamport, chunk};
}

// `before` changed by the diff items.
std::vector<ID> apply_diff(const std::vector<ID>& before, const std::vector<RopeDiffItem>& items) {
  std::vector<ID> out;
  // The next element of `before` that no item has used yet. A walk says nothing about an unchanged
  // tail, so whatever is left after the last item is copied as it stands: [a, b, c] under retain
  // 1, delete 1 becomes [a, c].
  std::size_t i = 0;
  for (const RopeDiffItem& item : items) {
    switch (item.kind) {
      case RopeDiffItem::Kind::kRetain:
        // A retain longer than what is left is reported here, while the loop's own bound keeps it
        // from reading past the end of `before`.
        EXPECT_LE(i + item.len, before.size());
        for (std::uint32_t k = 0; k < item.len && i < before.size(); ++k) out.push_back(before[i++]);
        break;
      case RopeDiffItem::Kind::kDelete:
        i += item.len;
        break;
      case RopeDiffItem::Kind::kInsert:
        // An insert item names its first id alone; the others follow by counting up, so ID(1, 3)
        // with length 2 adds 1@3 and 1@4.
        for (std::uint32_t k = 0; k < item.len; ++k) out.push_back(item.id.inc(static_cast<std::int32_t>(k)));
        break;
    }
  }
  while (i < before.size()) out.push_back(before[i++]);
  return out;
}

// One insert of `len` elements by `peer` at `pos`, made on `version`.
ModelOp ins(PeerID peer, Counter counter, VersionVector version, std::uint32_t pos, std::uint32_t len = 1) {
  ModelOp op;
  // The Lamport time is the sum of the version's counters, for example 3 for {9: 2, 2: 1}. It has
  // to be computed before the next statement moves the version away.
  op.id = IdFull(peer, tracker_test::lamport_of(version), counter);
  op.version = std::move(version);
  op.pos = pos;
  op.len = len;
  return op;
}

TEST(Tracker, ConcurrentInsertsAtOnePlaceEndInAscendingPeerOrder) {
  // Peer 9 writes two elements; peers 3, 1 and 2 insert one each between
  // them, and at the front, concurrently.
  ModelOp base = ins(9, 0, {}, 0, 2);
  VersionVector after_base{{9, 2}};
  std::vector<ModelOp> middle = {ins(3, 0, after_base, 1), ins(1, 0, after_base, 1), ins(2, 0, after_base, 1)};
  std::vector<ModelOp> front = {ins(3, 1, after_base, 0), ins(1, 1, after_base, 0), ins(2, 1, after_base, 0)};
  // The front ops are their peers' second ops, so their versions must include the first. Position
  // 0 still means the front, since the peer's own middle element lies behind 9@0.
  for (auto& op : front) op.version.set_max(op.id.peer, 1);
  // Starts sorted, because next_permutation stops once it wraps round to the sorted order; from
  // here the loop covers all six orders.
  std::vector<int> order = {0, 1, 2};
  VersionVector all{{9, 2}, {1, 2}, {2, 2}, {3, 2}};
  do {
    Tracker t;
    apply_op(t, base);
    for (int i : order) apply_op(t, middle[i]);
    for (int i : order) apply_op(t, front[i]);
    // After the last front op the tracker shows peer 9 and one other peer only. This checkout
    // brings the concurrent elements of the other two back into view.
    t.checkout(all);
    EXPECT_EQ(tracker_seq(t),
              (std::vector<ID>{ID(1, 1), ID(2, 1), ID(3, 1), ID(9, 0), ID(1, 0), ID(2, 0), ID(3, 0), ID(9, 1)}))
        << order[0] << order[1] << order[2];
  } while (std::next_permutation(order.begin(), order.end()));
}

TEST(Tracker, RunsTypedForwardsByTwoPeersNeverInterleave) {
  // Peers 2 and 1 each type four elements, one op at a time, at the same
  // place; the ops are applied in random interleavings.
  ModelOp base = ins(9, 0, {}, 0, 2);
  std::vector<ModelOp> ops[2];
  for (PeerID peer : {1, 2}) {
    for (Counter c = 0; c < 4; ++c) {
      // An op sees the base and its own peer's earlier elements, not the other peer's. With c = 2
      // the position is 3: past 9@0 and the peer's own counters 0 and 1.
      ops[peer - 1].push_back(ins(peer, c, VersionVector{{9, 2}, {peer, c}}, 1 + static_cast<std::uint32_t>(c)));
    }
  }
  std::vector<ID> expected = {ID(9, 0), ID(1, 0), ID(1, 1), ID(1, 2), ID(1, 3),
                              ID(2, 0), ID(2, 1), ID(2, 2), ID(2, 3), ID(9, 1)};
  std::mt19937 rng(7);
  for (int round = 0; round < 20; ++round) {
    Tracker t;
    apply_op(t, base);
    std::size_t next[2] = {0, 0};
    while (next[0] < 4 || next[1] < 4) {
      // Once one peer has no ops left the other must go; otherwise a random bit picks. Either way
      // a peer's own ops stay in counter order, which their versions require.
      int p = next[0] == 4 ? 1 : next[1] == 4 ? 0 : static_cast<int>(rng() % 2);
      apply_op(t, ops[p][next[p]++]);
    }
    t.checkout(VersionVector{{9, 2}, {1, 4}, {2, 4}});
    EXPECT_EQ(tracker_seq(t), expected);
  }
}

// The ids of `seq` as runs "peer:first-last" (or "peer:counter"), one
// space apart.
std::string runs_of(const std::vector<ID>& seq) {
  std::string out;
  for (std::size_t i = 0; i < seq.size();) {
    // A run goes on while the peer stays the same and the counter rises by exactly one, so 9@0,
    // 1@0, 1@1 prints as "9:0 1:0-1", and 2@5 followed by 2@4 prints as two runs.
    std::size_t j = i + 1;
    while (j < seq.size() && seq[j].peer == seq[i].peer && seq[j].counter == seq[j - 1].counter + 1) ++j;
    if (!out.empty()) out += ' ';
    out += std::to_string(seq[i].peer) + ':' + std::to_string(seq[i].counter);
    if (j - i > 1) out += '-' + std::to_string(seq[j - 1].counter);
    i = j;
  }
  return out;
}

TEST(Tracker, InsertsOrderThemselvesPastLongConcurrentStretches) {
  // Peers 2, 3 and 5 each write a stretch between the same two elements,
  // concurrently, at random places of their own text, so each stretch is
  // many spans with origins inside it; then peers 1, 4 and 6 insert there
  // without having seen them, or having seen one. Each late insert orders
  // itself past dozens of spans. The order is the model's and the same in
  // every causal order; it is pinned here as well, since replicas that
  // already hold this text must keep agreeing with new ones.
  std::mt19937 rng(11);
  // Filled by hand rather than by random_history: `all` first collects just the late inserts, and
  // the model takes its ops once the list is complete.
  History h;
  h.ops.push_back(ins(9, 0, {}, 0, 2));
  const VersionVector base{{9, 2}};
  VersionVector seen_3;  // peer 3's first 20 ops
  for (PeerID peer : {2, 3, 5}) {
    VersionVector v = base;
    std::uint32_t len = 0;
    for (int k = 0; k < 30; ++k) {
      // The recorded string depends on these draws, so their number and order must not change.
      // They use the raw engine with %, whose results the standard fixes; the standard
      // distributions may differ between libraries.
      std::uint32_t n = 1 + static_cast<std::uint32_t>(rng() % 2);
      // The peer sees its own `len` elements between 9@0 and 9@1, so the position runs from 1,
      // right behind 9@0, to len + 1, right before 9@1.
      h.ops.push_back(ins(peer, v.end_of(peer), v, 1 + static_cast<std::uint32_t>(rng() % (len + 1)), n));
      v.set_max(peer, v.end_of(peer) + static_cast<Counter>(n));
      len += n;
      // Taken after the version has moved on, so it includes the twentieth op. Those ops hold at
      // least twenty elements, which makes position 20 below a valid one.
      if (peer == 3 && k == 19) seen_3 = v;
    }
  }
  for (auto [peer, v, pos] : {std::tuple{PeerID{1}, base, 1u}, std::tuple{PeerID{4}, base, 1u},
                              std::tuple{PeerID{6}, base, 1u}, std::tuple{PeerID{4}, seen_3, 1u},
                              std::tuple{PeerID{1}, seen_3, 20u}}) {
    // Puts a peer's second late insert after its first. `all` holds only late inserts at this
    // point, so peer 4 starts at counter 0 the first time and at counter 2 the second, with its
    // own first two elements in view.
    v.set_max(peer, h.all.end_of(peer));
    h.ops.push_back(ins(peer, v.end_of(peer), v, pos, 2));
    h.all.set_max(peer, v.end_of(peer) + 2);
  }
  // The list is already causal, as each version holds only ops pushed earlier. The model relies on
  // that when it looks up the elements an insert was made between.
  for (const ModelOp& op : h.ops) {
    h.model.apply(op);
    h.all.set_max(op.id.peer, op.id.counter + static_cast<Counter>(op.len));
  }
  const std::string recorded =
      "9:0 1:0-1 2:45 2:24 2:29-30 2:25 2:9 2:23 2:16 2:14-15 2:5-6 2:36 2:0 2:18 2:28 2:19 2:17 2:26-27 2:1-2 2:32 "
      "2:39-40 2:34-35 2:33 2:3-4 2:12 2:37-38 2:31 2:7 2:21-22 2:43-44 2:8 2:10-11 2:13 2:20 2:41-42 4:2-3 3:0 3:7 "
      "3:23 3:36 3:38-39 3:8 3:1 3:26 3:22 3:35 3:11 3:37 3:12 3:43-44 3:6 3:2 3:10 3:40-42 3:20 3:29-30 3:21 "
      "3:15-16 3:27 1:2-3 3:24-25 3:4-5 3:28 3:3 3:13-14 3:17 3:31-32 3:18 3:9 3:33-34 3:19 4:0-1 5:8 5:11-12 "
      "5:15-16 5:4 5:24-25 5:5 5:36 5:3 5:14 5:9 5:2 5:6 5:37 5:29-30 5:7 5:34-35 5:42 5:27-28 5:17 5:22 5:18 5:13 "
      "5:26 5:38-39 5:23 5:32-33 5:40 5:21 5:0 5:19-20 5:31 5:10 5:41 5:1 6:0-1 9:1";
  // The model is held to the recorded text as well as the tracker, so a failure shows which of the
  // two has moved.
  EXPECT_EQ(runs_of(h.model.seq(h.all)), recorded);
  for (int order = 0; order < 6; ++order) {
    Tracker t;
    for (const ModelOp* op : random_causal_order(h, rng)) apply_op(t, *op);
    t.checkout(h.all);
    ASSERT_EQ(runs_of(tracker_seq(t)), recorded) << "order " << order;
  }
}

TEST(Tracker, TypingSessionsFollowTheModel) {
  // One peer edits its own text with no checkout between ops, as a replay
  // of one peer's history does: mostly typing on from the last insert, with
  // backspaces, deletes ahead of and behind the caret, and jumps; a second
  // peer's concurrent typing comes in halfway.
  for (std::uint32_t seed = 0; seed < 20; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    History h;
    VersionVector v;
    std::uint32_t caret = 0;
    // Makes one op of `peer` on version v, gives it to the model and advances v, so successive
    // calls form one unbroken session. The caret lives outside the lambda and carries over when
    // the peer changes.
    auto step = [&](PeerID peer) {
      std::vector<ID> seq = h.model.seq(v);
      const std::uint32_t len = static_cast<std::uint32_t>(seq.size());
      // The text can be shorter than at the last step, as after v is reset to the empty version,
      // so the caret is pulled back to its end.
      caret = std::min(caret, len);
      const std::uint32_t choice = static_cast<std::uint32_t>(rng() % 10);
      ModelOp op;
      op.version = v;
      op.id = IdFull(peer, tracker_test::lamport_of(v), v.end_of(peer));
      // Out of ten choices, 0 to 4 insert at the caret, 5 inserts at a random place, 6 is a
      // backspace and 7 to 9 delete at a random place. In an empty text the deleting choices fall
      // through to an insert.
      if (len > 0 && choice >= 6) {
        op.kind = ModelOp::Kind::kDelete;
        if (choice == 6 && caret > 0) {
          op.pos = caret - 1;  // backspace
        } else {
          op.pos = static_cast<std::uint32_t>(rng() % len);
        }
        // Cut to what is left behind the position: with five elements and position 4, a drawn
        // length of 3 becomes 1.
        op.len = std::min<std::uint32_t>(1 + static_cast<std::uint32_t>(rng() % 3), len - op.pos);
        op.reversed = choice == 6;
        op.targets.assign(seq.begin() + op.pos, seq.begin() + op.pos + op.len);
        caret = op.pos;
      } else {
        op.pos = choice == 5 ? static_cast<std::uint32_t>(rng() % (len + 1)) : caret;
        op.len = 1 + static_cast<std::uint32_t>(rng() % 3);
        caret = op.pos + op.len;
      }
      h.model.apply(op);
      v.set_max(peer, op.id.counter + static_cast<Counter>(op.len));
      h.all.set_max(peer, op.id.counter + static_cast<Counter>(op.len));
      h.ops.push_back(op);
    };
    for (int k = 0; k < 60; ++k) step(1);
    // Peer 2 starts from nothing, which makes its ops concurrent with peer 1's first sixty.
    // Setting v to `all` afterwards lets peer 1 continue on top of both texts.
    v = VersionVector();
    for (int k = 0; k < 30; ++k) step(2);
    v = h.all;
    for (int k = 0; k < 60; ++k) step(1);
    Tracker t;
    for (const ModelOp& op : h.ops) {
      apply_op(t, op);
      // The op's own version plus the op itself is what the tracker should show now. Comparing
      // after each op pins a mistake to the op that made it, where a final comparison could only
      // say that one happened.
      VersionVector after = op.version;
      after.set_max(op.id.peer, op.id.counter + static_cast<Counter>(op.len));
      ASSERT_EQ(tracker_seq(t), h.model.seq(after)) << "after " << op.id.peer << "@" << op.id.counter;
    }
  }
}

TEST(Tracker, RandomHistoriesConvergeInAnyCausalOrderAndFollowTheModel) {
  for (std::uint32_t seed = 0; seed < 40; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    // The number of steps varies from 12 to 52, and odd seeds include moves: seed 7 gives 12 + 2 *
    // 10 = 32 steps with moves.
    History h = random_history(rng, 3, 12 + static_cast<int>(seed % 5) * 10, /*with_moves=*/seed % 2 == 1);
    std::vector<ID> expected = h.model.seq(h.all);
    for (int order = 0; order < 4; ++order) {
      Tracker t;
      for (const ModelOp* op : random_causal_order(h, rng)) apply_op(t, *op);
      t.checkout(h.all);
      ASSERT_EQ(tracker_seq(t), expected);
      // With all ops applied, jumping between recorded versions makes the tracker both retreat and
      // advance. Since the versions come from different peers, one checkout may do both.
      for (std::size_t i = 0; i < h.versions.size(); i += 3) {
        t.checkout(h.versions[i]);
        ASSERT_EQ(tracker_seq(t), h.model.seq(h.versions[i])) << "version " << i;
      }
    }
  }
}

TEST(Tracker, TheRopeCountsThePresentElementsOfEveryShownVersion) {
  // Inserts find their right origin past concurrent spans through this
  // count, so it must follow every insert, delete, move and checkout.
  for (std::uint32_t seed = 0; seed < 12; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    History h = random_history(rng, 3, 40, /*with_moves=*/seed % 2 == 1);
    Tracker t;
    // Counts by hand what the tree keeps as a cached sum. Only future spans are left out: a
    // deleted span still counts, and so does the placeholder.
    auto recount = [&] {
      std::int64_t n = 0;
      t.rope().for_each_span([&](const FugueSpan& s) {
        if (!s.status.future) n += s.rle_len();
      });
      return n;
    };
    for (const ModelOp* op : random_causal_order(h, rng)) {
      apply_op(t, *op);
      ASSERT_EQ(t.rope().tree().total_cache().present_len, recount());
    }
    // Checkouts change which spans are future without inserting anything, so the cached sum has to
    // follow the status changes alone.
    for (std::size_t i = 0; i < h.versions.size(); i += 2) {
      t.checkout(h.versions[i]);
      ASSERT_EQ(t.rope().tree().total_cache().present_len, recount()) << "version " << i;
    }
  }
}

TEST(Tracker, DiffWalkTurnsOneVersionIntoAnother) {
  for (std::uint32_t seed = 100; seed < 130; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    History h = random_history(rng, 3, 40, /*with_moves=*/seed % 2 == 1);
    // Guarantees that the empty version can be picked, so walks from nothing and to nothing are
    // covered too.
    h.versions.push_back(VersionVector());
    Tracker t;
    for (const ModelOp& op : h.ops) apply_op(t, op);
    // Returns references into h.versions, so the vector must not grow once picking has begun. The
    // two picks of a round may be the same version, and then the walk must change nothing.
    auto pick = [&]() -> const VersionVector& { return h.versions[rng() % h.versions.size()]; };
    for (int round = 0; round < 25; ++round) {
      const VersionVector& u = pick();
      const VersionVector& v = pick();
      t.checkout(u);
      // Read before the target is set, and compared again after it. The placeholder is left out,
      // which is fine here because random_history inserts no further back than the last visible
      // element, in front of the placeholder.
      std::vector<ID> before = tracker_seq(t);
      ASSERT_EQ(before, h.model.seq(u));
      t.checkout(v, true);
      ASSERT_EQ(tracker_seq(t), before) << "a diff target changed the shown version";
      ASSERT_EQ(t.current_version(), u);
      std::vector<RopeDiffItem> items = diff_items(t);
      ASSERT_EQ(apply_diff(before, items), h.model.seq(v));
      // Besides the result, the form of the walk is fixed: no empty items, no two retains in a row
      // and no retain at the end. An unchanged tail is therefore simply not mentioned.
      for (std::size_t i = 0; i < items.size(); ++i) {
        bool is_retain = items[i].kind == RopeDiffItem::Kind::kRetain;
        if (is_retain) {
          ASSERT_LT(i + 1, items.size()) << "a retain ends the walk";
        }
        if (is_retain && i > 0) {
          ASSERT_NE(items[i - 1].kind, RopeDiffItem::Kind::kRetain);
        }
        ASSERT_GT(items[i].len, 0u);
      }
    }
  }
}

// The counterpart of diff_items for the shortcut. It is used after show_all_since has returned
// true, and no diff target is set for it.
std::vector<RopeDiffItem> start_diff_items(const Tracker& t) {
  std::vector<RopeDiffItem> out;
  CrdtRopeDiffIter it = t.diff_from_start();
  while (auto item = it.next()) out.push_back(*item);
  return out;
}

TEST(Tracker, ADiffFromBeforeEveryOpIsTheDiffOfTheTwoCheckouts) {
  for (std::uint32_t seed = 200; seed < 220; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    History h = random_history(rng, 3, 40, /*with_moves=*/seed % 2 == 1);
    Tracker t;
    for (const ModelOp* op : random_causal_order(h, rng)) apply_op(t, *op);
    for (std::size_t i = 0; i < h.versions.size(); i += 4) {
      const VersionVector& v = h.versions[i];
      // The long way round, used as the yardstick: show nothing, aim at the version and apply the
      // walk to an empty sequence.
      t.checkout(VersionVector());
      t.checkout(v, true);
      const std::vector<ID> by_checkouts = apply_diff({}, diff_items(t));
      ASSERT_EQ(by_checkouts, h.model.seq(v));
      t.show_diff_target();
      // A version holding ops the tracker has seen, or a target the tracker
      // does not show, needs the walk: refused, and nothing moves.
      if (!v.empty()) {
        EXPECT_FALSE(t.show_all_since(v, v));
      }
      if (v != h.all) {
        EXPECT_FALSE(t.show_all_since(VersionVector(), h.all));
      }
      // The refused calls above must leave the tracker where it was, since a caller would go on
      // from this state with the ordinary walk.
      ASSERT_EQ(t.current_version(), v);
      ASSERT_TRUE(t.show_all_since(VersionVector(), v));
      EXPECT_EQ(apply_diff({}, start_diff_items(t)), by_checkouts);
      EXPECT_EQ(tracker_seq(t), h.model.seq(v));
    }
  }

  // A tracker started above the empty version: peer 1's first three ops
  // came before it, their elements are the placeholder's, and its ops
  // delete and insert among them. Counters the tracker never saw (peer 1's
  // 8..10, ops of another container) do not stand in the way.
  std::vector<ID> start;
  // Twelve ids of the placeholder are enough, because the ops below reach no further than its
  // counter 7. The rest of it would only be an unchanged tail.
  for (Counter c = 0; c < 12; ++c) start.push_back(ID(kPeerIdMax, c));
  Tracker t;
  // Op counters 3 to 5 delete the placeholder's elements 2 to 4. The insert that follows puts 1@6
  // and 1@7 between its elements 0 and 1.
  ASSERT_TRUE(t.del(ID(1, 3), ID(1, 0), 2, 3, false).has_value());
  ASSERT_TRUE(t.insert(IdFull(1, 6, 6), 1, content_of(IdFull(1, 6, 6), 2)).has_value());
  // Takes peer 1's delete and insert out of view, so that peer 2 works concurrently with them.
  // Position 4 below then falls between the placeholder's elements 3 and 4, although both are
  // deleted in the end.
  t.checkout(VersionVector{{1, 3}});
  ASSERT_TRUE(t.insert(IdFull(2, 3, 0), 4, content_of(IdFull(2, 3, 0), 1)).has_value());
  // Peer 2's own element at position 4 shifts what follows it by one, so positions 7 and 8 are the
  // placeholder's elements 6 and 7.
  ASSERT_TRUE(t.del(ID(2, 1), ID(2, 0), 7, 2, true).has_value());
  const VersionVector from{{1, 3}}, to{{1, 11}, {2, 3}};
  t.checkout(from);
  t.checkout(to, true);
  const std::vector<ID> by_checkouts = apply_diff(start, diff_items(t));
  EXPECT_EQ(by_checkouts, (std::vector<ID>{ID(kPeerIdMax, 0), ID(1, 6), ID(1, 7), ID(kPeerIdMax, 1), ID(2, 0),
                                           ID(kPeerIdMax, 5), ID(kPeerIdMax, 8), ID(kPeerIdMax, 9),
                                           ID(kPeerIdMax, 10), ID(kPeerIdMax, 11)}));
  t.show_diff_target();
  // Refused because {1: 4} includes 1@3, the first counter of the delete the tracker has applied.
  // {1: 3} ends just before it and is accepted.
  EXPECT_FALSE(t.show_all_since(VersionVector{{1, 4}}, to));
  ASSERT_TRUE(t.show_all_since(from, to));
  EXPECT_EQ(t.current_version(), to);
  EXPECT_EQ(apply_diff(start, start_diff_items(t)), by_checkouts);
}

// The rope's elements as runs of consecutive ids with one status, in
// document order, whatever the spans they are cut into.
struct StatusRun {
  ID start;
  std::uint32_t len = 0;
  Status status;
  friend bool operator==(const StatusRun&, const StatusRun&) = default;
};
std::vector<StatusRun> status_runs(const Tracker& t) {
  std::vector<StatusRun> out;
  t.rope().for_each_span([&](const FugueSpan& s) {
    if (!out.empty()) {
      StatusRun& last = out.back();
      // Trackers that reached one state by different routes may cut the same elements differently.
      // Joining neighbours hides that: 1@0 to 1@1 and 1@2 with equal status become one run of
      // length 3.
      if (last.status == s.status && last.start.peer == s.id.peer &&
          last.start.counter + static_cast<Counter>(last.len) == s.id.counter) {
        last.len += s.rle_len();
        return;
      }
    }
    out.push_back(StatusRun{s.id.id(), s.rle_len(), s.status});
  });
  return out;
}

// A calculator moves on from each diff by showing its target: the tracker
// must then be as if checked out there, spans, caches and all, and the next
// diff must start from it.
TEST(Tracker, ShowingTheDiffTargetIsACheckoutToIt) {
  for (std::uint32_t seed = 200; seed < 230; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    History h = random_history(rng, 3, 40, /*with_moves=*/seed % 2 == 1);
    h.versions.push_back(VersionVector());
    // Both trackers take the same ops in the same order. `shown` then moves by showing its diff
    // target and `direct` by plain checkouts, so a difference between them comes from the way they
    // moved.
    Tracker shown, direct;
    for (const ModelOp& op : h.ops) {
      apply_op(shown, op);
      apply_op(direct, op);
    }
    auto pick = [&]() -> const VersionVector& { return h.versions[rng() % h.versions.size()]; };
    shown.checkout(pick());
    for (int round = 0; round < 25; ++round) {
      const VersionVector& v = pick();
      // In rounds 6, 13 and 20 an ordinary checkout comes in between, so showing a target is also
      // tested after one.
      if (round % 7 == 6) shown.checkout(pick());
      std::vector<ID> before = tracker_seq(shown);
      shown.checkout(v, true);
      // The items must be read before the target is shown, since that clears the diff statuses the
      // walk is made from.
      std::vector<RopeDiffItem> items = diff_items(shown);
      shown.show_diff_target();
      direct.checkout(v);
      ASSERT_EQ(shown.current_version(), v);
      ASSERT_EQ(tracker_seq(shown), h.model.seq(v));
      ASSERT_EQ(apply_diff(before, items), h.model.seq(v));
      ASSERT_EQ(shown.visible_len(), direct.visible_len());
      ASSERT_EQ(status_runs(shown), status_runs(direct));
      // A diff status left behind would leak into the next round's walk. A failing ASSERT here
      // leaves only the lambda, so the remaining spans are still visited.
      shown.rope().for_each_span([](const FugueSpan& s) { ASSERT_FALSE(s.diff_status.has_value()); });
      ASSERT_EQ(shown.rope().tree().total_cache().changed_num, 0);
      ASSERT_EQ(check_btree(shown.rope().tree(), {.min_children = 1}), std::nullopt);
    }
  }
}

// The tracker's edge cases, each a small history with its check.
TEST(Tracker, EdgeCases) {
  const RichtextChunk abc = RichtextChunk::text(0, 3);
  // The cases run inside this function, so capturing `abc` by reference is fine. A failed ASSERT
  // ends its own case and the ones after it still run.
  struct Case {
    std::string name;
    std::function<void()> run;
  } cases[] = {
      {"a new tracker shows the placeholder; an insert at 5 splits it",
       [&] {
         Tracker t;
         ASSERT_EQ(t.visible_len(), Tracker::kPlaceholderLen);
         ASSERT_TRUE(t.insert(IdFull(1, 0, 0), 5, abc).has_value());
         std::vector<FugueSpan> spans = spans_of(t);
         ASSERT_EQ(spans.size(), 3u);
         EXPECT_EQ(spans[0].content, RichtextChunk::unknown(5));
         EXPECT_EQ(spans[1].content, abc);
         // The origins are the neighbours at the moment of inserting: element 4 is the last before
         // position 5, and element 5 the first behind it.
         EXPECT_EQ(spans[1].origin_left, CompactId(kPeerIdMax, 4));
         EXPECT_EQ(spans[1].origin_right, CompactId(kPeerIdMax, 5));
         EXPECT_EQ(spans[2].content, RichtextChunk::unknown(Tracker::kPlaceholderLen - 5));
         EXPECT_EQ(t.visible_len(), Tracker::kPlaceholderLen + 3);
       }},
      {"the same insert twice changes the rope once",
       [&] {
         Tracker t;
         ASSERT_TRUE(t.insert(IdFull(1, 0, 0), 0, abc).has_value());
         // Goes back to the version the op was made on, so it can be given again although its
         // counters are already in the rope. The second insert must bring the old elements into
         // view rather than add three more.
         t.checkout(VersionVector());
         ASSERT_EQ(t.visible_len(), Tracker::kPlaceholderLen);
         ASSERT_TRUE(t.insert(IdFull(1, 0, 0), 0, abc).has_value());
         EXPECT_EQ(spans_of(t).size(), 2u);
         EXPECT_EQ(t.current_version(), (VersionVector{{1, 3}}));
         EXPECT_EQ(tracker_seq(t), (std::vector<ID>{ID(1, 0), ID(1, 1), ID(1, 2)}));
       }},
      {"an op whose first three counters were applied inserts the rest at pos + 3",
       [&] {
         Tracker t;
         ASSERT_TRUE(t.insert(IdFull(9, 0, 0), 0, RichtextChunk::text(50, 52)).has_value());
         ASSERT_TRUE(t.insert(IdFull(1, 2, 0), 1, abc).has_value());
         // Counters 0 to 2 are known, so just 3 and 4 go in, at 1 + 3 = 4, right behind 1@2. They
         // continue that span in id and content, which is why four spans are expected and not
         // five.
         ASSERT_TRUE(t.insert(IdFull(1, 2, 0), 1, RichtextChunk::text(0, 5)).has_value());
         std::vector<FugueSpan> spans = spans_of(t);
         ASSERT_EQ(spans.size(), 4u);
         EXPECT_EQ(spans[1].id, IdFull(1, 2, 0));
         EXPECT_EQ(spans[1].content, RichtextChunk::text(0, 5));
         EXPECT_EQ(tracker_seq(t),
                   (std::vector<ID>{ID(9, 0), ID(1, 0), ID(1, 1), ID(1, 2), ID(1, 3), ID(1, 4), ID(9, 1)}));
         // The rest came with counter and Lamport time + 3.
         t.checkout(VersionVector{{9, 2}, {1, 3}});
         // The shown version has 9@0 and 1@0 to 1@2 in front of the new part, hence the retain of
         // 4. The Lamport time is 2 + 3 = 5.
         t.checkout(VersionVector{{9, 2}, {1, 5}}, true);
         EXPECT_EQ(diff_items(t),
                   (std::vector<RopeDiffItem>{retain(4), insert(ID(1, 3), 5, RichtextChunk::text(3, 5))}));
       }},
      {"deleting placeholder elements gives them the delete's target ids",
       [&] {
         Tracker t;
         ASSERT_TRUE(t.del(ID(1, 0), ID(7, 40), 2, 3, false).has_value());
         std::vector<FugueSpan> spans = spans_of(t);
         ASSERT_EQ(spans.size(), 3u);
         EXPECT_EQ(spans[1].real_id, CompactId(7, 40));
         EXPECT_EQ(spans[1].status.delete_times, 1);
         // Aiming at the version before the delete turns it into an insert. The text is unknown,
         // as it was in the placeholder, but the target ids given by the delete say which elements
         // come back.
         t.checkout(VersionVector(), true);
         EXPECT_EQ(diff_items(t),
                   (std::vector<RopeDiffItem>{retain(2), insert(ID(7, 40), std::nullopt, RichtextChunk::unknown(3))}));
       }},
      {"a reversed delete walks from start + 2 down to start",
       [&] {
         Tracker t;
         ASSERT_TRUE(t.del(ID(1, 0), ID(7, 40), 2, 3, true).has_value());
         std::vector<FugueSpan> spans = spans_of(t);
         // Going backwards, the delete cuts the placeholder one element at a time. The ids 40, 41,
         // 42 still rise with position, but the op counters that deleted them fall, and the three
         // spans stay apart.
         ASSERT_EQ(spans.size(), 5u);
         EXPECT_EQ(spans[1].real_id, CompactId(7, 40));
         EXPECT_EQ(spans[2].real_id, CompactId(7, 41));
         EXPECT_EQ(spans[3].real_id, CompactId(7, 42));
         // Op counter 0 deleted the last position, recorded backwards.
         std::vector<IdSpan> deleted;
         t.id_to_cursor().for_each(IdSpan(1, 0, 3), [&](const CursorPiece& p) { deleted.push_back(p.id_span); });
         EXPECT_EQ(deleted, (std::vector<IdSpan>{IdSpan(kPeerIdMax, 4, 1)}));
         deleted.clear();
         // A backwards query for counters 2 and 1. They deleted elements 2 and 3, and the piece
         // still comes out in the delete's own direction, from 3 down to 2.
         t.id_to_cursor().for_each(IdSpan(1, 2, 0), [&](const CursorPiece& p) { deleted.push_back(p.id_span); });
         EXPECT_EQ(deleted, (std::vector<IdSpan>{IdSpan(kPeerIdMax, 3, 1)}));
       }},
      {"a diff target leaves the shown version and every status alone",
       [&] {
         Tracker t;
         ASSERT_TRUE(t.insert(IdFull(1, 0, 0), 0, abc).has_value());
         ASSERT_TRUE(t.del(ID(1, 3), ID(1, 1), 1, 1, false).has_value());
         std::vector<FugueSpan> before = spans_of(t);
         t.checkout(VersionVector(), true);
         std::vector<FugueSpan> after = spans_of(t);
         ASSERT_EQ(after.size(), before.size());
         // Only `status` has to match. The target's effect is kept in a separate diff status,
         // which may well differ here.
         for (std::size_t i = 0; i < after.size(); ++i) EXPECT_EQ(after[i].status, before[i].status);
         EXPECT_EQ(t.current_version(), (VersionVector{{1, 4}}));
       }},
      {"equal versions give no items; an insert at 7 gives Retain(7) and the insert",
       [&] {
         Tracker t;
         ASSERT_TRUE(t.insert(IdFull(1, 0, 0), 7, abc).has_value());
         // The target equals the shown version, so there is nothing to report, not even a retain.
         t.checkout(VersionVector{{1, 3}}, true);
         EXPECT_TRUE(diff_items(t).empty());
         t.checkout(VersionVector());
         t.checkout(VersionVector{{1, 3}}, true);
         EXPECT_EQ(diff_items(t), (std::vector<RopeDiffItem>{retain(7), insert(ID(1, 0), 0, abc)}));
       }},
      {"a retreat over a move makes its anchor future and brings the element back",
       [&] {
         Tracker t;
         ASSERT_TRUE(t.insert(IdFull(1, 0, 0), 0, abc).has_value());
         // Position 2 is counted without the moved element: 1@1 and 1@2 remain, and the anchor
         // goes behind them. The spans are the deleted 1@0, then 1@1 to 1@2, the anchor 2@0 and
         // the placeholder.
         ASSERT_TRUE(t.move_item(IdFull(2, 3, 0), ID(1, 0), 0, 2).has_value());
         EXPECT_EQ(t.id_to_cursor().get_insert(ID(2, 0)).has_value(), true);
         std::vector<FugueSpan> spans = spans_of(t);
         ASSERT_EQ(spans.size(), 4u);
         EXPECT_EQ(spans[2].content, RichtextChunk::move_anchor());
         EXPECT_EQ(spans[0].status.delete_times, 1);
         t.checkout(VersionVector{{1, 3}});
         spans = spans_of(t);
         EXPECT_TRUE(spans[2].status.future);
         EXPECT_TRUE(spans[0].is_activated());
         EXPECT_EQ(tracker_seq(t), (std::vector<ID>{ID(1, 0), ID(1, 1), ID(1, 2)}));
         t.checkout(VersionVector{{1, 3}, {2, 1}});
         EXPECT_EQ(tracker_seq(t), (std::vector<ID>{ID(1, 1), ID(1, 2), ID(2, 0)}));
       }},
      {"a checkout from an empty version only forwards; the placeholder stays",
       [&] {
         Tracker t;
         ASSERT_TRUE(t.insert(IdFull(1, 0, 0), 0, abc).has_value());
         // {1: 2} covers two of the op's three elements, so that checkout has to show part of what
         // was inserted as one span.
         for (const VersionVector& v : {VersionVector(), VersionVector{{1, 2}}, VersionVector{{1, 3}}}) {
           t.checkout(VersionVector());
           EXPECT_EQ(t.visible_len(), Tracker::kPlaceholderLen);
           t.checkout(v);
           EXPECT_EQ(t.visible_len(), Tracker::kPlaceholderLen + static_cast<std::uint32_t>(v.end_of(1)));
         }
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.run();
  }
}

TEST(Tracker, OpsThatDoNotFitAreErrorsAndChangeNothing) {
  // The length once the three-element insert below is in, and so the first position with no
  // element on it. A delete of 2 at len - 1 has one element to take and lacks the other.
  const std::uint32_t len = Tracker::kPlaceholderLen + 3;
  struct Case {
    std::string name;
    // The bounds are also tried with sums that wrap: 0xFFFFFFF0 + 0x20 is 0x10 in 32 bits, which
    // would pass for a position inside the text if the end were computed without care.
    std::function<QuibResult<void>(Tracker&)> op;
    // Selects the expected error: InvalidPeerID for ops made under the placeholder's own peer id,
    // OutOfBound for the other cases.
    bool bad_peer = false;
  } cases[] = {
      {"insert past the end",
       [&](Tracker& t) { return t.insert(IdFull(2, 9, 0), len + 1, RichtextChunk::text(0, 1)); }},
      {"insert far past the end",
       [&](Tracker& t) { return t.insert(IdFull(2, 9, 0), 0xFFFFFFFFu, RichtextChunk::text(0, 1)); }},
      {"delete past the end", [&](Tracker& t) { return t.del(ID(2, 0), ID(1, 0), len - 1, 2, false); }},
      {"delete at the end", [&](Tracker& t) { return t.del(ID(2, 0), ID(1, 0), len, 1, false); }},
      {"reversed delete past the end", [&](Tracker& t) { return t.del(ID(2, 0), ID(1, 0), 0xFFFFFFF0u, 0x20, true); }},
      {"move from the end", [&](Tracker& t) { return t.move_item(IdFull(2, 9, 0), ID(1, 0), len, 0); }},
      {"move to past the end", [&](Tracker& t) { return t.move_item(IdFull(2, 9, 0), ID(1, 0), 0, len); }},
      {"insert counters without compact form",
       [&](Tracker& t) { return t.insert(IdFull(2, 9, kCounterMax - 1), 0, RichtextChunk::text(0, 2)); }},
      {"delete targets without compact form",
       [&](Tracker& t) { return t.del(ID(2, 0), ID(1, kCounterMax - 1), 0, 2, false); }},
      {"move counter without compact form",
       [&](Tracker& t) { return t.move_item(IdFull(2, 9, kCounterMax), ID(1, 0), 0, 0); }},
      {"insert by the placeholder's peer",
       [&](Tracker& t) { return t.insert(IdFull(kPeerIdMax, 9, 0), 0, RichtextChunk::text(0, 1)); }, true},
      {"delete by the placeholder's peer", [&](Tracker& t) { return t.del(ID(kPeerIdMax, 0), ID(1, 0), 0, 1, false); },
       true},
      {"move by the placeholder's peer",
       [&](Tracker& t) { return t.move_item(IdFull(kPeerIdMax, 9, 0), ID(1, 0), 0, 0); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tracker t;
    ASSERT_TRUE(t.insert(IdFull(1, 0, 0), 0, RichtextChunk::text(0, 3)).has_value());
    std::vector<FugueSpan> before = spans_of(t);
    QuibResult<void> r = c.op(t);
    ASSERT_FALSE(r.has_value());
    if (c.bad_peer) {
      EXPECT_TRUE(r.error().is<QuibError::InvalidPeerID>());
    } else {
      EXPECT_TRUE(r.error().is<QuibError::OutOfBound>());
    }
    // An op that cut a span before it noticed the error would leave an extra one here, although
    // the visible length stayed the same.
    EXPECT_EQ(spans_of(t).size(), before.size());
    EXPECT_EQ(t.visible_len(), len);
    EXPECT_EQ(t.applied_version(), (VersionVector{{1, 3}}));
    EXPECT_EQ(t.current_version(), (VersionVector{{1, 3}}));
  }
}

// A long history of small edits on a thread with a small stack: no walk
// over spans or runs may recurse along the history.
TEST(Tracker, LongHistoriesRunOnASmallStack) {
  // Captures nothing, because pthread_create needs a plain function pointer. The result travels
  // back through the thread's return value.
  auto body = [](void*) -> void* {
    Tracker t;
    std::mt19937 rng(3);
    Counter c1 = 0, c2 = 0;
    for (int i = 0; i < 20000; ++i) {
      // Leaves out the placeholder, so edits land in the typed text or at its end and the rope
      // grows with many small spans.
      std::uint32_t len = t.visible_len() - Tracker::kPlaceholderLen;
      bool first = i % 2 == 0;
      PeerID peer = first ? 1 : 2;
      // A reference, so the increments below advance the counter of the peer whose turn it is. The
      // peers alternate and end with 10000 ops each.
      Counter& c = first ? c1 : c2;
      if (len > 0 && rng() % 3 == 0) {
        (void)t.del(ID(peer, c), ID(peer, 0), static_cast<std::uint32_t>(rng() % len), 1, false);
        ++c;
      } else {
        (void)t.insert(IdFull(peer, static_cast<Lamport>(c1 + c2), c), len == 0 ? 0 : rng() % (len + 1),
                       content_of(IdFull(peer, 0, c), 1));
        ++c;
      }
    }
    VersionVector all = t.current_version();
    // Retreats over the second half of peer 1's ops and all of peer 2's. With the full version as
    // target, the walk then has a long stretch of changes to cross.
    t.checkout(VersionVector{{1, c1 / 2}});
    t.checkout(all, true);
    std::size_t n = 0;
    CrdtRopeDiffIter it = t.diff();
    while (it.next()) ++n;
    t.checkout(all);
    return reinterpret_cast<void*>(n);
  };
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // The 256 KiB must hold for the whole thread, so recursion whose depth grows with the 20000 ops
  // would be likely to overflow it and crash the test.
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, &attr, body, nullptr), 0);
  void* items = nullptr;
  pthread_join(thread, &items);
  pthread_attr_destroy(&attr);
  // A count above zero shows that the thread got through the walk and that the walk had something
  // to report.
  EXPECT_GT(reinterpret_cast<std::size_t>(items), 0u);
}

}  // namespace
}  // namespace quib
