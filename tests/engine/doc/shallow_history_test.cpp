// A document loaded from a shallow snapshot: its lists, movable lists and
// texts keep working on top of the root's state. Checkouts between the
// versions after the root bring back elements and characters that only the
// root's state holds, and later updates from either side converge.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <vector>

#include "engine/blob/blob_header.h"
#include "engine/blob/fast_snapshot.h"
#include "tests/engine/doc/doc_fixtures.h"
#include "tests/engine/doc/random_edits.h"

namespace quib {
namespace {

using namespace random_edits;

using Bytes = std::vector<std::uint8_t>;

void edit_sequence(QuibDoc& d, std::mt19937& rng) {
  static void (*const kEdits[])(QuibDoc&, std::mt19937&) = {edit_list, edit_movable_list, edit_text};
  kEdits[rng() % std::size(kEdits)](d, rng);
}

void sync(QuibDoc& to, QuibDoc& from) {
  auto blob = from.export_blob(ExportMode::updates(to.oplog_vv()));
  ASSERT_TRUE(blob) << blob.error().message();
  auto status = to.import(*blob);
  ASSERT_TRUE(status) << status.error().message();
}

// `steps` random edits by three peers, who now and then sync; each step's
// version is appended to `seen`.
void random_steps(std::vector<QuibDoc>& docs, std::mt19937& rng, int steps, std::vector<Frontiers>& seen) {
  for (int step = 0; step < steps; ++step) {
    QuibDoc& d = docs[rng() % docs.size()];
    if (rng() % 5 == 0) {
      QuibDoc& from = docs[rng() % docs.size()];
      if (&from != &d) {
        ASSERT_NO_FATAL_FAILURE(sync(d, from));
      }
    } else {
      for (std::uint32_t n = 1 + rng() % 2; n > 0; --n) ASSERT_NO_FATAL_FAILURE(edit_sequence(d, rng));
      d.commit();
    }
    seen.push_back(d.oplog_frontiers());
  }
}

void sync_all(std::vector<QuibDoc>& docs) {
  for (QuibDoc& to : docs) {
    for (QuibDoc& from : docs) {
      if (&to != &from) {
        ASSERT_NO_FATAL_FAILURE(sync(to, from));
      }
    }
  }
}

FastSnapshotBody sections_of(const Bytes& blob) {
  auto parsed = parse_header(ByteView(blob.data(), blob.size()), true);
  EXPECT_TRUE(parsed);
  auto body = parse_snapshot_sections(SharedBytes::copy_of(parsed->body));
  EXPECT_TRUE(body) << body.error().message();
  return body ? *body : FastSnapshotBody();
}

struct Case {
  const char* name;
  int steps_after_root;
  bool state_section;  // more than 256 ops after the root
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class ShallowHistory : public ::testing::TestWithParam<Case> {};

// Three peers edit a list, a movable list and a text, sync fully (the
// root), and edit on. The copy loaded from a shallow snapshot at the root
// shows every version after it as the whole document does, forwards,
// backwards and shuffled, and keeps converging with the peers.
TEST_P(ShallowHistory, ShowsEveryVersionAfterItsRootAndTakesUpdates) {
  for (std::uint32_t seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    std::vector<QuibDoc> docs;
    for (PeerID p = 1; p <= 3; ++p) docs.push_back(auto_doc(p));
    std::vector<Frontiers> before_root;
    ASSERT_NO_FATAL_FAILURE(random_steps(docs, rng, 30, before_root));
    // One change on top of everything, which every later change descends
    // from: the root.
    ASSERT_NO_FATAL_FAILURE(sync_all(docs));
    ASSERT_NO_FATAL_FAILURE(edit_sequence(docs[0], rng));
    docs[0].commit();
    for (std::size_t i = 1; i < docs.size(); ++i) ASSERT_NO_FATAL_FAILURE(sync(docs[i], docs[0]));
    const Frontiers root = docs[0].oplog_frontiers();
    ASSERT_EQ(root.size(), 1u);
    std::vector<Frontiers> after_root{root};
    ASSERT_NO_FATAL_FAILURE(random_steps(docs, rng, GetParam().steps_after_root, after_root));

    QuibDoc& full = docs[0];
    for (std::size_t i = 1; i < docs.size(); ++i) ASSERT_NO_FATAL_FAILURE(sync(full, docs[i]));
    full.set_hide_empty_root_containers(true);
    auto blob = full.export_blob(ExportMode::ShallowSnapshot{root});
    ASSERT_TRUE(blob) << blob.error().message();
    ASSERT_EQ(sections_of(*blob).state_bytes.has_value(), GetParam().state_section);
    ASSERT_FALSE(sections_of(*blob).shallow_root_state_bytes.empty());
    auto loaded = QuibDoc::from_snapshot(*blob);
    ASSERT_TRUE(loaded) << loaded.error().message();
    QuibDoc copy = std::move(*loaded);
    copy.set_hide_empty_root_containers(true);
    ASSERT_EQ(seen_in(copy), seen_in(full));
    ASSERT_EQ(copy.oplog_vv(), full.oplog_vv());

    std::vector<Seen> want;
    for (const Frontiers& v : after_root) {
      ASSERT_TRUE(full.checkout(v));
      want.push_back(seen_in(full));
    }
    ASSERT_TRUE(full.checkout_to_latest());
    std::vector<std::size_t> visits(after_root.size());
    std::iota(visits.begin(), visits.end(), 0);
    std::vector<std::size_t> shuffled = visits;
    std::shuffle(shuffled.begin(), shuffled.end(), rng);
    visits.insert(visits.end(), shuffled.begin(), shuffled.end());
    visits.insert(visits.end(), shuffled.rbegin(), shuffled.rend());
    for (std::size_t i : visits) {
      ASSERT_TRUE(copy.checkout(after_root[i])) << debug_string(after_root[i]);
      const Seen got = seen_in(copy);
      ASSERT_EQ(got, want[i]) << debug_string(after_root[i]);
    }
    ASSERT_TRUE(copy.checkout_to_latest());

    // Later edits of the peers and of the copy travel as updates both ways.
    std::vector<Frontiers> later;
    ASSERT_NO_FATAL_FAILURE(random_steps(docs, rng, 20, later));
    for (QuibDoc& d : docs) ASSERT_NO_FATAL_FAILURE(sync(copy, d));
    ASSERT_TRUE(copy.set_peer_id(4));
    for (int i = 0; i < 6; ++i) {
      ASSERT_NO_FATAL_FAILURE(edit_sequence(copy, rng));
      copy.commit();
    }
    for (std::size_t i = 1; i < docs.size(); ++i) ASSERT_NO_FATAL_FAILURE(sync(full, docs[i]));
    ASSERT_NO_FATAL_FAILURE(sync(full, copy));
    ASSERT_EQ(seen_in(copy), seen_in(full));

    // The copy's own snapshot is shallow at the same root and loads alike.
    auto again = copy.export_blob(ExportMode::snapshot());
    ASSERT_TRUE(again) << again.error().message();
    auto reloaded = QuibDoc::from_snapshot(*again);
    ASSERT_TRUE(reloaded) << reloaded.error().message();
    reloaded->set_hide_empty_root_containers(true);
    EXPECT_EQ(seen_in(*reloaded), seen_in(full));
    ASSERT_TRUE(reloaded->checkout(root));
    ASSERT_TRUE(full.checkout(root));
    EXPECT_EQ(seen_in(*reloaded), seen_in(full));
  }
}

// Peer 2 edits before the root (so part of its history is trimmed), then
// both peers edit concurrently on top of the root: a1 and b1 both depend on
// it alone. Moving between the two branches replays each from the root's
// state, and brings back elements and characters of the trimmed history
// that the other branch deleted or moved.
TEST(ShallowRoot, ConcurrentBranchesAfterTheRootStartFromItsState) {
  QuibDoc a = auto_doc(1);
  QuibDoc b = auto_doc(2);
  ListHandler list = root_of<ListHandler>(a, "l", ContainerType::List);
  MovableListHandler ml = root_of<MovableListHandler>(a, "ml", ContainerType::MovableList);
  ASSERT_TRUE(list.insert(0, i64(1)));
  ASSERT_TRUE(ml.insert(0, i64(1)));
  ASSERT_TRUE(a.get_text("t").insert(0, "hello"));
  a.commit();
  ASSERT_NO_FATAL_FAILURE(sync(b, a));
  ASSERT_TRUE(root_of<ListHandler>(b, "l", ContainerType::List).insert(1, i64(2)));
  ASSERT_TRUE(root_of<MovableListHandler>(b, "ml", ContainerType::MovableList).insert(1, i64(2)));
  ASSERT_TRUE(b.get_text("t").insert(5, " world"));
  ASSERT_TRUE(b.get_text("t").mark(0, 5, "bold", QuibValue::from_bool(true)));
  b.commit();
  ASSERT_NO_FATAL_FAILURE(sync(a, b));
  ASSERT_TRUE(ml.insert(2, i64(3)));
  a.commit();
  const Frontiers root = a.oplog_frontiers();
  ASSERT_EQ(root.size(), 1u);
  ASSERT_NO_FATAL_FAILURE(sync(b, a));

  ASSERT_TRUE(list.delete_range(0, 2));
  ASSERT_TRUE(ml.mov(0, 2));
  ASSERT_TRUE(a.get_text("t").delete_range(3, 5));
  a.commit();
  const Frontiers a1 = a.oplog_frontiers();
  ASSERT_TRUE(root_of<ListHandler>(b, "l", ContainerType::List).insert(1, i64(4)));
  ASSERT_TRUE(root_of<MovableListHandler>(b, "ml", ContainerType::MovableList).set(1, i64(5)));
  ASSERT_TRUE(root_of<MovableListHandler>(b, "ml", ContainerType::MovableList).delete_range(0, 1));
  ASSERT_TRUE(b.get_text("t").mark(2, 8, "link", i64(7)));
  ASSERT_TRUE(b.get_text("t").insert(1, "ü"));
  b.commit();
  const Frontiers b1 = b.oplog_frontiers();
  ASSERT_NO_FATAL_FAILURE(sync(a, b));
  const Frontiers both = a.oplog_frontiers();
  ASSERT_EQ(both.size(), 2u);

  a.set_hide_empty_root_containers(true);
  auto blob = a.export_blob(ExportMode::ShallowSnapshot{root});
  ASSERT_TRUE(blob) << blob.error().message();
  ASSERT_FALSE(sections_of(*blob).shallow_root_state_bytes.empty());
  auto loaded = QuibDoc::from_snapshot(*blob);
  ASSERT_TRUE(loaded) << loaded.error().message();
  QuibDoc& shallow = *loaded;
  shallow.set_hide_empty_root_containers(true);

  const Frontiers versions[] = {root, a1, b1, both};
  std::vector<Seen> want;
  for (const Frontiers& v : versions) {
    ASSERT_TRUE(a.checkout(v));
    want.push_back(seen_in(a));
  }
  // Every version from every other one.
  for (std::size_t from = 0; from < std::size(versions); ++from) {
    for (std::size_t to = 0; to < std::size(versions); ++to) {
      SCOPED_TRACE(debug_string(versions[from]) + " to " + debug_string(versions[to]));
      ASSERT_TRUE(shallow.checkout(versions[from]));
      ASSERT_EQ(seen_in(shallow), want[from]);
      ASSERT_TRUE(shallow.checkout(versions[to]));
      ASSERT_EQ(seen_in(shallow), want[to]);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Sequences, ShallowHistory,
                         ::testing::Values(Case{"ReplayedFromTheRoot", 25, false},
                                           Case{"WithTheLatestState", 220, true}),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quib
