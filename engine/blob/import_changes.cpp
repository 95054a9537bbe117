#include "engine/blob/import_changes.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "engine/oplog/version_ops.h"

namespace quib {

bool is_well_formed_change(const Change& change) {
  if (change.id.counter < 0) return false;
  // No op has a negative counter; a dependency on one would pass every
  // "is it known" test and name an op no node holds.
  for (ID dep : change.deps.to_vec())
    if (dep.counter < 0) return false;
  std::int64_t next = change.id.counter;
  for (const Op& op : change.ops) {
    // An op's own length decides the counters it takes; one that does not
    // fit 31 bits would wrap every counter computed from it.
    const std::uint64_t len = op.content.atom_len();
    if (len == 0 || len > static_cast<std::uint64_t>(kCounterMax)) return false;
    if (op.counter != next) return false;
    next += static_cast<std::int64_t>(len);
    if (next > kCounterMax) return false;
  }
  return true;
}

QuibResult<SortedImport> sort_changes_for_import(std::vector<Change> changes, OpLog& oplog) {
  SortedImport out;
  QuibDag& dag = oplog.dag();
  // A stored block the Lamport lookups cannot read refuses the import.
  const std::uint64_t failures = dag.load_failures();
  for (Change& change : changes) {
    if (!is_well_formed_change(change)) continue;
    const PeerID peer = change.id.peer;
    if (end_of(oplog.vv(), peer) >= change_end(change)) continue;
    if (dag.is_before_shallow_root(change.deps)) {
      out.behind_shallow_root.push_back(std::move(change));
      continue;
    }
    out.tail_ids.push_back(change_last_id(change));
    std::optional<Lamport> lamport = dag.try_next_lamport_for(change.deps);
    if (auto read = dag.failed_since(failures); !read) return std::unexpected(read.error());
    // A change also needs every earlier op of its own peer; a blob can claim
    // deps that skip them, and the op log only appends to a peer's run.
    if (!lamport || end_of(oplog.vv(), peer) < change.id.counter) {
      out.waiting.push_back(std::move(change));
      continue;
    }
    // The peer's own earlier ops come before this change too, even when its
    // deps do not name them: a block's Lamport times never go back.
    if (change.id.counter > 0) {
      std::optional<Lamport> own = dag.get_lamport(ID(peer, static_cast<Counter>(change.id.counter - 1)));
      if (auto read = dag.failed_since(failures); !read) return std::unexpected(read.error());
      if (own) lamport = std::max(*lamport, static_cast<Lamport>(*own + 1));
    }
    const bool follows = oplog.follows_own_history(change);
    if (auto read = dag.failed_since(failures); !read) return std::unexpected(read.error());
    if (!follows) return std::unexpected(QuibError::DecodeDataCorruptionError{});
    change.lamport = *lamport;
    // After its Lamport time: its own elements are found by it.
    auto own = oplog.names_own_elements(change);
    if (!own) return std::unexpected(own.error());
    if (!*own) return std::unexpected(QuibError::DecodeDataCorruptionError{});
    std::optional<Change> trimmed = oplog.trim_known_ops(std::move(change));
    if (!trimmed) continue;
    widen_applied_span(out.applied_spans, peer, trimmed->id.counter, change_end(*trimmed));
    if (auto r = oplog.insert_new_change(std::move(*trimmed), false); !r) return std::unexpected(r.error());
  }
  return out;
}

}  // namespace quib
