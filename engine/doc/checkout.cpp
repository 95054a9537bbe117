// Moving the document state to other versions of its history.
#include <utility>

#include "engine/common/assert.h"
#include "engine/common/debug.h"
#include "engine/doc/doc_inner.h"

namespace quib {

// Moves the state by a diff between its own version and the target, and leaves the events recorded
// for the caller to emit. The op log, state and diff calculator are locked in that order and stay
// locked until the return. A success without a move leaves the detached flag as it was; a success
// with one leaves it set.
QuibResult<void> checkout_without_emitting(QuibDoc& doc, const Frontiers& frontiers, bool to_shrink_frontiers) {
  DocInner& d = *doc_inner(doc);
  QUIB_ASSERT_MSG(d.txn.is_locked(), "assertion failed: self.txn.is_locked()");
  if (doc.state_frontiers() == frontiers) return {};

  auto oplog = d.oplog.lock();
  QuibDag& dag = (*oplog)->dag();
  if (dag.is_before_shallow_root(frontiers)) return std::unexpected(QuibError::SwitchToVersionBeforeShallowRoot{});
  Frontiers target = frontiers;
  if (to_shrink_frontiers) {
    auto shrunk = shrink_frontiers(frontiers, dag);
    if (!shrunk) return std::unexpected(QuibError::FrontiersNotFound{shrunk.error()});
    target = std::move(*shrunk);
  }
  auto state = d.state.lock();
  // Shrinking may have changed the target, so the comparison with the requested frontiers above
  // does not settle this.
  if ((*state)->frontiers() == target) return {};
  auto calc = d.diff_calculator.lock();

  const VersionVector& latest = (*oplog)->vv();
  // Checking id by id lets the error name the one the op log lacks.
  for (ID id : target.to_vec()) {
    if (!latest.includes_id(id)) return std::unexpected(QuibError::FrontiersNotFound{id});
  }
  Frontiers from_frontiers = (*state)->frontiers();
  std::optional<VersionVector> from_vv = dag.frontiers_to_vv(from_frontiers);
  QUIB_ASSERT_MSG(from_vv.has_value(), "the state shows a version the op log does not hold");
  std::optional<VersionVector> to_vv = dag.frontiers_to_vv(target);
  if (!to_vv) {
    return std::unexpected(QuibError::NotFoundError{"Cannot find the specified version " + debug_string(target)});
  }

  // A failure below leaves the state, the flag and the recorded events as
  // they were: the diff is computed and every state it touches decoded
  // before anything is applied.
  const bool was_detached = d.detached.exchange(true);
  AppState::Recorded recorded = (*state)->recorded();
  // The saved events are moved out when this runs, so it can serve one failure; each use returns
  // at once.
  auto fail = [&](QuibError e) -> QuibResult<void> {
    d.detached.store(was_detached);
    (*state)->restore_recorded(std::move(recorded));
    return std::unexpected(std::move(e));
  };
  auto diff = (*calc)->calc_diff(**oplog, d.arena, *from_vv, from_frontiers, *to_vv, target);
  if (!diff) return fail(diff.error());
  if (auto r = (*state)->decode_states_of(diff->diffs); !r) return fail(r.error());
  auto applied = (*state)->apply_diff(
      RecordedDiffBatch{target, std::move(diff->diffs), InternalString("checkout"), TriggerKind::Checkout}, diff->mode);
  if (!applied) return fail(applied.error());
  return {};
}

QuibResult<void> checkout_to_latest_without_commit(QuibDoc& doc) {
  DocInner& d = *doc_inner(doc);
  // A failure returns before the flag is cleared, so a detached document stays detached.
  if (auto r = checkout_without_emitting(doc, doc.oplog_frontiers(), false); !r) return r;
  doc.emit_events();
  if (d.config.detached_editing->load()) doc.renew_peer_id();
  // This comes after the checkout because a move sets the flag even when it ends at the latest
  // version. If the state was already there, nothing moved and this line alone ends the detached
  // mode.
  d.detached.store(false);
  return {};
}

QuibResult<void> QuibDoc::checkout(const Frontiers& frontiers) {
  std::optional<CommitOptions> handed;
  QuibResult<void> result;
  {
    // The slot keeps the transaction locked, as checkout_without_emitting demands, until this
    // block ends. The options are carried out of the block for the transaction that follows.
    auto [options, slot] = commit_internal(*this, CommitOptions{}, true);
    QUIB_ASSERT_MSG(slot.has_value(), "commit_internal keeps the slot locked when it keeps empty options");
    handed = std::move(options);
    result = checkout_without_emitting(*this, frontiers, true);
    if (result) {
      emit_events();
      // The peer's own history may go on past the version checked out: an
      // edit there under the same peer would reuse its counters.
      if (inner_->config.detached_editing->load()) renew_peer_id();
    }
  }
  // Runs after a failed checkout too, since the commit above took place either way.
  renew_txn_if_auto_commit(*this, std::move(handed));
  return result;
}

QuibResult<void> QuibDoc::checkout_to_latest() {
  std::optional<CommitOptions> handed;
  QuibResult<void> result;
  {
    auto [options, slot] = commit_internal(*this, CommitOptions{}, true);
    QUIB_ASSERT_MSG(slot.has_value(), "commit_internal keeps the slot locked when it keeps empty options");
    handed = std::move(options);
    // Events and the peer id are dealt with inside this call, while the slot is still held, so
    // nothing is left to do for them here.
    result = checkout_to_latest_without_commit(*this);
  }
  renew_txn_if_auto_commit(*this, std::move(handed));
  return result;
}

}  // namespace quib
