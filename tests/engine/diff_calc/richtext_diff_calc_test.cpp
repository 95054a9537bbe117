// The rich-text calculator over a real op log: three peers editing one text
// converge in every import order, checkouts move the state forwards and
// backwards, the mark edge cases, and crafted changes that are refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>

#include "engine/diff_calc/diff_calc.h"
#include "engine/diff/rope_diff.h"
#include "engine/blob/fast_updates.h"
#include "engine/doc/quib.h"
#include "engine/oplog/change_store_source.h"
#include "engine/state/app_state.h"

namespace quib {
namespace {

const ContainerID kText = ContainerID::new_root("t", ContainerType::Text);
// Every document stores this text first, so that the text inserts of the
// changes below name the same characters in each of them.
constexpr std::string_view kPool = "abcdefghijklmnopqrstuvwxyz0123456789";
constexpr TextStyleInfo kInfo{0x84};

struct Doc {
  SharedArena arena;
  std::shared_ptr<ChangeStoreSource> source = std::make_shared<ChangeStoreSource>(ChangeStore(arena, make_merge_interval()));
  OpLog oplog{source};
  std::shared_ptr<ContainerHistoryCache> history = std::make_shared<ContainerHistoryCache>(source->change_store());
  AppState state{arena, StateConfig{}, nullptr};
  ContainerIdx text;
  Lamport next_lamport = 0;

  Doc() {
    oplog.set_history_cache(history);
    install_child_container_registrar(oplog, arena);
    arena.alloc_str(kPool);
    text = arena.register_container(kText);
  }

  // Adds the change (or files it as pending) and moves the state to the op
  // log's version; the last diff calculated is kept.
  QuibResult<void> import(const Change& c) {
    if (auto r = oplog.push_pending_changes({c}); !r) return std::unexpected(r.error());
    next_lamport = std::max(next_lamport, c.lamport_end());
    return catch_up();
  }
  QuibResult<void> catch_up() {
    VersionVector from = *oplog.dag().frontiers_to_vv(state.frontiers());
    DiffCalculator calc(DiffCalculator::RetainMode::Once);
    auto r = calc.calc_diff(oplog, arena, from, state.frontiers(), oplog.vv(), oplog.frontiers());
    if (!r) return std::unexpected(r.error());
    last = *r;
    return state.apply_diff(RecordedDiffBatch{oplog.frontiers(), std::move(r->diffs), InternalString(), TriggerKind::Import},
                            r->mode);
  }
  QuibResult<void> checkout(DiffCalculator& calc, const Frontiers& to) {
    VersionVector from = *oplog.dag().frontiers_to_vv(state.frontiers());
    VersionVector to_vv = *oplog.dag().frontiers_to_vv(to);
    auto r = calc.calc_diff(oplog, arena, from, state.frontiers(), to_vv, to);
    if (!r) return std::unexpected(r.error());
    last = *r;
    return state.apply_diff(RecordedDiffBatch{to, std::move(r->diffs), InternalString(), TriggerKind::Checkout},
                            DiffCalcMode::Checkout);
  }
  RichtextState& rich() {
    return *(*(*state.store().get_or_create_mut(text, StateContext{arena}))->get_state_mut(text))->as<RichtextState>();
  }
  std::string snapshot() {
    std::vector<std::uint8_t> out;
    rich().encode_snapshot(out);
    return std::string(out.begin(), out.end());
  }
  // The text with its styles, one [run key=value] per segment.
  std::string styled() {
    std::string out;
    for (const auto& [t, attrs] : rich().get_delta()) {
      out += "[" + t;
      if (attrs)
        for (const auto& [k, v] : attrs->map) out += " " + k + "=" + debug_string(v);
      out += "]";
    }
    return out;
  }
  DiffCalcResult last;
};

// Builds one change of `peer` on top of what `doc` shows.
struct ChangeBuilder {
  Doc& doc;
  Change c;
  Counter ctr;

  ChangeBuilder(Doc& d, PeerID peer) : doc(d) {
    c.id = doc.oplog.next_id(peer);
    c.deps = doc.oplog.frontiers();
    c.lamport = doc.next_lamport;
    ctr = c.id.counter;
  }
  ChangeBuilder& insert(std::uint32_t pos, std::uint32_t pool_start, std::uint32_t n) {
    c.ops.push_back(Op(ListOpContent::InsertText{BytesSlice::from_str(kPool.substr(pool_start, n)), pool_start, n, pos},
                       ctr, doc.text));
    ctr += static_cast<Counter>(n);
    return *this;
  }
  ChangeBuilder& del(std::uint32_t pos, std::uint32_t n, ID first) {
    c.ops.push_back(Op(ListOpContent::Delete{DeleteSpanWithId{first, DeleteSpan{pos, static_cast<std::int64_t>(n)}}}, ctr,
                       doc.text));
    ctr += static_cast<Counter>(n);
    return *this;
  }
  ChangeBuilder& mark(std::uint32_t start, std::uint32_t end, const char* key, QuibValue v) {
    c.ops.push_back(Op(ListOpContent::StyleStart{start, end, InternalString(key), std::move(v), kInfo}, ctr++, doc.text));
    c.ops.push_back(Op(ListOpContent::StyleEnd{}, ctr++, doc.text));
    return *this;
  }
};

// The id of the character at entity position `pos`, or none for an anchor.
std::optional<ID> char_id_at(RichtextState& s, std::uint64_t pos) {
  std::uint64_t at = 0;
  auto it = s.tree().elements();
  while (const RichtextStateChunk* e = it.next()) {
    std::uint64_t len = e->rle_len();
    if (pos < at + len) {
      if (const TextChunk* t = e->as_text()) return t->id().id().inc(static_cast<std::int32_t>(pos - at));
      return std::nullopt;
    }
    at += len;
  }
  return std::nullopt;
}

// A change of one to three random edits: text inserts, deletes of plain
// characters, and marks.
Change random_change(Doc& doc, PeerID peer, std::mt19937& rng) {
  auto pick = [&](std::uint32_t lo, std::uint32_t hi) { return std::uniform_int_distribution<std::uint32_t>(lo, hi)(rng); };
  // Each edit is applied to a scratch copy of the peer's state, so that the
  // next edit of the change sees its positions.
  ChangeBuilder b(doc, peer);
  std::uint32_t ops = pick(1, 3);
  Doc& scratch = doc;
  for (std::uint32_t k = 0; k < ops; ++k) {
    std::uint32_t len = static_cast<std::uint32_t>(scratch.rich().tree().len_entity());
    std::uint32_t kind = pick(0, 9);
    std::size_t before = b.c.ops.size();
    if (kind < 5 || len == 0) {
      std::uint32_t n = pick(1, 4);
      b.insert(pick(0, len), pick(0, static_cast<std::uint32_t>(kPool.size()) - n), n);
    } else if (kind < 8) {
      std::uint32_t pos = pick(0, len - 1);
      std::optional<ID> first = char_id_at(scratch.rich(), pos);
      if (!first) continue;
      std::uint32_t n = 1;
      while (n < 3 && char_id_at(scratch.rich(), pos + n) == first->inc(static_cast<std::int32_t>(n))) ++n;
      b.del(pos, n, *first);
    } else {
      std::uint32_t start = pick(0, len - 1);
      b.mark(start, pick(start + 1, len), pick(0, 1) ? "bold" : "link", QuibValue::from_i64(pick(0, 2)));
    }
    // Apply what was just added locally so the next op sees it.
    for (std::size_t i = before; i < b.c.ops.size(); ++i) {
      const Op& op = b.c.ops[i];
      EXPECT_TRUE(scratch.state.apply_local_op(op, peer, b.c.lamport + static_cast<Lamport>(op.counter - b.c.id.counter)));
    }
  }
  return b.c;
}

struct Trace {
  std::vector<Change> all;  // in the order they were made: a causal order
  std::vector<std::vector<Change>> by_peer = std::vector<std::vector<Change>>(3);
};

// Three peers edit one text for a few rounds, now and then catching up with
// another peer's changes.
Trace three_peers(std::uint32_t seed) {
  std::mt19937 rng(seed);
  Trace t;
  std::vector<std::unique_ptr<Doc>> peers;
  for (int p = 0; p < 3; ++p) peers.push_back(std::make_unique<Doc>());
  std::vector<std::size_t> seen(9, 0);  // seen[p * 3 + q]: how many of q's changes p has
  for (int round = 0; round < 6; ++round) {
    for (int p = 0; p < 3; ++p) {
      Doc& d = *peers[p];
      // The local edits went into the state directly; the change then
      // enters the op log of its author.
      Change c = random_change(d, static_cast<PeerID>(p + 1), rng);
      if (c.ops.empty()) continue;
      EXPECT_TRUE(d.oplog.push_pending_changes({c}));
      d.next_lamport = std::max(d.next_lamport, c.lamport_end());
      d.state.commit_txn(d.oplog.frontiers(), std::nullopt);
      t.all.push_back(c);
      t.by_peer[p].push_back(c);
      seen[p * 3 + p]++;
    }
    for (int p = 0; p < 3; ++p) {
      int q = static_cast<int>(rng() % 3);
      if (q == p) continue;
      for (std::size_t k = seen[p * 3 + q]; k < t.by_peer[q].size(); ++k) EXPECT_TRUE(peers[p]->import(t.by_peer[q][k]));
      seen[p * 3 + q] = t.by_peer[q].size();
    }
  }
  return t;
}

TEST(RichtextDiffCalc, ThreePeersConvergeInEveryImportOrder) {
  for (std::uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    Trace t = three_peers(seed);
    Doc reference;
    for (const Change& c : t.all) ASSERT_TRUE(reference.import(c));
    const std::string want = reference.snapshot();
    const std::string want_styled = reference.styled();

    std::vector<int> order = {0, 1, 2};
    do {
      Doc d;
      for (int p : order)
        for (const Change& c : t.by_peer[p]) ASSERT_TRUE(d.import(c));
      EXPECT_EQ(d.styled(), want_styled) << order[0] << order[1] << order[2];
      EXPECT_EQ(d.snapshot(), want) << order[0] << order[1] << order[2];
    } while (std::next_permutation(order.begin(), order.end()));

    std::mt19937 rng(seed);
    for (int round = 0; round < 200; ++round) {
      std::vector<Change> shuffled = t.all;
      std::shuffle(shuffled.begin(), shuffled.end(), rng);
      Doc d;
      for (const Change& c : shuffled) ASSERT_TRUE(d.import(c));
      ASSERT_EQ(d.snapshot(), want) << "round " << round;
    }
  }
}

TEST(RichtextDiffCalc, CheckoutMovesForwardsAndBackwards) {
  Trace t = three_peers(7);
  // The state after each prefix of the causal order.
  std::vector<Frontiers> versions;
  std::vector<std::string> styled;
  Doc d;
  versions.push_back(Frontiers());
  styled.push_back(d.styled());
  for (const Change& c : t.all) {
    ASSERT_TRUE(d.import(c));
    versions.push_back(d.state.frontiers());
    styled.push_back(d.styled());
  }
  const std::size_t n = versions.size();
  std::vector<std::size_t> path = {n / 2, 0, n - 1, n / 3, 2 * n / 3, 1, n - 1};
  DiffCalculator retained(DiffCalculator::RetainMode::Always);
  for (std::size_t to : path) {
    SCOPED_TRACE(to);
    ASSERT_TRUE(d.checkout(retained, versions[to]));
    EXPECT_EQ(d.styled(), styled[to]);
  }
  for (std::size_t to : path) {
    SCOPED_TRACE(to);
    DiffCalculator fresh(DiffCalculator::RetainMode::Always);
    ASSERT_TRUE(d.checkout(fresh, versions[to]));
    EXPECT_EQ(d.styled(), styled[to]);
  }
}

TEST(RichtextDiffCalc, MarkEdges) {
  // A bold mark over [2, 5) in linear history: Start at 2, End at 6.
  Doc d;
  ASSERT_TRUE(d.import(ChangeBuilder(d, 1).insert(0, 0, 7).c));
  ASSERT_TRUE(d.import(ChangeBuilder(d, 1).mark(2, 5, "bold", QuibValue::from_bool(true)).c));
  ASSERT_EQ(d.last.diffs.size(), 1u);
  const RichtextRawDelta* raw = richtext_raw_delta_of(*d.last.diffs[0].diff.as_internal());
  ASSERT_NE(raw, nullptr);
  std::vector<std::string> items;
  for (const RichtextRawDeltaItem& item : raw->iter()) {
    if (const auto* r = item.as_retain()) {
      items.push_back("retain " + std::to_string(r->len));
    } else if (const auto* a = item.as_replace()->value.as_style()) {
      items.push_back(a->anchor_type == AnchorType::Start ? "start" : "end");
    }
  }
  EXPECT_EQ(items, (std::vector<std::string>{"retain 2", "start", "retain 3", "end"}));
  EXPECT_EQ(d.styled(), "[ab][cde bold=Bool(true)][fg]");

  // A mark's end in a later change than its start still finds the start.
  Doc split;
  ASSERT_TRUE(split.import(ChangeBuilder(split, 1).insert(0, 0, 4).c));
  ChangeBuilder start(split, 1);
  start.c.ops.push_back(
      Op(ListOpContent::StyleStart{1, 3, InternalString("bold"), QuibValue::from_bool(true), kInfo}, start.ctr, split.text));
  Change start_only = start.c;
  ASSERT_TRUE(split.import(start_only));
  ChangeBuilder end(split, 1);
  end.c.ops.push_back(Op(ListOpContent::StyleEnd{}, end.ctr, split.text));
  Change end_only = end.c;
  ASSERT_TRUE(split.import(end_only));
  EXPECT_EQ(split.styled(), "[a][bc bold=Bool(true)][d]");

  // Two concurrent inserts at one place: one order whatever the arrival.
  std::string seen;
  for (bool flip : {false, true}) {
    Doc base;
    Change a = ChangeBuilder(base, 1).insert(0, 0, 2).c;
    Change b = ChangeBuilder(base, 2).insert(0, 10, 2).c;
    Doc x;
    ASSERT_TRUE(x.import(flip ? b : a));
    ASSERT_TRUE(x.import(flip ? a : b));
    if (seen.empty()) {
      seen = x.styled();
    } else {
      EXPECT_EQ(x.styled(), seen);
    }
  }
}

TEST(RichtextDiffCalc, CraftedChangesAreRefused) {
  struct Case {
    const char* name;
    std::function<Change(Doc&)> make;
    bool has_blob = true;  // whether the change can be written as a peer would send it
  };
  const Case cases[] = {
      {"an insert past the end", [](Doc& d) { return ChangeBuilder(d, 2).insert(100, 0, 1).c; }},
      {"a delete past the end", [](Doc& d) { return ChangeBuilder(d, 2).del(2, 5, ID(1, 2)).c; }},
      {"a mark past the end", [](Doc& d) { return ChangeBuilder(d, 2).mark(1, 40, "bold", QuibValue::from_bool(true)).c; }},
      {"a mark that ends before it starts",
       [](Doc& d) { return ChangeBuilder(d, 2).mark(3, 1, "bold", QuibValue::from_bool(true)).c; }},
      {"a mark's end without its start",
       [](Doc& d) {
         ChangeBuilder b(d, 2);
         b.insert(0, 0, 1);
         b.c.ops.push_back(Op(ListOpContent::StyleEnd{}, b.ctr++, d.text));
         return b.c;
       }},
      {"a mark's end as a peer's first op",
       [](Doc& d) {
         ChangeBuilder b(d, 2);
         b.c.ops.push_back(Op(ListOpContent::StyleEnd{}, b.ctr++, d.text));
         return b.c;
       }},
      {"a map set on a text",
       [](Doc& d) {
         ChangeBuilder b(d, 2);
         b.c.ops.push_back(Op(MapSet{InternalString("k"), QuibValue::from_i64(1)}, b.ctr++, d.text));
         return b.c;
       },
       false},
      {"a list insert on a text",
       [](Doc& d) {
         ChangeBuilder b(d, 2);
         SliceRange values = d.arena.alloc_values(std::vector<QuibValue>{QuibValue::from_i64(1)});
         b.c.ops.push_back(Op(ListOpContent::Insert{values, 0}, b.ctr++, d.text));
         return b.c;
       },
       false},
      {"a delete of the placeholder's ids",
       [](Doc& d) { return ChangeBuilder(d, 2).del(0, 2, ID(kPeerIdMax, 0)).c; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Doc d;
    ASSERT_TRUE(d.import(ChangeBuilder(d, 1).insert(0, 0, 4).c));
    auto r = d.import(c.make(d));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is<QuibError::DecodeDataCorruptionError>() || r.error().is<QuibError::OutOfBound>())
        << r.error().message();
    EXPECT_EQ(d.styled(), "[abcd]");
    if (!c.has_blob) continue;

    // The same changes as a peer sends them: a document importing the blob
    // refuses it and shows the text as it was.
    Doc sender;
    ASSERT_TRUE(sender.oplog.push_pending_changes({ChangeBuilder(sender, 1).insert(0, 0, 4).c}));
    auto good = encode_updates(sender.oplog, VersionVector());
    ASSERT_TRUE(good);
    ASSERT_TRUE(sender.oplog.push_pending_changes({c.make(sender)}));
    auto blob = encode_updates(sender.oplog, VersionVector());
    ASSERT_TRUE(blob);
    QuibDoc doc = QuibDoc::new_doc();
    ASSERT_TRUE(doc.import(*good));
    QuibValue before = *doc.get_deep_value();
    EXPECT_FALSE(doc.import(*blob));
    EXPECT_EQ(*doc.get_deep_value(), before);
  }
}

// The text's raw delta in `r` and the mode it was reported with; null when
// the text did not change.
std::pair<const RichtextRawDelta*, DiffCalcMode> text_diff_of(const DiffCalcResult& r, ContainerIdx text) {
  for (const ContainerDiff& d : r.diffs) {
    if (d.idx != text) continue;
    const RawDiff* raw = d.diff.as_internal();
    const auto* rich = raw ? raw->get_if<RawDiff::RichtextRaw>() : nullptr;
    if (rich && rich->payload) return {rich->payload.get(), d.diff_mode};
  }
  return {nullptr, DiffCalcMode::Checkout};
}

// The event a text state at the source gives for the delta, printed.
std::string event_of(RichtextState& at_source, const RichtextRawDelta* delta) {
  if (!delta) return std::string();
  auto event = at_source.apply_diff_and_convert(*delta);
  EXPECT_TRUE(event);
  return event ? debug_string(*event) : std::string();
}

// One author's history: every change on the one before. A calculator used
// once builds the delta straight from the ops; one retained across
// computations replays them through its tracker. Both must give the same
// events and the same state, whether the changes arrive one by one or all
// at once.
TEST(RichtextDiffCalc, LinearHistoryGivesTheTrackersDelta) {
  for (std::uint32_t seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    Doc author;
    std::vector<Change> changes;
    for (int k = 0; k < 30; ++k) {
      Change c = random_change(author, 1, rng);
      if (c.ops.empty()) continue;
      ASSERT_TRUE(author.oplog.push_pending_changes({c}));
      author.next_lamport = std::max(author.next_lamport, c.lamport_end());
      author.state.commit_txn(author.oplog.frontiers(), std::nullopt);
      changes.push_back(std::move(c));
    }
    Doc linear;
    Doc tracked;
    DiffCalculator retained(DiffCalculator::RetainMode::Always);
    auto config = std::make_shared<const SharedStyleConfig>();
    RichtextState linear_events(linear.text, config);
    RichtextState tracked_events(tracked.text, config);
    auto step = [&](const std::vector<Change>& batch) {
      ASSERT_TRUE(linear.oplog.push_pending_changes(batch));
      ASSERT_TRUE(linear.catch_up());
      ASSERT_TRUE(tracked.oplog.push_pending_changes(batch));
      ASSERT_TRUE(tracked.checkout(retained, tracked.oplog.frontiers()));
      auto [lin, mode] = text_diff_of(linear.last, linear.text);
      EXPECT_EQ(event_of(linear_events, lin), event_of(tracked_events, text_diff_of(tracked.last, tracked.text).first));
      if (lin) EXPECT_EQ(mode, DiffCalcMode::Linear);
      EXPECT_EQ(linear.snapshot(), tracked.snapshot());
      EXPECT_EQ(linear.styled(), tracked.styled());
    };
    for (const Change& c : changes) {
      step({c});
      if (::testing::Test::HasFailure()) return;
    }
    EXPECT_EQ(linear.styled(), author.styled());

    Doc at_once;
    ASSERT_TRUE(at_once.oplog.push_pending_changes(changes));
    ASSERT_TRUE(at_once.catch_up());
    EXPECT_EQ(text_diff_of(at_once.last, at_once.text).second, DiffCalcMode::Linear);
    EXPECT_EQ(at_once.styled(), linear.styled());
    Doc tracked_at_once;
    DiffCalculator fresh(DiffCalculator::RetainMode::Always);
    ASSERT_TRUE(tracked_at_once.oplog.push_pending_changes(changes));
    ASSERT_TRUE(tracked_at_once.checkout(fresh, tracked_at_once.oplog.frontiers()));
    EXPECT_EQ(at_once.snapshot(), tracked_at_once.snapshot());
    RichtextState empty_a(at_once.text, config);
    RichtextState empty_b(at_once.text, config);
    EXPECT_EQ(event_of(empty_a, text_diff_of(at_once.last, at_once.text).first),
              event_of(empty_b, text_diff_of(tracked_at_once.last, tracked_at_once.text).first));
  }
}

}  // namespace
}  // namespace quib
