// A brute-force model of the tracker's ordering rule, one element at a time
// over a plain vector, and random multi-peer histories to feed both.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <vector>

#include "engine/common/id.h"
#include "engine/container/richtext/tracker/tracker.h"
#include "engine/version/version.h"

namespace quib::tracker_test {

struct ModelOp {
  enum class Kind : std::uint8_t { kInsert, kDelete, kMove };
  Kind kind = Kind::kInsert;
  IdFull id;              // first counter of the op
  VersionVector version;  // the version the op was made on
  std::uint32_t pos = 0;     // a move: the element's position
  std::uint32_t len = 0;
  std::uint32_t to_pos = 0;  // a move: its new position, counted without it
  std::vector<ID> targets;   // delete, move: the ids of the elements taken away
  bool reversed = false;    // delete: made backwards
};

// Every element the model has seen, in document order, ending with one
// element that stands for the tracker's placeholder.
class Model {
 public:
  Model() { elems_.push_back(Elem{ID(kPeerIdMax, 0), std::nullopt, std::nullopt}); }

  // The visible element ids of `v`, without the placeholder.
  std::vector<ID> seq(const VersionVector& v) const {
    std::vector<ID> out;
    for (const Elem& e : elems_) {
      if (e.id.peer != kPeerIdMax && visible(e.id, v)) out.push_back(e.id);
    }
    return out;
  }

  void apply(const ModelOp& op) {
    if (op.kind != ModelOp::Kind::kInsert) {
      for (std::uint32_t i = 0; i < op.len; ++i) deleted_by_[op.targets[i]].push_back(op.id.id().inc(i));
      if (op.kind == ModelOp::Kind::kDelete) return;
      // A move puts an element of its own id at to_pos of the version in
      // which its element is already gone.
      VersionVector after = op.version;
      after.set_max(op.id.peer, op.id.counter + 1);
      integrate(op.id, op.to_pos, 1, after);
      return;
    }
    integrate(op.id, op.pos, op.len, op.version);
  }

 private:
  void integrate(IdFull op_id, std::uint32_t pos, std::uint32_t len, const VersionVector& v) {
    ModelOp op;
    op.id = op_id;
    op.pos = pos;
    op.len = len;
    // The cursor: just after visible element pos - 1, or the front.
    std::size_t start = 0;
    std::optional<ID> left;
    if (op.pos > 0) {
      std::uint32_t seen = 0;
      for (std::size_t i = 0; i < elems_.size(); ++i) {
        if (visible(elems_[i].id, v) && ++seen == op.pos) {
          start = i + 1;
          left = elems_[i].id;
          break;
        }
      }
    }
    std::size_t r = start;
    while (r < elems_.size() && !in_version(elems_[r].id, v)) ++r;
    std::optional<ID> right;
    if (r < elems_.size()) right = elems_[r].id;
    std::optional<std::size_t> right_parent;
    if (right && elems_[r].left == left) right_parent = r;

    PeerID peer = op.id.peer;
    std::size_t insert_at = start;
    std::set<ID> visited;
    bool scanning = false;
    for (std::size_t i = start; i < r; ++i) {
      const Elem& other = elems_[i];
      if (other.left != left && (!other.left || !visited.contains(*other.left))) break;
      visited.insert(other.id);
      if (other.left == left) {
        if (other.right == right) {
          if (other.id.peer > peer) break;
          scanning = false;
        } else {
          std::optional<std::size_t> other_parent;
          if (other.right) {
            std::size_t j = index_of(*other.right);
            if (elems_[j].left == left) other_parent = j;
          }
          int cmp;  // other's right parent against the new one's
          if (other_parent && right_parent) {
            cmp = *other_parent < *right_parent ? -1 : (*other_parent == *right_parent ? 0 : 1);
          } else if (!other_parent && !right_parent) {
            cmp = 0;
          } else {
            cmp = other_parent ? -1 : 1;
          }
          if (cmp < 0) {
            scanning = true;
          } else if (cmp == 0) {
            if (other.id.peer > peer) break;
            scanning = false;
          } else {
            scanning = false;
          }
        }
      }
      if (!scanning) insert_at = i + 1;
    }
    std::vector<Elem> run;
    for (std::uint32_t i = 0; i < op.len; ++i) {
      ID id = op.id.id().inc(i);
      run.push_back(Elem{id, i == 0 ? left : std::optional<ID>(op.id.id().inc(i - 1)), right});
    }
    elems_.insert(elems_.begin() + static_cast<std::ptrdiff_t>(insert_at), run.begin(), run.end());
  }

  struct Elem {
    ID id;
    std::optional<ID> left, right;
  };
  static bool in_version(ID id, const VersionVector& v) { return id.peer == kPeerIdMax || v.includes_id(id); }
  bool visible(ID id, const VersionVector& v) const {
    if (!in_version(id, v)) return false;
    auto it = deleted_by_.find(id);
    if (it == deleted_by_.end()) return true;
    return std::none_of(it->second.begin(), it->second.end(), [&](ID d) { return v.includes_id(d); });
  }
  std::size_t index_of(ID id) const {
    for (std::size_t i = 0; i < elems_.size(); ++i) {
      if (elems_[i].id == id) return i;
    }
    ADD_FAILURE() << "no element " << id.peer << "@" << id.counter;
    return 0;
  }

  std::vector<Elem> elems_;
  std::map<ID, std::vector<ID>> deleted_by_;
};

inline Lamport lamport_of(const VersionVector& v) {
  Lamport sum = 0;
  for (const auto& [peer, c] : v) sum += static_cast<Lamport>(c);
  return sum;
}

// The content run an op of `peer` holds from `counter`: each peer's ops
// refer to consecutive positions of its own content, as real ops do.
inline RichtextChunk content_of(IdFull id, std::uint32_t len) {
  std::uint32_t base = static_cast<std::uint32_t>(id.peer % 16) * 100000 + static_cast<std::uint32_t>(id.counter);
  return RichtextChunk::text(base, base + len);
}

// A random history of `peers` peers that edit their own replica and now and
// then take in another's ops; deletes run forwards or backwards. The model
// takes each op as it is made.
struct History {
  std::vector<ModelOp> ops;
  Model model;
  VersionVector all;
  std::vector<VersionVector> versions;  // the version after each op, and merges
};

inline History random_history(std::mt19937& rng, int peers, int steps, bool with_moves = false) {
  History h;
  std::vector<VersionVector> known(peers);
  auto pick = [&](std::uint32_t lo, std::uint32_t hi) {  // inclusive
    return std::uniform_int_distribution<std::uint32_t>(lo, hi)(rng);
  };
  for (int step = 0; step < steps; ++step) {
    int p = static_cast<int>(pick(0, peers - 1));
    if (pick(0, 5) == 0) {
      int q = static_cast<int>(pick(0, peers - 1));
      known[p].merge(known[q]);
      h.versions.push_back(known[p]);
      continue;
    }
    PeerID peer = static_cast<PeerID>(p + 1);
    ModelOp op;
    op.version = known[p];
    op.id = IdFull(peer, lamport_of(op.version), op.version.end_of(peer));
    std::vector<ID> seq = h.model.seq(op.version);
    std::uint32_t choice = pick(0, 5);
    if (seq.empty() || choice < 3) {
      op.kind = ModelOp::Kind::kInsert;
      op.pos = pick(0, static_cast<std::uint32_t>(seq.size()));
      op.len = pick(1, 3);
    } else if (with_moves && choice == 5) {
      op.kind = ModelOp::Kind::kMove;
      op.pos = pick(0, static_cast<std::uint32_t>(seq.size()) - 1);
      op.len = 1;
      op.to_pos = pick(0, static_cast<std::uint32_t>(seq.size()) - 1);
      op.targets = {seq[op.pos]};
    } else {
      op.kind = ModelOp::Kind::kDelete;
      op.pos = pick(0, static_cast<std::uint32_t>(seq.size()) - 1);
      op.len = std::min<std::uint32_t>(pick(1, 3), static_cast<std::uint32_t>(seq.size()) - op.pos);
      op.reversed = pick(0, 2) == 0;
      op.targets.assign(seq.begin() + op.pos, seq.begin() + op.pos + op.len);
    }
    h.model.apply(op);
    known[p].set_max(peer, op.id.counter + static_cast<Counter>(op.len));
    h.all.set_max(peer, op.id.counter + static_cast<Counter>(op.len));
    h.ops.push_back(op);
    h.versions.push_back(known[p]);
  }
  return h;
}

// The ops in a random order that keeps each op after the ops of its version.
inline std::vector<const ModelOp*> random_causal_order(const History& h, std::mt19937& rng) {
  std::vector<const ModelOp*> left, out;
  for (const ModelOp& op : h.ops) left.push_back(&op);
  VersionVector done;
  while (!left.empty()) {
    std::vector<std::size_t> ready;
    for (std::size_t i = 0; i < left.size(); ++i) {
      const ModelOp& op = *left[i];
      bool ok = op.version.partial_cmp(done) <= 0 && done.end_of(op.id.peer) == op.id.counter;
      if (ok) ready.push_back(i);
    }
    std::size_t i = ready[std::uniform_int_distribution<std::size_t>(0, ready.size() - 1)(rng)];
    const ModelOp* op = left[i];
    out.push_back(op);
    done.set_max(op->id.peer, op->id.counter + static_cast<Counter>(op->len));
    left.erase(left.begin() + static_cast<std::ptrdiff_t>(i));
  }
  return out;
}

// Applies one op to a tracker the way the diff calculators do: checked out
// to the op's version only when it shows another.
inline void apply_op(Tracker& t, const ModelOp& op) {
  if (t.current_version() != op.version) t.checkout(op.version);
  switch (op.kind) {
    case ModelOp::Kind::kInsert:
      ASSERT_TRUE(t.insert(op.id, op.pos, content_of(op.id, op.len)).has_value());
      break;
    case ModelOp::Kind::kDelete:
      ASSERT_TRUE(t.del(op.id.id(), op.targets[0], op.pos, op.len, op.reversed).has_value());
      break;
    case ModelOp::Kind::kMove:
      ASSERT_TRUE(t.move_item(op.id, op.targets[0], op.pos, op.to_pos).has_value());
      break;
  }
}

// The visible element ids of the tracker's shown version, without the
// placeholder.
inline std::vector<ID> tracker_seq(const Tracker& t) {
  std::vector<ID> out;
  t.rope().for_each_span([&](const FugueSpan& s) {
    if (!s.is_activated() || s.id.peer == kPeerIdMax) return;
    for (std::uint32_t i = 0; i < s.rle_len(); ++i)
      out.push_back(ID(s.id.peer, s.id.counter + static_cast<Counter>(i)));
  });
  return out;
}

}  // namespace quib::tracker_test
