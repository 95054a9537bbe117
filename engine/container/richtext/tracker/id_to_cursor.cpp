/*
 * Maps each peer's op counters to rope leaves, deleted ids or moves, held as a sorted list of
 * entries. push grows a list at its end, lengthening the last entry where it can. get_insert and
 * update_insert both start from entry_at: one reads the leaf of a single element, the other
 * rewrites the leaves of a counter range after the rope has moved elements. The binary search
 * relies on a peer's ops being pushed in rising counter order, which push does not check.
 */
#include "engine/container/richtext/tracker/id_to_cursor.h"

#include <algorithm>

#include "engine/common/assert.h"

namespace quib {

namespace {

constexpr std::uint32_t kMaxInsertEntry = 256;
constexpr std::uint32_t kMaxMergedEntry = 255;

// An insert is absorbed only if it is one element in the same leaf as the last run, so elements
// added one by one share an entry. Entries of different kinds never combine, and neither do two
// moves.
bool can_absorb(const OpCursor& last, const OpCursor& next) {
  if (const auto* a = std::get_if<LeafRuns>(&last.v)) {
    const auto* b = std::get_if<LeafRuns>(&next.v);
    return b && b->len() == 1 && a->runs().back().leaf == b->runs().back().leaf;
  }
  if (const auto* a = std::get_if<IdSpan>(&last.v)) {
    const auto* b = std::get_if<IdSpan>(&next.v);
    return b && a->is_mergeable(*b);
  }
  return false;
}

void absorb(OpCursor& last, const OpCursor& next) {
  if (auto* a = std::get_if<LeafRuns>(&last.v)) {
    const auto& b = std::get<LeafRuns>(next.v);
    QUIB_ASSERT_MSG(b.len() == 1, "assertion failed: b.len == 1");
    a->grow_last(1);
  } else {
    std::get<IdSpan>(last.v).merge(std::get<IdSpan>(next.v));
  }
}

}  // namespace

std::uint32_t OpCursor::rle_len() const {
  if (const auto* runs = std::get_if<LeafRuns>(&v)) return runs->len();
  if (const auto* del = std::get_if<IdSpan>(&v)) return del->content_len();
  return 1;
}

// Adds up run lengths until the sum passes `offset`. With runs of 3 and 4, offset 3 falls in the
// second run, since 3 is not above 3 but 7 is.
LeafIndex LeafRuns::leaf_at(std::uint32_t offset) const {
  std::uint64_t end = 0;
  for (const LeafRun& run : runs()) {
    end += run.len;
    if (end > offset) return run.leaf;
  }
  QUIB_PANIC("internal error: offset {} lies past the {} elements of an insert entry", offset, len_);
}

// Rebuilds the runs with from..to cut out and one run for `leaf` in its place. A run of 10 in leaf
// A, updated at 3..6 to B, becomes A 3, B 3, A 4; the total length does not change.
void LeafRuns::update(std::uint32_t from, std::uint32_t to, LeafIndex leaf) {
  if (from >= to) return;
  std::span<const LeafRun> runs = this->runs();
  std::vector<LeafRun> out;
  out.reserve(runs.size() + 2);
  std::uint32_t pos = 0;
  bool placed = false;
  for (const LeafRun& run : runs) {
    std::uint32_t run_start = pos, run_end = pos + run.len;
    pos = run_end;
    if (run_end <= from) {
      out.push_back(run);
      continue;
    }
    if (run_start >= to) {
      if (!placed) {
        out.push_back(LeafRun{leaf, to - from});
        placed = true;
      }
      out.push_back(run);
      continue;
    }
    if (run_start < from) out.push_back(LeafRun{run.leaf, from - run_start});
    // A range that crosses several runs is written once, at the first run it touches; later runs
    // add only what reaches past `to`.
    if (!placed) {
      out.push_back(LeafRun{leaf, to - from});
      placed = true;
    }
    if (run_end > to) out.push_back(LeafRun{run.leaf, run_end - to});
  }
  QUIB_ASSERT_MSG(placed, "assertion failed: to <= self.rle_len()");
  if (out.size() == 1) {
    one_ = out.front();
    many_.clear();
  } else {
    many_ = std::move(out);
  }
}

// With entries at 0, 5 and 9, counter 7 gives index 1. The entry found may end before `counter`
// where ops left a gap, so callers must compare the offset with its length.
std::size_t IdToCursor::entry_at(const List& list, Counter counter) {
  auto it = std::upper_bound(list.begin(), list.end(), counter,
                             [](Counter c, const CursorEntry& e) { return c < e.counter; });
  QUIB_ASSERT_MSG(it != list.begin(), "internal error: counter {} lies before the first cursor entry {}", counter,
                  list.front().counter);
  return static_cast<std::size_t>(it - list.begin()) - 1;
}

void IdToCursor::push(PeerID peer, Counter counter, OpCursor cursor) {
  List& list = map_[peer];
  if (!list.empty()) {
    CursorEntry& last = list.back();
    if (last.end() == counter && can_absorb(last.cursor, cursor) &&
        last.cursor.rle_len() + cursor.rle_len() <= kMaxMergedEntry) {
      absorb(last.cursor, cursor);
      return;
    }
  }
  // An insert of 600 elements becomes entries of 256, 256 and 88. Only the last of them can still
  // grow, as 256 is already over the merge limit.
  if (const auto* runs = std::get_if<LeafRuns>(&cursor.v); runs && runs->len() > kMaxInsertEntry) {
    QUIB_ASSERT_MSG(runs->runs().size() == 1, "assertion failed: set.set.len() == 1");
    LeafIndex leaf = runs->runs().front().leaf;
    std::uint32_t left = runs->len();
    Counter c = counter;
    while (left > 0) {
      std::uint32_t n = std::min(left, kMaxInsertEntry);
      list.push_back(CursorEntry{c, OpCursor::insert(leaf, n)});
      c += static_cast<Counter>(n);
      left -= n;
    }
    return;
  }
  list.push_back(CursorEntry{counter, std::move(cursor)});
}

void IdToCursor::push_unmerged(PeerID peer, Counter counter, OpCursor cursor) {
  map_[peer].push_back(CursorEntry{counter, std::move(cursor)});
}

std::optional<LeafIndex> IdToCursor::get_insert(ID id) const {
  auto it = map_.find(id.peer);
  if (it == map_.end() || it->second.empty()) return std::nullopt;
  const CursorEntry& e = it->second[entry_at(it->second, id.counter)];
  std::int64_t offset = static_cast<std::int64_t>(id.counter) - e.counter;
  if (offset >= e.cursor.rle_len()) return std::nullopt;
  if (const auto* runs = std::get_if<LeafRuns>(&e.cursor.v)) return runs->leaf_at(static_cast<std::uint32_t>(offset));
  if (const auto* move = std::get_if<OpCursor::Move>(&e.cursor.v)) {
    QUIB_ASSERT_MSG(offset == 0, "assertion failed: pos == 0");
    return move->to;
  }
  QUIB_PANIC("internal error: get_insert on the delete entry at {:?}", ID(id.peer, e.counter));
}

void IdToCursor::update_insert(const IdSpan& span, LeafIndex leaf) {
  auto it = map_.find(span.peer);
  QUIB_ASSERT_MSG(it != map_.end(), "internal error: update_insert for peer {}, which has no cursor entries",
                  span.peer);
  List& list = it->second;
  std::int64_t t = span.counter.start, end = span.counter.end;
  // `t` is the next counter to repoint. With entries 0..256 and 256..400 and the span 250..260,
  // the first gets offsets 250..256 and the second 0..4.
  for (std::size_t i = entry_at(list, span.counter.start); i < list.size() && t < end; ++i) {
    CursorEntry& e = list[i];
    std::int64_t len = e.cursor.rle_len();
    if (t >= e.counter + len) break;
    std::int64_t to = std::min(len, end - e.counter);
    std::int64_t from = t - e.counter;
    QUIB_ASSERT_MSG(from <= to, "assertion failed: from <= to");
    auto* runs = std::get_if<LeafRuns>(&e.cursor.v);
    if (!runs) {
      if (std::holds_alternative<OpCursor::Move>(e.cursor.v)) QUIB_PANIC("update_insert on Move");
      QUIB_PANIC("update_insert on Delete");
    }
    runs->update(static_cast<std::uint32_t>(from), static_cast<std::uint32_t>(to), leaf);
    t = e.counter + to;
  }
  QUIB_ASSERT_MSG(t == end, "assertion failed: update_insert reached counter {} of the span ending at {}", t, end);
}

}  // namespace quib
