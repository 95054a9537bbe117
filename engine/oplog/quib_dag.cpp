/*
 * Keeps the causal graph as nodes keyed by their first id and parses them from the store one block
 * at a time, when a lookup needs them. unparsed_vv_ gives, per peer, the counter below which nodes
 * are still to be loaded, and loading moves it down from the newest block. A dependency on another
 * peer marks or cuts the node it points into; if that node is not parsed yet, it waits in
 * deferred_cut_points_ until load_nodes_of_peer applies it. A local transaction lives in
 * pending_txn_node_ until handle_new_change commits it. Nested locks are taken in the order
 * node_map_mu_, unparsed_mu_, deferred_mu_.
 */
#include "engine/oplog/quib_dag.h"

#include "engine/common/assert.h"
#include <limits>
#include <string>

#include "engine/oplog/oplog_errors.h"

namespace quib {
namespace {

// Adds in 64 bits and clamps, so a long run cannot wrap to a negative counter.
Counter saturating_end(Counter start, std::size_t len) {
  std::int64_t end = static_cast<std::int64_t>(start) + static_cast<std::int64_t>(len);
  return end > kCounterMax ? kCounterMax : static_cast<Counter>(end);
}

// Splits the node held under `it` right after `dep`: the head keeps its flag,
// the tail is inserted under its own first id.
void cut_after(std::map<ID, DagNodePtr>& node_map, std::map<ID, DagNodePtr>::iterator it, ID dep) {
  DagNodePtr& held = it->second;
  // For a node at counter 10 with length 5 and dep counter 12, the offset is 3: the head keeps 10
  // to 12 and the tail takes 13 and 14. dep must lie in the node before its last op, or the tail
  // would be empty.
  std::size_t offset = static_cast<std::size_t>(dep.counter - held->cnt) + 1;
  auto tail = std::make_shared<DagNode>(held->slice(offset, held->len));
  make_exclusive(held).len -= tail->len;
  ID key = tail->first_id();
  node_map[key] = std::move(tail);
}

}  // namespace

QuibDag::QuibDag(std::shared_ptr<OpLogStore> store) : store_(std::move(store)) {}

// Steps back from upper_bound to the last node that starts at or before id; contains() then rules
// out another peer's node or one that ends too early. The caller holds node_map_mu_.
DagNodePtr QuibDag::find_parsed(ID id) const {
  auto it = node_map_.upper_bound(id);
  if (it == node_map_.begin()) return nullptr;
  --it;
  if (it->second->contains(id)) return it->second;
  return nullptr;
}

// Loads first and locks afterwards, because loading takes node_map_mu_ itself. A null result can
// mean an unknown id or a failed load; load_failures() tells them apart.
DagNodePtr QuibDag::get_node(ID id) {
  ensure_nodes_loaded_for(id);
  {
    std::lock_guard lock(node_map_mu_);
    if (DagNodePtr node = find_parsed(id)) return node;
  }
  // The open transaction's ops are held by its pending node; an id past its
  // end is simply unknown.
  if (pending_txn_node_ && pending_txn_node_->peer == id.peer && pending_txn_node_->cnt <= id.counter &&
      id.counter < pending_txn_node_->end_counter())
    return pending_txn_node_;
  return nullptr;
}

// Loads blocks from the unparsed end downwards until id is covered. With the end at 100, id at
// counter 30 and blocks starting at 60 and 20, it loads both and leaves the end at 20. Ids below
// the shallow root return at once, as no load is tried for them.
void QuibDag::ensure_nodes_loaded_for(ID id) {
  if (!shallow_root_vv_.empty() && id.counter < end_of(shallow_root_vv_, id.peer)) return;
  while (true) {
    Counter end;
    {
      std::lock_guard lock(unparsed_mu_);
      end = end_of(unparsed_vv_, id.peer);
    }
    if (id.counter >= end) return;
    auto nodes = store_->dag_nodes_of_block_at(ID{id.peer, static_cast<Counter>(end - 1)});
    if (!nodes) {
      record_load_failure(nodes.error());
      return;
    }
    if (!*nodes || (*nodes)->empty())
    {
      std::string text;
      display_fmt(text, id);
      fatal("unparsed vv don't match with change store. Id:" + text + " is not in change store");
    }
    // The block must start below the current end, or loading it would not lower the end and the
    // loop would not get closer to id.
    if ((*nodes)->front()->cnt >= end || (*nodes)->front()->peer != id.peer) {
      record_load_failure(oplog_decode_error("block node list does not cover the requested op"));
      return;
    }
    load_nodes_of_peer(std::move(**nodes), id.peer);
  }
}

// Lookups return no error of their own, so a failure is kept here for failed_since. The error is
// stored before the count rises, because a changed count is taken to mean that an error is
// present.
void QuibDag::record_load_failure(QuibError error) {
  {
    std::lock_guard lock(load_error_mu_);
    load_error_ = std::move(error);
  }
  load_failures_.fetch_add(1, std::memory_order_relaxed);
}

std::optional<QuibError> QuibDag::load_error() const {
  std::lock_guard lock(load_error_mu_);
  return load_error_;
}

// mark is a value of load_failures() read before the work. After several failures the latest error
// is the one returned.
QuibResult<void> QuibDag::failed_since(std::uint64_t mark) const {
  if (load_failures() == mark) return {};
  std::optional<QuibError> error = load_error();
  QUIB_ASSERT_MSG(error.has_value(), "a counted load failure has its error recorded");
  return std::unexpected(std::move(*error));
}

// Takes the nodes of one block in ascending counter order, enters those below the peer's unparsed
// end and then lowers that end to the block's start.
void QuibDag::load_nodes_of_peer(DagNodeList nodes, PeerID peer) {
  if (nodes.empty()) fatal("assertion failed: !nodes.is_empty()");
  std::vector<ID> remembered;
  {
    std::lock_guard map_lock(node_map_mu_);
    Counter start = nodes.front()->cnt;
    Counter nodes_end = nodes.back()->end_counter();
    {
      std::lock_guard unparsed_lock(unparsed_mu_);
      std::optional<Counter> end_counter = unparsed_vv_.get(peer);
      if (!end_counter) fatal("no entry found for key");
      // A block that stops short of the unparsed end would leave a gap that is never loaded, since
      // the end drops to the block's start below.
      if (!(*end_counter <= nodes_end)) fatal("assertion failed: end_counter <= nodes_cnt_end");
      std::lock_guard deferred_lock(deferred_mu_);
      std::vector<std::size_t> offsets;
      for (DagNodePtr& node : nodes) {
        // The block may also hold ops from the unparsed end on, which the graph already has; those
        // are skipped. With the end at 8, a node covering 5 to 9 is clipped to 5, 6 and 7.
        if (*end_counter <= node->cnt) break;
        if (*end_counter < node->end_counter())
          node = std::make_shared<DagNode>(node->slice(0, static_cast<std::size_t>(*end_counter - node->cnt)));
        for (ID dep : ids_of(node->deps))
          if (dep.peer != peer) remembered.push_back(dep);
        offsets.clear();
        auto first = deferred_cut_points_.lower_bound(ID{peer, node->cnt});
        auto last = deferred_cut_points_.lower_bound(ID{peer, saturating_end(node->cnt, node->len)});
        // Each waiting dependency becomes a cut right after its op: for a node at 10 with length
        // 6, points 11 and 13 give offsets 2 and 4, hence the pieces 10-11, 12-13 and 14-15. Only
        // pieces that end in a depended-on op are marked. A point on the last op gives an offset
        // equal to the length and leaves no rest.
        for (auto it = first; it != last; ++it) offsets.push_back(static_cast<std::size_t>(it->counter - node->cnt) + 1);
        if (offsets.empty()) {
          node_map_[node->first_id()] = node;
          continue;
        }
        deferred_cut_points_.erase(first, last);
        std::size_t from = 0;
        for (std::size_t to : offsets) {
          auto piece = std::make_shared<DagNode>(node->slice(from, to));
          piece->has_successor = true;
          node_map_[piece->first_id()] = std::move(piece);
          from = to;
        }
        if (from < node->len) {
          auto piece = std::make_shared<DagNode>(node->slice(from, node->len));
          node_map_[piece->first_id()] = std::move(piece);
        }
      }
      if (start == 0)
        unparsed_vv_.remove(peer);
      else
        unparsed_vv_.insert(peer, start);
    }
    // record_dependency takes deferred_mu_ itself, so this waits until the block above has
    // released it.
    for (ID dep : remembered) record_dependency(dep);
  }
}

// Makes dep the last op of its node: a dependency on the last op only sets the flag, one further
// inside splits the node. The flag keeps handle_new_change from growing a node past an op that
// others depend on. The caller holds node_map_mu_.
void QuibDag::record_dependency(ID dep) {
  auto it = node_map_.upper_bound(dep);
  if (it != node_map_.begin()) {
    --it;
    if (it->second->contains(dep)) {
      if (dep.counter == it->second->last_counter())
        make_exclusive(it->second).has_successor = true;
      else
        cut_after(node_map_, it, dep);
      return;
    }
  }
  // No node will be loaded below the shallow root, so a cut point there would wait forever.
  if (!shallow_root_vv_.empty() && dep.counter < end_of(shallow_root_vv_, dep.peer)) return;
  std::lock_guard lock(deferred_mu_);
  deferred_cut_points_.insert(dep);
}

void QuibDag::load_last_block_of(PeerID peer, Counter before) {
  // The node a change extends must be parsed; callers normally loaded it
  // already while looking up the Lamport times of the dependencies.
  if (before <= 0) return;
  Counter unparsed_end;
  {
    std::lock_guard lock(unparsed_mu_);
    unparsed_end = end_of(unparsed_vv_, peer);
  }
  // An unparsed end below `before` means the op just before the change is parsed already.
  if (unparsed_end < before) return;
  ensure_nodes_loaded_for(ID{peer, static_cast<Counter>(before - 1)});
}

// Enters a change into the graph. An imported change moves the version and frontiers here; for a
// transaction extend_pending_txn_node has moved them already, so only the end is checked and the
// pending node is retired.
void QuibDag::handle_new_change(const Change& change, bool from_txn) {
  const PeerID peer = change.id.peer;
  const std::size_t n = change.atom_len();
  const Counter end = saturating_end(change.id.counter, n);
  if (!from_txn) {
    update_on_new_change(frontiers_, ID{peer, static_cast<Counter>(end - 1)}, change.deps);
    if (pending_txn_node_) fatal("assertion failed: self.pending_txn_node.is_none()");
    if (end_of(vv_, peer) != change.id.counter) fatal("assertion `left == right` failed");
    vv_.set_max(peer, end);
  } else {
    if (!pending_txn_node_) fatal("assertion failed: self.pending_txn_node.take().is_some()");
    // Kept for the next transaction's pending node, unless a reader still
    // holds it.
    spare_txn_node_ = std::move(pending_txn_node_);
    if (end_of(vv_, peer) != end) fatal("assertion `left == right` failed");
  }
  if (n == 0) return;

  // Must come before the lock below, which loading also takes.
  load_last_block_of(peer, change.id.counter);
  std::lock_guard lock(node_map_mu_);
  std::optional<ID> own = change.deps.as_single();
  if (own && own->peer == peer) {
    // Searching with the highest counter finds the peer's last parsed node, the only one that may
    // grow. It grows only if the change depends on nothing but its own peer and no other node
    // depends on the node's end.
    auto it = node_map_.upper_bound(ID{peer, kCounterMax});
    if (it != node_map_.begin() && std::prev(it)->second->peer == peer) {
      DagNodePtr& node = std::prev(it)->second;
      if (!node->has_successor) {
        if (node->end_counter() != change.id.counter) fatal("assertion `left == right` failed: counter is not continuous");
        // A Lamport time that does not continue the node starts a node of its
        // own instead of stopping: Lamport times come from peers.
        if (static_cast<Lamport>(node->lamport + node->len) == change.lamport) {
          DagNode& grown = make_exclusive(node);
          grown.len += n;
          grown.has_successor = false;
          return;
        }
      }
    }
  }
  auto node = std::make_shared<DagNode>();
  node->deps = change.deps;
  node->peer = peer;
  node->cnt = change.id.counter;
  node->lamport = change.lamport;
  node->len = n;
  node_map_[node->first_id()] = node;
  for (ID dep : ids_of(change.deps))
    if (dep.peer != peer) record_dependency(dep);
}

// Announces ops of the open transaction before they are committed. The version, the frontiers and
// the pending node move together, so get_node can already answer for these ops.
void QuibDag::extend_pending_txn_node(const Frontiers& deps, PeerID peer, Counter start_counter, Lamport lamport,
                                      std::size_t count) {
  // Three ops from counter 5 end at 7, and the version records 8.
  Counter last = static_cast<Counter>(saturating_end(start_counter, count) - 1);
  vv_.insert(peer, static_cast<Counter>(last + 1));
  std::optional<ID> dep = deps.as_single();
  // Each op of a transaction after its first follows the one before, which
  // is the whole frontier then; the general update would compare the sets.
  if (dep && frontiers_.as_single() == dep) {
    frontiers_ = Frontiers(ID{peer, last});
  } else {
    update_on_new_change(frontiers_, ID{peer, last}, deps);
  }
  if (pending_txn_node_) {
    if (!(pending_txn_node_->peer == peer && pending_txn_node_->end_counter() == start_counter && dep &&
          dep->peer == peer))
      fatal("assertion failed: node.peer == start_id.peer &&\n            node.cnt + node.len as Counter == "
          "start_id.counter &&\n        deps.len() == 1 && deps.as_single().unwrap().peer == start_id.peer");
    make_exclusive(pending_txn_node_).len += count;
    return;
  }
  // A use count of 1 means that no reader still holds the spare, so it can be overwritten; a null
  // spare counts 0 and leads to a new node.
  DagNodePtr node = spare_txn_node_.use_count() == 1 ? std::move(spare_txn_node_) : std::make_shared<DagNode>();
  spare_txn_node_.reset();
  *node = DagNode{};
  node->deps = deps;
  node->peer = peer;
  node->cnt = start_counter;
  node->lamport = lamport;
  node->len = count;
  pending_txn_node_ = std::move(node);
}

// Fills an empty graph from an image without parsing the whole of it: everything starts as
// unparsed, and only a shallow root's node is looked up at once.
QuibResult<void> QuibDag::load_from_change_store(SharedBytes bytes, bool changes_unread) {
  auto image = changes_unread ? store_->decode_versions(std::move(bytes)) : store_->decode_all(std::move(bytes));
  if (!image) return std::unexpected(image.error());
  if (!vv_.empty()) fatal("assertion failed: self.vv.is_empty()");
  if (image->start_vv && image->start_frontiers.size() > 1)
    return std::unexpected(oplog_decode_error("shallow history starts at more than one op"));
  {
    // Has to be set before the root lookup, which finds the blocks to load through it. That is why
    // a bad root below clears the graph's state again.
    std::lock_guard lock(unparsed_mu_);
    unparsed_vv_ = image->vv;
  }
  vv_ = image->vv;
  frontiers_ = image->frontiers;
  if (image->start_vv) {
    if (std::optional<ID> root = image->start_frontiers.as_single()) {
      DagNodePtr node = get_node(*root);
      // The root's deps are read from the node, and a node's deps are those of its first op, so
      // the node must start exactly at the root.
      if (!node || node->cnt != root->counter) {
        {
          std::lock_guard lock(unparsed_mu_);
          unparsed_vv_ = VersionVector();
        }
        {
          std::lock_guard lock(node_map_mu_);
          node_map_.clear();
        }
        {
          std::lock_guard lock(deferred_mu_);
          deferred_cut_points_.clear();
        }
        vv_ = VersionVector();
        frontiers_ = Frontiers();
        return std::unexpected(oplog_decode_error("shallow root has no node starting at it"));
      }
      shallow_root_deps_ = node->deps;
    }
    shallow_root_frontiers_ = image->start_frontiers;
    shallow_root_vv_ = ImVersionVector::from_vv(*image->start_vv);
  }
  return {};
}

// Starts a graph over changes the store already holds; nodes are parsed on demand. The shallow
// root is copied from `like` instead of being looked up.
void QuibDag::adopt_store_version(VersionVector vv, Frontiers frontiers, const QuibDag& like) {
  QUIB_ASSERT_MSG(vv_.empty(), "a graph adopts a stored version only while it is empty");
  {
    std::lock_guard lock(unparsed_mu_);
    unparsed_vv_ = vv;
  }
  vv_ = std::move(vv);
  frontiers_ = std::move(frontiers);
  shallow_root_frontiers_ = like.shallow_root_frontiers_;
  shallow_root_deps_ = like.shallow_root_deps_;
  shallow_root_vv_ = like.shallow_root_vv_;
}

// Takes the version computed for the node that holds id and sets the peer's end to counter + 1, so
// that id itself is included. Returns none when the node or its version cannot be had.
std::optional<ImVersionVector> QuibDag::vv_including(ID id) {
  DagNodePtr node = get_node(id);
  if (!node) return std::nullopt;
  std::optional<ImVersionVector> version = try_ensure_vv_for(node);
  if (!version) return std::nullopt;
  version->insert(id.peer, static_cast<Counter>(id.counter + 1));
  return version;
}

// In a shallow history the empty version counts as before the root, and so does any version with
// an id below it. Frontiers that name a root op pass only if they equal the root frontiers.
bool QuibDag::is_before_shallow_root(const Frontiers& f) const {
  if (shallow_root_vv_.empty()) return false;
  if (f.empty()) return true;
  std::vector<ID> ids = ids_of(f);
  for (ID id : ids)
    if (id.counter < end_of(shallow_root_vv_, id.peer)) return true;
  for (ID id : ids)
    if (shallow_root_frontiers_.contains(id)) return !(f == shallow_root_frontiers_);
  return false;
}

bool QuibDag::has_reachable_frontiers(const Frontiers& f) const {
  for (ID id : ids_of(f))
    if (!(id.counter < end_of(vv_, id.peer))) return false;
  return !is_before_shallow_root(f);
}

std::size_t QuibDag::parsed_node_count() const {
  std::lock_guard lock(node_map_mu_);
  return node_map_.size();
}

// Copies the pointers in id order; the nodes stay shared with the graph.
DagNodeList QuibDag::parsed_nodes() const {
  std::lock_guard lock(node_map_mu_);
  DagNodeList out;
  for (const auto& [key, node] : node_map_) out.push_back(node);
  return out;
}

VersionVector QuibDag::unparsed_vv() const {
  std::lock_guard lock(unparsed_mu_);
  return unparsed_vv_;
}

std::vector<ID> QuibDag::deferred_cut_points() const {
  std::lock_guard lock(deferred_mu_);
  return {deferred_cut_points_.begin(), deferred_cut_points_.end()};
}

}  // namespace quib
