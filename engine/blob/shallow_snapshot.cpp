#include "engine/blob/shallow_snapshot.h"

#include "engine/common/assert.h"
#include "engine/blob/fast_updates.h"
#include "engine/oplog/version_ops.h"

namespace quib {

namespace {

// One op id of `f` (none for an empty version).
Frontiers narrowed(const Frontiers& f) {
  std::vector<ID> ids = f.to_vec();
  if (ids.empty()) return Frontiers();
  return Frontiers(ids.front());
}

// A history cut below `root` must not hold a change that depends on what the
// cut leaves out: every kept change but the root's own must descend from
// kept ops (the causal graph of the loading side finds no node for a
// left-out dependency). Returns the dependencies of the first change that
// breaks this, none when the root is sound.
std::optional<Frontiers> dependency_left_out(OpLog& oplog, const Frontiers& root) {
  const VersionVector cut = shallow_start_vv(oplog, root);
  QuibDag& dag = oplog.dag();
  for (auto [peer, end] : oplog.vv()) {
    Counter c = cut.end_of(peer);
    while (c < end) {
      DagNodePtr node = dag.get_node(ID(peer, c));
      QUIB_ASSERT_MSG(node != nullptr, "every op inside the op log's version vector has a node");
      if (!root.contains(ID(peer, c))) {
        // A kept piece that starts inside a node depends on the op before it.
        if (c > node->cnt) return Frontiers(ID(peer, c - 1));
        if (node->deps.empty()) return Frontiers();
        for (ID dep : node->deps.to_vec()) {
          if (dep.counter < cut.end_of(dep.peer)) return node->deps;
        }
      }
      c = node->end_counter();
    }
  }
  return std::nullopt;
}

}  // namespace

QuibResult<Frontiers> calc_shallow_doc_start(OpLog& oplog, const Frontiers& frontiers) {
  if (oplog.frontiers().empty()) return Frontiers();
  QuibDag& dag = oplog.dag();
  Frontiers start = narrowed(dag.find_common_ancestor(frontiers, oplog.frontiers()).first);
  // Walk back until every later change descends from the root; the document's
  // own shallow root always qualifies, and so does the empty version.
  while (!start.empty()) {
    if (dag.is_before_shallow_root(start)) {
      start = dag.shallow_root_frontiers();
      break;
    }
    std::optional<Frontiers> left_out = dependency_left_out(oplog, start);
    if (!left_out) break;
    start = narrowed(dag.find_common_ancestor(start, *left_out).first);
  }
  if (start.empty()) return start;
  // A root with nothing below it cuts nothing off: the history is whole.
  if (count_ops_beyond(shallow_start_vv(oplog, start), VersionVector()) == 0) return Frontiers();

  return start;
}

VersionVector shallow_start_vv(OpLog& oplog, const Frontiers& start) {
  std::optional<VersionVector> vv = oplog.dag().frontiers_to_vv(start);
  QUIB_ASSERT_MSG(vv.has_value(), "the root of a shallow history is a version the op log holds");
  for (ID id : start.to_vec()) vv->insert(id.peer, id.counter);
  return std::move(*vv);
}

}  // namespace quib
