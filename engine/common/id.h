// Identifiers of ops and their runs.
//
// Every edit is an op stamped with the peer that authored it, that peer's op
// counter and a Lamport time. These are plain values: copied freely, owning
// nothing. Text forms: ID "5@42" (counter@peer), IdLp "L7@42", CounterSpan
// "3~8"; the other types print in the struct form of engine/common/debug.h.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "engine/common/debug.h"

namespace quib {

using PeerID = std::uint64_t;
using Counter = std::int32_t;
using Lamport = std::uint32_t;

// The reserved peer that no real peer uses (`PeerID::MAX`).
inline constexpr PeerID kPeerIdMax = std::numeric_limits<PeerID>::max();
inline constexpr Counter kCounterMax = std::numeric_limits<Counter>::max();
inline constexpr Lamport kLamportMax = std::numeric_limits<Lamport>::max();

// Counter arithmetic that wraps in 32 bits (two's complement) without
// undefined behaviour.
constexpr Counter wrapping_add(Counter a, std::int64_t b) {
  return static_cast<Counter>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}
// Counter addition that saturates at kCounterMax (and at the minimum).
constexpr Counter saturating_add(Counter a, std::int64_t b) {
  std::int64_t r = static_cast<std::int64_t>(a) + b;
  if (r > kCounterMax) return kCounterMax;
  if (r < std::numeric_limits<Counter>::min()) return std::numeric_limits<Counter>::min();
  return static_cast<Counter>(r);
}

struct CompactId;
struct CompactIdLp;
struct IdSpan;

// The identity of one op. Ordered by peer (unsigned), then counter (signed).
struct ID {
  PeerID peer = 0;
  Counter counter = 0;

  constexpr ID() = default;
  constexpr ID(PeerID p, Counter c) : peer(p), counter(c) {}

  friend constexpr bool operator==(const ID&, const ID&) = default;
  friend constexpr auto operator<=>(const ID&, const ID&) = default;

  // The 12-byte key form: peer big-endian, then counter big-endian.
  std::array<std::uint8_t, 12> to_bytes() const;
  // Reads the key form. Fails, with "Invalid ID bytes. Expected 12 bytes but
  // got N bytes", unless `bytes` holds exactly 12 bytes.
  static std::expected<ID, std::string> from_bytes(std::span<const std::uint8_t> bytes);

  // The id `n` counters further on (32-bit wrapping).
  constexpr ID inc(std::int32_t n) const { return ID(peer, wrapping_add(counter, n)); }
  // The span of `len` ids starting here.
  IdSpan to_span(std::uint32_t len) const;
  // The compact form, or this id back when the counter is kCounterMax.
  std::expected<CompactId, ID> try_compact() const;
};

// An op identified by its Lamport time. Ordered by lamport, then peer.
struct IdLp {
  Lamport lamport = 0;
  PeerID peer = 0;

  constexpr IdLp() = default;
  constexpr IdLp(PeerID p, Lamport l) : lamport(l), peer(p) {}

  friend constexpr bool operator==(const IdLp&, const IdLp&) = default;
  friend constexpr auto operator<=>(const IdLp&, const IdLp&) = default;

  // The compact form, or this id back when lamport is kLamportMax.
  std::expected<CompactIdLp, IdLp> try_compact() const;
  // Requires: lamport != kLamportMax (stops the process otherwise).
  CompactIdLp compact() const;
};

// An op id with its Lamport time. Equality is field-wise.
struct IdFull {
  PeerID peer = 0;
  Lamport lamport = 0;
  Counter counter = 0;

  constexpr IdFull() = default;
  constexpr IdFull(PeerID p, Lamport l, Counter c) : peer(p), lamport(l), counter(c) {}
  friend constexpr bool operator==(const IdFull&, const IdFull&) = default;

  constexpr ID id() const { return ID(peer, counter); }
  constexpr IdLp idlp() const { return IdLp(peer, lamport); }
  // The id `n` atoms further on: lamport and counter advance together.
  constexpr IdFull inc(std::int32_t n) const {
    return IdFull(peer, static_cast<Lamport>(lamport + static_cast<std::uint32_t>(n)), wrapping_add(counter, n));
  }
};

// The id of a tree node: the id of the op that created it. Ordered by peer
// (unsigned), then counter (signed).
struct TreeID {
  PeerID peer = 0;
  Counter counter = 0;

  constexpr TreeID() = default;
  constexpr TreeID(PeerID p, Counter c) : peer(p), counter(c) {}
  constexpr explicit TreeID(ID id) : peer(id.peer), counter(id.counter) {}
  friend constexpr bool operator==(const TreeID&, const TreeID&) = default;
  friend constexpr auto operator<=>(const TreeID&, const TreeID&) = default;

  constexpr ID id() const { return ID(peer, counter); }
  // The reserved id that stands for the parent of deleted nodes.
  static constexpr TreeID delete_root() { return TreeID(kPeerIdMax, kCounterMax); }
  constexpr bool is_delete_root() const { return *this == delete_root(); }
};

// An ID whose counter is stored as counter XOR 0x7FFFFFFF, so that the stored
// word is never 0 for a representable id. kCounterMax has no compact form.
struct CompactId {
  PeerID peer = 0;

  constexpr CompactId(PeerID p, Counter c) : peer(p), stored_(static_cast<std::uint32_t>(c) ^ 0x7FFFFFFFu) {}

  constexpr Counter counter() const { return static_cast<Counter>(stored_ ^ 0x7FFFFFFFu); }
  constexpr ID to_id() const { return ID(peer, counter()); }
  constexpr std::uint32_t stored() const { return stored_; }
  // Same peer, counter + offset (32-bit wrapping). A result of kCounterMax
  // stops the process.
  CompactId inc(std::int32_t offset) const;

  friend constexpr bool operator==(const CompactId&, const CompactId&) = default;

 private:
  std::uint32_t stored_;
};

// An IdLp whose Lamport time is stored as its bitwise NOT. kLamportMax has
// no compact form.
struct CompactIdLp {
  PeerID peer = 0;

  constexpr CompactIdLp(PeerID p, Lamport l) : peer(p), stored_(~l) {}

  constexpr Lamport lamport() const { return ~stored_; }
  constexpr IdLp to_id() const { return IdLp(peer, lamport()); }
  constexpr std::uint32_t stored() const { return stored_; }

  friend constexpr bool operator==(const CompactIdLp&, const CompactIdLp&) = default;
  // Same order as IdLp.
  friend constexpr auto operator<=>(const CompactIdLp& a, const CompactIdLp& b) {
    return a.to_id() <=> b.to_id();
  }

 private:
  std::uint32_t stored_;
};

// A run of consecutive counters of one peer. Ascending when start < end (the
// counters start..end-1), descending when start > end (start down to end+1),
// empty when equal. Its length is |end - start|.
struct CounterSpan {
  Counter start = 0;
  Counter end = 0;

  constexpr CounterSpan() = default;
  constexpr CounterSpan(Counter s, Counter e) : start(s), end(e) {}
  friend constexpr bool operator==(const CounterSpan&, const CounterSpan&) = default;

  constexpr std::uint32_t content_len() const {
    std::int64_t d = static_cast<std::int64_t>(end) - start;
    return static_cast<std::uint32_t>(d < 0 ? -d : d);
  }
  constexpr bool is_ascending() const { return start < end; }
  constexpr bool is_empty() const { return start == end; }
  // Smallest and one past the largest counter held, whatever the direction.
  constexpr Counter min() const { return start < end ? start : wrapping_add(end, 1); }
  constexpr Counter norm_end() const { return start < end ? end : wrapping_add(start, 1); }
  // Whether the counter lies in the span.
  constexpr bool contains(Counter c) const {
    return start < end ? (start <= c && c < end) : (start > end && end < c && c <= start);
  }

  // Moves start to c without passing end.
  void set_start(Counter c);
  // The part between the unsigned offsets from..to, counted from start in
  // the span's direction. Requires: from <= to and to - from <=
  // content_len() (stops the process otherwise).
  CounterSpan slice(std::uint32_t from, std::uint32_t to) const;
};

// A run of consecutive op ids of one peer.
struct IdSpan {
  PeerID peer = 0;
  CounterSpan counter;

  constexpr IdSpan() = default;
  constexpr IdSpan(PeerID p, Counter start, Counter end) : peer(p), counter(start, end) {}
  constexpr IdSpan(PeerID p, CounterSpan c) : peer(p), counter(c) {}
  friend constexpr bool operator==(const IdSpan&, const IdSpan&) = default;

  constexpr std::uint32_t content_len() const { return counter.content_len(); }
  constexpr bool is_empty() const { return counter.is_empty(); }
  constexpr ID id_start() const { return ID(peer, counter.start); }
  // The first id past the span (exclusive end), for an ascending span.
  constexpr ID id_end() const { return ID(peer, counter.end); }
  constexpr bool contains(ID id) const { return id.peer == peer && counter.contains(id.counter); }

  // Where a and b overlap, as offsets from b's low end; none when the peers
  // differ or the ranges do not overlap.
  static std::optional<std::pair<std::uint32_t, std::uint32_t>> overlap_offsets(const IdSpan& a,
                                                                                const IdSpan& b);
  // Whether `next` continues this span at its end (see merge).
  bool is_mergeable(const IdSpan& next) const;
  // Extends this span by `next`. Requires: is_mergeable(next).
  void merge(const IdSpan& next);
};

inline IdSpan ID::to_span(std::uint32_t len) const { return IdSpan(peer, counter, wrapping_add(counter, len)); }

// ---- Text forms. --------------------------------------------------------------

void display_fmt(std::string& s, const ID& id);
void display_fmt(std::string& s, const IdLp& id);
void display_fmt(std::string& s, const CounterSpan& span);
void display_fmt(std::string& s, const TreeID& id);  // same text as an ID

void debug_fmt(DebugOut& out, const ID& id);
void debug_fmt(DebugOut& out, const IdLp& id);
void debug_fmt(DebugOut& out, const CounterSpan& span);
void debug_fmt(DebugOut& out, const IdSpan& span);
void debug_fmt(DebugOut& out, const TreeID& id);
void debug_fmt(DebugOut& out, const CompactId& id);
void debug_fmt(DebugOut& out, const CompactIdLp& id);
void debug_fmt(DebugOut& out, const IdFull& id);

// Mixing for the engine's hash tables of small integer keys.
constexpr std::size_t hash_mix(std::uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return static_cast<std::size_t>(x);
}

// Hasher for tables keyed by PeerID.
struct PeerHash {
  std::size_t operator()(PeerID p) const noexcept { return hash_mix(p); }
};

}  // namespace quib

template <>
struct std::hash<quib::ID> {
  std::size_t operator()(const quib::ID& id) const noexcept {
    return quib::hash_mix(id.peer ^ (static_cast<std::uint64_t>(static_cast<std::uint32_t>(id.counter)) << 17));
  }
};
template <>
struct std::hash<quib::IdLp> {
  std::size_t operator()(const quib::IdLp& id) const noexcept {
    return quib::hash_mix(id.peer ^ (static_cast<std::uint64_t>(id.lamport) << 17));
  }
};
template <>
struct std::hash<quib::TreeID> {
  std::size_t operator()(const quib::TreeID& id) const noexcept { return std::hash<quib::ID>{}(id.id()); }
};
template <>
struct std::hash<quib::CompactIdLp> {
  std::size_t operator()(const quib::CompactIdLp& id) const noexcept {
    return std::hash<quib::IdLp>{}(id.to_id());
  }
};

QUIB_FMT_DEBUG(quib::ID);
QUIB_FMT_DEBUG(quib::IdLp);
QUIB_FMT_DEBUG(quib::IdFull);
QUIB_FMT_DEBUG(quib::TreeID);
QUIB_FMT_DEBUG(quib::CompactId);
QUIB_FMT_DEBUG(quib::CompactIdLp);
QUIB_FMT_DEBUG(quib::CounterSpan);
QUIB_FMT_DEBUG(quib::IdSpan);
