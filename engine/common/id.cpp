/*
 * Converts op ids to and from their byte, compact and text forms, and does the run arithmetic on
 * counter spans. A span's direction comes from the order of its two ends, so slicing and merging
 * branch on it and the end stays exclusive both ways. Joining runs takes two steps: is_mergeable
 * decides whether the next run fits, and merge then relies on that answer without checking it
 * again.
 */
#include "engine/common/id.h"

#include <algorithm>

#include "engine/common/assert.h"

namespace quib {

std::array<std::uint8_t, 12> ID::to_bytes() const {
  std::array<std::uint8_t, 12> out{};
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(peer >> (56 - 8 * i));
  // Going through unsigned keeps the bit pattern, so counter -1 is written as FF FF FF FF and,
  // compared as bytes, sorts after the non-negative counters of its peer, unlike in ID's own
  // order.
  auto c = static_cast<std::uint32_t>(counter);
  for (int i = 0; i < 4; ++i) out[8 + i] = static_cast<std::uint8_t>(c >> (24 - 8 * i));
  return out;
}

std::expected<ID, std::string> ID::from_bytes(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != 12) {
    return std::unexpected(fmt::format("Invalid ID bytes. Expected 12 bytes but got {} bytes", bytes.size()));
  }
  PeerID p = 0;
  for (int i = 0; i < 8; ++i) p = (p << 8) | bytes[i];
  std::uint32_t c = 0;
  for (int i = 8; i < 12; ++i) c = (c << 8) | bytes[i];
  return ID(p, static_cast<Counter>(c));
}

std::expected<CompactId, ID> ID::try_compact() const {
  // kCounterMax XOR 0x7FFFFFFF is 0, the stored word that no representable id may have.
  if (counter == kCounterMax) return std::unexpected(*this);
  return CompactId(peer, counter);
}

std::expected<CompactIdLp, IdLp> IdLp::try_compact() const {
  if (lamport == kLamportMax) return std::unexpected(*this);
  return CompactIdLp(peer, lamport);
}

CompactIdLp IdLp::compact() const {
  QUIB_ASSERT_MSG(lamport != kLamportMax, "IdLp {} has no compact form", *this);
  return CompactIdLp(peer, lamport);
}

CompactId CompactId::inc(std::int32_t offset) const {
  Counter c = wrapping_add(counter(), offset);
  // Only landing exactly on kCounterMax stops the process; a larger offset wraps past it to
  // negative counters.
  QUIB_ASSERT_MSG(c != kCounterMax, "CompactId::inc reached the counter {}, which has no compact form", c);
  return CompactId(peer, c);
}

void CounterSpan::set_start(Counter c) {
  // Clamping at end leaves an empty span rather than a reversed one: 3~8 with c = 10 becomes 8~8,
  // and 8~3 with c = 1 becomes 3~3.
  start = start < end ? std::min(c, end) : std::max(c, end);
}

CounterSpan CounterSpan::slice(std::uint32_t from, std::uint32_t to) const {
  if (from > to) fatal("assertion failed: from <= to");
  if (to - from > content_len()) fatal("assertion failed: len <= self.content_len()");
  if (start < end) return CounterSpan(wrapping_add(start, from), wrapping_add(start, to));
  // A descending span counts its offsets downwards: 8~3 sliced 1..3 gives 7~5, the counters 7 and
  // 6.
  return CounterSpan(wrapping_add(start, -static_cast<std::int64_t>(from)),
                     wrapping_add(start, -static_cast<std::int64_t>(to)));
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> IdSpan::overlap_offsets(const IdSpan& a, const IdSpan& b) {
  if (a.peer != b.peer) return std::nullopt;
  // The 64-bit ends keep the subtractions below from overflowing. For a = 3~8 and b = 5~10 the
  // result is (0, 3), counters 5 to 7; ranges that merely touch give none.
  std::int64_t a_lo = std::min(a.counter.start, a.counter.end), a_hi = std::max(a.counter.start, a.counter.end);
  std::int64_t b_lo = std::min(b.counter.start, b.counter.end), b_hi = std::max(b.counter.start, b.counter.end);
  if (a_lo >= b_hi || a_hi <= b_lo) return std::nullopt;
  return std::pair(static_cast<std::uint32_t>(std::max(a_lo, b_lo) - b_lo),
                   static_cast<std::uint32_t>(std::min(a_hi, b_hi) - b_lo));
}

bool IdSpan::is_mergeable(const IdSpan& b) const {
  const IdSpan& a = *this;
  if (a.peer != b.peer) return false;
  // Widened so that the +1 and -1 below cannot overflow at the counter limits.
  std::int64_t as = a.counter.start, ae = a.counter.end, bs = b.counter.start;
  bool a_one = a.content_len() == 1, b_one = b.content_len() == 1;
  // A single id has no meaningful direction, 5~6 and 5~4 both hold just 5, so a neighbour on
  // either side fits.
  if (a_one && b_one) return bs == as + 1 || bs == as - 1;
  // The longer run sets the direction: 4~5 accepts 3~1, since 4 comes just before 3 going down.
  if (a_one) return b.counter.is_ascending() ? as == bs - 1 : as == bs + 1;
  if (b_one) return bs == ae;
  return bs == ae && a.counter.is_ascending() == b.counter.is_ascending();
}

void IdSpan::merge(const IdSpan& b) {
  bool a_one = content_len() == 1, b_one = b.content_len() == 1;
  std::int64_t as = counter.start, bs = b.counter.start;
  if (a_one && b_one) {
    // The second id fixes the direction: 5~6 joined with 4~5 becomes 5~3, holding 5 and 4.
    if (bs == as + 1) counter.end = wrapping_add(counter.start, 2);
    else if (bs == as - 1) counter.end = wrapping_add(counter.start, -2);
    return;
  }
  if (b_one) {
    // The end of b cannot be copied, as b may be stored the other way round: 3~6 joined with 6~5
    // must become 3~7.
    counter.end = wrapping_add(counter.end, counter.is_ascending() ? 1 : -1);
    return;
  }
  // Also serves a single id followed by a longer run, which takes over that run's direction.
  counter.end = b.counter.end;
}

void display_fmt(std::string& s, const ID& id) { fmt::format_to(std::back_inserter(s), "{}@{}", id.counter, id.peer); }
void display_fmt(std::string& s, const IdLp& id) { fmt::format_to(std::back_inserter(s), "L{}@{}", id.lamport, id.peer); }
void display_fmt(std::string& s, const CounterSpan& span) {
  fmt::format_to(std::back_inserter(s), "{}~{}", span.start, span.end);
}
void display_fmt(std::string& s, const TreeID& id) { display_fmt(s, id.id()); }

void debug_fmt(DebugOut& out, const ID& id) { out.write(display_string(id)); }
void debug_fmt(DebugOut& out, const IdLp& id) { out.write(display_string(id)); }
void debug_fmt(DebugOut& out, const CounterSpan& span) { out.write(display_string(span)); }
void debug_fmt(DebugOut& out, const IdSpan& span) {
  DebugStruct(out, "IdSpan").field("peer", span.peer).field("counter", span.counter).finish();
}
void debug_fmt(DebugOut& out, const TreeID& id) {
  DebugStruct(out, "TreeID").field("peer", id.peer).field("counter", id.counter).finish();
}
void debug_fmt(DebugOut& out, const CompactId& id) {
  // Prints the decoded counter, not the stored word.
  DebugStruct(out, "CompactId").field("peer", id.peer).field("counter", id.counter()).finish();
}
void debug_fmt(DebugOut& out, const CompactIdLp& id) {
  DebugStruct(out, "CompactIdLp").field("peer", id.peer).field("lamport", id.lamport()).finish();
}
void debug_fmt(DebugOut& out, const IdFull& id) {
  DebugStruct(out, "IdFull").field("peer", id.peer).field("lamport", id.lamport).field("counter", id.counter).finish();
}

}  // namespace quib
