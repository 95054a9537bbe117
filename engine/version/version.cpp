/*
 * Implements three descriptions of a document version and their conversions, comparisons, wire
 * forms and debug text. VersionVector is a mutable table from peer to exclusive end counter.
 * ImVersionVector holds the same table as a trie of shared nodes: an insert copies only the path
 * it changes, so copies of the table share the rest. Frontiers is a set of ids, at most one per
 * peer, stored as nothing, one id or a shared map that is copied before a write. Both vector kinds
 * are ordered by one comparison in which a missing peer counts as 0.
 */
#include "engine/version/version.h"

#include <algorithm>

#include "engine/common/assert.h"

namespace quib {

// ---- VersionVector ----------------------------------------------------------------

std::optional<Counter> VersionVector::get(PeerID peer) const {
  auto it = map_.find(peer);
  if (it == map_.end()) return std::nullopt;
  return it->second;
}

// Overwrites even when the new end is smaller; set_max is the call that only raises.
std::optional<Counter> VersionVector::insert(PeerID peer, Counter end) {
  auto [it, inserted] = map_.try_emplace(peer, end);
  if (inserted) return std::nullopt;
  Counter old = it->second;
  it->second = end;
  return old;
}

std::optional<Counter> VersionVector::remove(PeerID peer) {
  auto it = map_.find(peer);
  if (it == map_.end()) return std::nullopt;
  Counter old = it->second;
  map_.erase(it);
  return old;
}

// An unknown peer with an end of 0 or less is not stored, so the call adds no entry that covers
// nothing.
void VersionVector::set_max(PeerID peer, Counter end) {
  auto it = map_.find(peer);
  if (it != map_.end()) {
    if (end > it->second) it->second = end;
  } else if (end > 0) {
    map_.emplace(peer, end);
  }
}

void VersionVector::extend_to_include(const IdSpan& span) { set_max(span.peer, span.counter.norm_end()); }

void VersionVector::merge(const VersionVector& other) {
  for (const auto& [peer, c] : other.map_) {
    // One lookup serves both cases: try_emplace adds a new peer or leaves the old entry for the
    // comparison. Unlike set_max, it takes a new peer's counter whatever its value.
    auto [it, inserted] = map_.try_emplace(peer, c);
    if (!inserted && c > it->second) it->second = c;
  }
}

void VersionVector::merge_im(const ImVersionVector& other) {
  other.for_each([&](PeerID peer, Counter c) {
    auto [it, inserted] = map_.try_emplace(peer, c);
    if (!inserted && c > it->second) it->second = c;
  });
}

VersionDiff VersionVector::diff(const VersionVector& right) const {
  // The spans are what one side has beyond the other. With left {A: 5, B: 2} and right {A: 3, C:
  // 4}, left_only gets A [3, 5) and B [0, 2), and right_only gets C [0, 4).
  VersionDiff d;
  for (const auto& [peer, l] : map_) {
    auto it = right.map_.find(peer);
    if (it == right.map_.end()) {
      d.left_only.emplace(peer, CounterSpan(0, l));
    } else if (l > it->second) {
      d.left_only.emplace(peer, CounterSpan(it->second, l));
    } else if (l < it->second) {
      d.right_only.emplace(peer, CounterSpan(l, it->second));
    }
  }
  // Peers on both sides were settled above, so only those missing on the left remain.
  for (const auto& [peer, r] : right.map_) {
    if (!map_.contains(peer)) d.right_only.emplace(peer, CounterSpan(0, r));
  }
  return d;
}

namespace {

// The partial order over two peer->counter tables, missing counting as 0.
template <class GetA, class GetB, class EachA, class EachB>
std::partial_ordering compare_versions(GetA get_a, GetB get_b, EachA each_a, EachB each_b) {
  // The flags start true and a peer can only clear them. For {A: 3} against {A: 2, B: 1}, A clears
  // `equal` and `le`, B clears `equal` and `ge`, and the result is unordered.
  bool equal = true, ge = true, le = true;
  each_b([&](PeerID peer, Counter o) {
    auto s = get_a(peer);
    if (s) {
      equal &= (*s == o);
      ge &= (*s >= o);
      le &= (*s <= o);
    } else if (o > 0) {
      equal = false;
      ge = false;
    }
  });
  // The first pass compared the peers of b, so this one looks only at those that a alone has.
  each_a([&](PeerID peer, Counter s) {
    if (!get_b(peer) && s > 0) {
      equal = false;
      le = false;
    }
  });
  // `equal` must be tested first, because two equal versions leave `ge` and `le` true as well.
  if (equal) return std::partial_ordering::equivalent;
  if (ge) return std::partial_ordering::greater;
  if (le) return std::partial_ordering::less;
  return std::partial_ordering::unordered;
}

}  // namespace

std::partial_ordering VersionVector::partial_cmp(const VersionVector& other) const {
  return compare_versions([&](PeerID p) { return get(p); }, [&](PeerID p) { return other.get(p); },
                          [&](auto&& f) {
                            for (const auto& [p, c] : map_) f(p, c);
                          },
                          [&](auto&& f) {
                            for (const auto& [p, c] : other.map_) f(p, c);
                          });
}

bool operator==(const VersionVector& a, const VersionVector& b) {
  // Both loops are needed: the first cannot see a peer that only b holds.
  for (const auto& [peer, c] : a.map_) {
    if (c != b.end_of(peer)) return false;
  }
  for (const auto& [peer, c] : b.map_) {
    if (c != a.end_of(peer)) return false;
  }
  return true;
}

void VersionVector::encode_into(std::vector<std::uint8_t>& out) const {
  write_varint_u64(out, map_.size());
  // The pairs go out in the map's own order, unlike the sorted ids of Frontiers::encode_into, so
  // compare vectors and not their bytes.
  for (const auto& [peer, c] : map_) {
    write_varint_u64(out, peer);
    write_zigzag_i32(out, c);
  }
}

std::vector<std::uint8_t> VersionVector::encode() const {
  std::vector<std::uint8_t> out;
  encode_into(out);
  return out;
}

std::expected<VersionVector, WireError> VersionVector::deserialize(SliceReader& reader) {
  auto n = reader.read_varint();
  if (!n) return std::unexpected(n.error());
  VersionVector vv;
  // The count comes from the input before any entry has been read, so the reservation is capped; a
  // longer vector still decodes and grows as it goes.
  vv.map_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*n, 65536)));
  // When a peer is listed twice its last entry decides: (7, 5) followed by (7, 0) leaves nothing
  // for peer 7.
  for (std::uint64_t i = 0; i < *n; ++i) {
    auto peer = reader.read_varint();
    if (!peer) return std::unexpected(peer.error());
    auto counter = reader.read_zigzag_i32();
    if (!counter) return std::unexpected(counter.error());
    // A non-positive end holds nothing of the peer; keeping it would let
    // diff produce empty or descending spans.
    if (*counter > 0) vv.map_.insert_or_assign(*peer, *counter);
    else vv.map_.erase(*peer);
  }
  return vv;
}

QuibResult<VersionVector> VersionVector::decode(std::span<const std::uint8_t> bytes) {
  SliceReader reader(bytes);
  auto vv = deserialize(reader);
  // Whatever the reader reported, the caller gets this one error.
  if (!vv) return std::unexpected(QuibError::DecodeVersionVectorError{});
  return std::move(*vv);
}

// ---- ImVersionVector ------------------------------------------------------------

namespace {

using Node = ImVersionVector::Node;
// Five bits give 32 slots per node, one for each bit of the node's bitmap.
constexpr int kBits = 5;
constexpr int kMaxDepth = 13;  // 13 × 5 bits ≥ 64

std::uint32_t slot_of(std::uint64_t hash, int depth) {
  // Level 0 takes the lowest five bits and each further level the next five: a hash of 71 gives
  // slot 7, then slot 2.
  return static_cast<std::uint32_t>((hash >> (depth * kBits)) & 31u);
}

std::size_t child_pos(std::uint32_t bitmap, std::uint32_t slot) {
  // Children are packed without gaps, so a slot's place is the number of occupied slots below it.
  // With slots 1, 2 and 4 in use, slot 4 is at place 2.
  return static_cast<std::size_t>(__builtin_popcount(bitmap & ((1u << slot) - 1u)));
}

const Node::Leaf* find_leaf(const Node* node, PeerID peer) {
  std::uint64_t h = hash_mix(peer);
  for (int depth = 0; node && depth <= kMaxDepth; ++depth) {
    std::uint32_t slot = slot_of(h, depth);
    if (!(node->bitmap & (1u << slot))) return nullptr;
    const Node::Child& c = node->children[child_pos(node->bitmap, slot)];
    // A leaf sits at the first level where its slot was free, so it only shares the hash bits used
    // so far and the peer itself must be compared.
    if (const auto* leaf = std::get_if<Node::Leaf>(&c)) return leaf->peer == peer ? leaf : nullptr;
    node = std::get<1>(c).get();
  }
  return nullptr;
}

// A node holding two leaves whose hashes agree below `depth`.
std::shared_ptr<const Node> make_pair_node(Node::Leaf a, Node::Leaf b, int depth) {
  QUIB_ASSERT_MSG(depth <= kMaxDepth, "distinct peers {} and {} share a full hash", a.peer, b.peer);
  auto node = std::make_shared<Node>();
  std::uint32_t sa = slot_of(hash_mix(a.peer), depth), sb = slot_of(hash_mix(b.peer), depth);
  // Two leaves with the same slot here move down together until their slots differ. Hashes 7 and
  // 39 share slot 7 at level 0 and part at level 1 into slots 0 and 1.
  if (sa == sb) {
    node->bitmap = 1u << sa;
    node->children.emplace_back(make_pair_node(a, b, depth + 1));
  } else {
    node->bitmap = (1u << sa) | (1u << sb);
    // Children must stand in slot order, or child_pos would point at the wrong one.
    if (sa < sb) {
      node->children.emplace_back(a);
      node->children.emplace_back(b);
    } else {
      node->children.emplace_back(b);
      node->children.emplace_back(a);
    }
  }
  return node;
}

// Returns the new node with (peer, counter) set; `added` tells whether the
// peer was new.
std::shared_ptr<const Node> insert_at(const Node* node, PeerID peer, Counter counter, int depth, bool& added) {
  // The node is copied before it is changed, since other vectors may hold the old one. The copy
  // still points to the same subtrees, so only the nodes on the path to the peer are duplicated.
  auto copy = node ? std::make_shared<Node>(*node) : std::make_shared<Node>();
  std::uint32_t slot = slot_of(hash_mix(peer), depth);
  // The same number is the place of the existing child or, if the slot is free, the place to
  // insert one.
  std::size_t pos = child_pos(copy->bitmap, slot);
  if (!(copy->bitmap & (1u << slot))) {
    copy->bitmap |= 1u << slot;
    copy->children.insert(copy->children.begin() + static_cast<std::ptrdiff_t>(pos), Node::Leaf{peer, counter});
    added = true;
    return copy;
  }
  Node::Child& c = copy->children[pos];
  if (auto* leaf = std::get_if<Node::Leaf>(&c)) {
    if (leaf->peer == peer) {
      leaf->counter = counter;
      added = false;
    } else {
      // The old leaf is passed by value, so it is copied before the assignment replaces the child
      // that holds it.
      c = make_pair_node(*leaf, Node::Leaf{peer, counter}, depth + 1);
      added = true;
    }
    return copy;
  }
  // The old subtree stays alive during the call, because this child keeps its pointer until the
  // new one is assigned.
  c = insert_at(std::get<1>(c).get(), peer, counter, depth + 1, added);
  return copy;
}

}  // namespace

ImVersionVector::ImVersionVector() = default;

ImVersionVector ImVersionVector::from_vv(const VersionVector& vv) {
  ImVersionVector im;
  for (const auto& [peer, c] : vv) im.insert(peer, c);
  return im;
}

std::optional<Counter> ImVersionVector::get(PeerID peer) const {
  const Node::Leaf* leaf = find_leaf(root_.get(), peer);
  if (!leaf) return std::nullopt;
  return leaf->counter;
}

void ImVersionVector::insert(PeerID peer, Counter end) {
  bool added = false;
  // Copies of this vector keep the old root and do not see the change.
  root_ = insert_at(root_.get(), peer, end, 0, added);
  // Only a new peer counts, which keeps size_ equal to the number of leaves.
  if (added) ++size_;
}

void ImVersionVector::set_max(PeerID peer, Counter end) {
  auto cur = get(peer);
  // An insert copies a path of nodes, so it is skipped when the end would not rise.
  if (cur) {
    if (end > *cur) insert(peer, end);
  } else if (end > 0) {
    insert(peer, end);
  }
}

void ImVersionVector::merge(const ImVersionVector& other) {
  // Nodes do not change once they are in a tree, so a common root means equal content and nothing
  // to merge.
  if (other.root_ == root_) return;
  other.for_each([&](PeerID peer, Counter c) {
    auto cur = get(peer);
    if (!cur || c > *cur) insert(peer, c);
  });
}

VersionVector ImVersionVector::to_vv() const {
  VersionVector vv;
  for_each([&](PeerID peer, Counter c) { vv.insert(peer, c); });
  return vv;
}

std::vector<std::pair<PeerID, Counter>> ImVersionVector::entries() const {
  std::vector<std::pair<PeerID, Counter>> out;
  out.reserve(size_);
  for_each([&](PeerID peer, Counter c) { out.emplace_back(peer, c); });
  return out;
}

bool operator==(const ImVersionVector& a, const ImVersionVector& b) {
  // Copies that have not diverged are settled here without visiting an entry; otherwise both
  // directions are checked, as for VersionVector.
  if (a.root_ == b.root_) return true;
  bool eq = true;
  a.for_each([&](PeerID p, Counter c) { eq &= (c == b.end_of(p)); });
  if (!eq) return false;
  b.for_each([&](PeerID p, Counter c) { eq &= (c == a.end_of(p)); });
  return eq;
}

std::partial_ordering ImVersionVector::partial_cmp(const ImVersionVector& other) const {
  return compare_versions([&](PeerID p) { return get(p); }, [&](PeerID p) { return other.get(p); },
                          [&](auto&& f) { for_each(f); }, [&](auto&& f) { other.for_each(f); });
}

// ---- Frontiers ------------------------------------------------------------------

Frontiers Frontiers::from_ids(std::vector<ID> ids) {
  // Picks the form by the length of the list. Repeated peers keep their largest counter, so (A, 3)
  // and (A, 5) give a map with the one entry A: 5.
  if (ids.empty()) return Frontiers();
  if (ids.size() == 1) return Frontiers(ids[0]);
  auto map = std::make_shared<Map>();
  map->reserve(ids.size());
  for (const ID& id : ids) {
    auto [it, inserted] = map->try_emplace(id.peer, id.counter);
    if (!inserted && id.counter > it->second) it->second = id.counter;
  }
  Frontiers f;
  f.v_ = std::move(map);
  return f;
}

Frontiers::Map& Frontiers::map_mut() {
  auto& p = std::get<std::shared_ptr<Map>>(v_);
  // A map that another Frontiers also holds is copied first, so the write stays private to this
  // one. Requires the map form; std::get throws for the other two.
  if (p.use_count() != 1) p = std::make_shared<Map>(*p);
  return *p;
}

void Frontiers::push(ID id) {
  if (std::holds_alternative<std::monostate>(v_)) {
    v_ = id;
    return;
  }
  if (const ID* one = std::get_if<ID>(&v_)) {
    // One peer has one id, so a second id of the same peer replaces the first only when its
    // counter is larger, and the form stays single.
    if (one->peer == id.peer) {
      if (id.counter > one->counter) v_ = id;
      return;
    }
    auto map = std::make_shared<Map>();
    map->emplace(one->peer, one->counter);
    map->emplace(id.peer, id.counter);
    v_ = std::move(map);
    return;
  }
  Map& m = map_mut();
  auto [it, inserted] = m.try_emplace(id.peer, id.counter);
  if (!inserted && id.counter > it->second) it->second = id.counter;
}

void Frontiers::remove(ID id) {
  if (const ID* one = std::get_if<ID>(&v_)) {
    if (*one == id) v_ = std::monostate();
    return;
  }
  if (auto* p = std::get_if<std::shared_ptr<Map>>(&v_)) {
    auto it = (*p)->find(id.peer);
    // The check comes before map_mut, so a call that removes nothing does not copy a shared map.
    if (it == (*p)->end() || it->second != id.counter) return;
    // Erases by peer and not through `it`, which points into the old map if map_mut has just made
    // a copy. The map form is kept even when one entry or none is left.
    map_mut().erase(id.peer);
  }
}

std::optional<Counter> Frontiers::get(PeerID peer) const {
  if (const ID* one = std::get_if<ID>(&v_)) {
    if (one->peer == peer) return one->counter;
    return std::nullopt;
  }
  if (const auto* p = std::get_if<std::shared_ptr<Map>>(&v_)) {
    auto it = (*p)->find(peer);
    if (it != (*p)->end()) return it->second;
  }
  return std::nullopt;
}

bool Frontiers::contains(ID id) const {
  auto c = get(id.peer);
  return c && *c == id.counter;
}

std::size_t Frontiers::size() const {
  if (std::holds_alternative<std::monostate>(v_)) return 0;
  if (std::holds_alternative<ID>(v_)) return 1;
  return std::get<std::shared_ptr<Map>>(v_)->size();
}

std::optional<ID> Frontiers::as_single() const {
  if (const ID* one = std::get_if<ID>(&v_)) return *one;
  if (const auto* p = std::get_if<std::shared_ptr<Map>>(&v_)) {
    // A map can hold a single entry after a removal or after from_ids merged repeated peers, so
    // the form alone does not tell.
    if ((*p)->size() == 1) return ID((*p)->begin()->first, (*p)->begin()->second);
  }
  return std::nullopt;
}

std::vector<ID> Frontiers::to_vec() const {
  std::vector<ID> out;
  out.reserve(size());
  for_each([&](ID id) { out.push_back(id); });
  return out;
}

bool Frontiers::shares_map_with(const Frontiers& o) const {
  const auto* a = std::get_if<std::shared_ptr<Map>>(&v_);
  const auto* b = std::get_if<std::shared_ptr<Map>>(&o.v_);
  // False for two empty or two single-id values even when they are equal, as those forms have no
  // map.
  return a && b && *a == *b;
}

bool operator==(const Frontiers& a, const Frontiers& b) {
  // Equal sizes and one id per peer make a single direction enough, and a single id equals a map
  // holding just that id.
  if (a.size() != b.size()) return false;
  bool eq = true;
  a.for_each([&](ID id) { eq &= b.contains(id); });
  return eq;
}

void Frontiers::encode_into(std::vector<std::uint8_t>& out) const {
  std::vector<ID> ids = to_vec();
  // Sorted so that equal frontiers give the same bytes whatever their form or map order.
  std::sort(ids.begin(), ids.end());
  write_varint_u64(out, ids.size());
  for (const ID& id : ids) {
    write_varint_u64(out, id.peer);
    write_zigzag_i32(out, id.counter);
  }
}

std::vector<std::uint8_t> Frontiers::encode() const {
  std::vector<std::uint8_t> out;
  encode_into(out);
  return out;
}

std::expected<Frontiers, WireError> Frontiers::deserialize(SliceReader& reader) {
  auto n = reader.read_varint();
  if (!n) return std::unexpected(n.error());
  std::vector<ID> ids;
  // Capped for the same reason as in VersionVector::deserialize.
  ids.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*n, 65536)));
  for (std::uint64_t i = 0; i < *n; ++i) {
    auto peer = reader.read_varint();
    if (!peer) return std::unexpected(peer.error());
    auto counter = reader.read_zigzag_i32();
    if (!counter) return std::unexpected(counter.error());
    ids.emplace_back(*peer, *counter);
  }
  // Repeated peers in the input are merged there, and the storage form is chosen.
  return from_ids(std::move(ids));
}

// ---- Text forms -----------------------------------------------------------------

void debug_fmt(DebugOut& out, const VersionVector& vv) {
  DebugTuple(out, "VersionVector").field(vv.map()).finish();
}

namespace {
// Selects the overload below, which prints the entry list in map form inside the tuple.
struct ImEntries {
  const ImVersionVector& vv;
};
void debug_fmt(DebugOut& out, const ImEntries& e) { debug_map(out, e.vv.entries()); }
}  // namespace

void debug_fmt(DebugOut& out, const ImVersionVector& vv) {
  DebugTuple(out, "ImVersionVector").field(ImEntries{vv}).finish();
}

void debug_fmt(DebugOut& out, const Frontiers& f) {
  DebugTuple(out, "Frontiers").field(f.to_vec()).finish();
}

}  // namespace quib
