// Versions of a document: version vectors and frontiers.
//
// A VersionVector holds, per peer, the exclusive end counter of that peer's
// ops in the version (the number of them); a missing peer counts as 0, and an
// entry of 0 or less behaves exactly like a missing one in equality and
// order. ImVersionVector is the same mapping in a persistent hash trie:
// copies are O(1) and share structure, and a change copies only the path it
// touches.
//
// Frontiers name a version by its latest ops, at most one per peer, each by
// the op's own (inclusive) counter: empty, one id inline, or a shared map
// from peer to counter. Frontiers compare as sets of ids, whatever their form.
//
// Byte forms (no header, no terminator; readers leave trailing bytes unread):
//   version vector: LEB128 count n, then n × (LEB128 peer, zigzag counter as
//     LEB128 of at most 5 bytes), entries in table order;
//   frontiers: the same layout, ids sorted by (peer, counter).
//
// Values, not shared objects: not thread-safe to mutate; a Frontiers map
// shared between copies is copied before it is changed.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "engine/common/column_cursor.h"
#include "engine/common/debug.h"
#include "engine/common/error.h"
#include "engine/common/id.h"

namespace quib {

class ImVersionVector;

// What VersionVector::diff returns: per peer, the ascending counter spans
// that only the left (receiver) or only the right (argument) vector holds.
// A peer occurs in at most one of the maps.
struct VersionDiff {
  std::unordered_map<PeerID, CounterSpan, PeerHash> left_only;
  std::unordered_map<PeerID, CounterSpan, PeerHash> right_only;
};

class VersionVector {
 public:
  using Map = std::unordered_map<PeerID, Counter, PeerHash>;
  using const_iterator = Map::const_iterator;

  VersionVector() = default;
  VersionVector(std::initializer_list<std::pair<const PeerID, Counter>> entries) : map_(entries) {}

  // The peer's entry, none when it has none.
  std::optional<Counter> get(PeerID peer) const;
  // The peer's end counter, 0 when it has none.
  Counter end_of(PeerID peer) const { return get(peer).value_or(0); }
  // Whether the version holds op `id` (id.counter < end_of(id.peer)).
  bool includes_id(ID id) const { return id.counter < end_of(id.peer); }
  // Sets the peer's entry; returns the previous one.
  std::optional<Counter> insert(PeerID peer, Counter end);
  std::optional<Counter> remove(PeerID peer);
  // Raises the peer's entry to `end` (never lowers it); a missing peer is
  // inserted only when end > 0.
  void set_max(PeerID peer, Counter end);
  // Raises the entry of `span.peer` to the span's exclusive end.
  void extend_to_include(const IdSpan& span);
  // Per-peer maximum with `other`; missing entries are copied as found.
  void merge(const VersionVector& other);
  void merge_im(const ImVersionVector& other);

  VersionDiff diff(const VersionVector& right) const;
  // Equal, greater, less or unordered (concurrent); missing counts as 0.
  std::partial_ordering partial_cmp(const VersionVector& other) const;
  friend bool operator==(const VersionVector& a, const VersionVector& b);

  std::size_t size() const { return map_.size(); }
  bool empty() const { return map_.empty(); }
  bool is_empty() const { return map_.empty(); }
  const_iterator begin() const { return map_.begin(); }
  const_iterator end() const { return map_.end(); }
  const Map& map() const { return map_; }

  // Appends the byte form.
  void encode_into(std::vector<std::uint8_t>& out) const;
  std::vector<std::uint8_t> encode() const;
  // Reads the byte form from `reader`. A later entry for a peer replaces the
  // earlier one; entries whose counter is 0 or less are dropped (a stored
  // non-positive end means "nothing of that peer"). Reserves room for at
  // most 65,536 entries whatever the count claims. On failure the reader's
  // error is returned and the reader is left where the failure was.
  static std::expected<VersionVector, WireError> deserialize(SliceReader& reader);
  // deserialize over a whole byte string, failing with
  // QuibError::DecodeVersionVectorError.
  static QuibResult<VersionVector> decode(std::span<const std::uint8_t> bytes);

 private:
  Map map_;
};

// Appends the byte form of `vv` to `out`.
inline void serialize_version_vector(const VersionVector& vv, std::vector<std::uint8_t>& out) { vv.encode_into(out); }

class ImVersionVector {
 public:
  ImVersionVector();
  static ImVersionVector from_vv(const VersionVector& vv);

  std::optional<Counter> get(PeerID peer) const;
  Counter end_of(PeerID peer) const { return get(peer).value_or(0); }
  bool includes_id(ID id) const { return id.counter < end_of(id.peer); }
  // Sets the peer's entry (copying only the touched path).
  void insert(PeerID peer, Counter end);
  void set_max(PeerID peer, Counter end);
  // Per-peer maximum with `other`.
  void merge(const ImVersionVector& other);
  VersionVector to_vv() const;

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  bool is_empty() const { return size_ == 0; }
  // Calls f(peer, counter) for every entry, in trie order.
  template <class F>
  void for_each(F&& f) const;
  std::vector<std::pair<PeerID, Counter>> entries() const;

  // Same rules as VersionVector (missing counts as 0).
  friend bool operator==(const ImVersionVector& a, const ImVersionVector& b);
  std::partial_ordering partial_cmp(const ImVersionVector& other) const;

  struct Node;

 private:
  std::shared_ptr<const Node> root_;
  std::size_t size_ = 0;
};

class Frontiers {
 public:
  using Map = std::unordered_map<PeerID, Counter, PeerHash>;

  // The empty form.
  Frontiers() = default;
  explicit Frontiers(ID id) : v_(id) {}
  // No ids: empty; one: inline; more: the map form, keeping per peer the
  // largest counter. The map form is not normalised back to one id.
  static Frontiers from_ids(std::vector<ID> ids);
  static Frontiers from_ids(std::initializer_list<ID> ids) { return from_ids(std::vector<ID>(ids)); }

  // Adds an id, keeping per peer the larger counter.
  void push(ID id);
  // Removes the id when held (peer and counter equal).
  void remove(ID id);
  bool contains(ID id) const;
  // The counter held for a peer.
  std::optional<Counter> get(PeerID peer) const;

  std::size_t size() const;
  bool empty() const { return size() == 0; }
  bool is_empty() const { return size() == 0; }
  // The id when exactly one is held, in whichever form.
  std::optional<ID> as_single() const;
  // The ids in table order (for the map form) or the one id.
  std::vector<ID> to_vec() const;
  template <class F>
  void for_each(F&& f) const;

  // Whether the map form is in use (for tests of the representation).
  bool is_map_form() const { return std::holds_alternative<std::shared_ptr<Map>>(v_); }
  bool shares_map_with(const Frontiers& o) const;

  // Compared as sets of ids.
  friend bool operator==(const Frontiers& a, const Frontiers& b);

  // The byte form; ids sorted by (peer unsigned, counter signed).
  std::vector<std::uint8_t> encode() const;
  void encode_into(std::vector<std::uint8_t>& out) const;
  // Reads the count and ids of the byte form.
  static std::expected<Frontiers, WireError> deserialize(SliceReader& reader);

 private:
  Map& map_mut();
  std::variant<std::monostate, ID, std::shared_ptr<Map>> v_;
};

template <class F>
void Frontiers::for_each(F&& f) const {
  if (const ID* id = std::get_if<ID>(&v_)) {
    f(*id);
  } else if (const auto* m = std::get_if<std::shared_ptr<Map>>(&v_)) {
    for (const auto& [peer, counter] : **m) f(ID(peer, counter));
  }
}

// ---- ImVersionVector trie ------------------------------------------------------

// A 32-way hash trie keyed by hash_mix(peer), five bits a level. hash_mix is
// a bijection on 64 bits, so two peers never share a full hash and no
// collision buckets are needed.
struct ImVersionVector::Node {
  struct Leaf {
    PeerID peer;
    Counter counter;
  };
  using Child = std::variant<Leaf, std::shared_ptr<const Node>>;
  std::uint32_t bitmap = 0;
  std::vector<Child> children;  // one per set bit, in bit order

  template <class F>
  void for_each(F& f) const {
    for (const Child& c : children) {
      if (const Leaf* l = std::get_if<Leaf>(&c)) f(l->peer, l->counter);
      else std::get<1>(c)->for_each(f);
    }
  }
};

template <class F>
void ImVersionVector::for_each(F&& f) const {
  if (root_) root_->for_each(f);
}

// ---- Text forms ----------------------------------------------------------------

// VersionVector({1: 3, 7: 12}), ImVersionVector({1: 3}), Frontiers([3@7, 0@2]).
void debug_fmt(DebugOut& out, const VersionVector& vv);
void debug_fmt(DebugOut& out, const ImVersionVector& vv);
void debug_fmt(DebugOut& out, const Frontiers& f);

}  // namespace quib

QUIB_FMT_DEBUG(quib::VersionVector);
QUIB_FMT_DEBUG(quib::ImVersionVector);
QUIB_FMT_DEBUG(quib::Frontiers);
