#include "engine/oplog/oplog.h"

#include <algorithm>
#include <limits>
#include <variant>

#include "engine/common/assert.h"
#include "engine/oplog/oplog_errors.h"
#include "engine/oplog/version_ops.h"

namespace quib {
namespace {

constexpr Lamport kNoLamport = std::numeric_limits<Lamport>::max();

}  // namespace

OpLog::OpLog(std::shared_ptr<OpLogStore> store, std::shared_ptr<std::atomic<bool>> detached_editing)
    : store_(std::move(store)),
      dag_(store_),
      detached_editing_(detached_editing ? std::move(detached_editing) : std::make_shared<std::atomic<bool>>(false)) {}

OpLog::OpLog(std::shared_ptr<ChangeStoreSource> store, std::shared_ptr<std::atomic<bool>> detached_editing)
    : OpLog(std::shared_ptr<OpLogStore>(store), std::move(detached_editing)) {
  change_source_ = std::move(store);
}

void OpLog::set_history_cache(std::shared_ptr<ChangeHistorySink> cache) {
  std::lock_guard lock(history_mu_);
  history_cache_ = std::move(cache);
}

std::shared_ptr<ChangeHistorySink> OpLog::history_cache() {
  std::lock_guard lock(history_mu_);
  return history_cache_;
}

QuibResult<void> OpLog::insert_new_change(Change&& change, bool from_txn) {
  const ID last = change_last_id(change);
  return insert_ending_at(std::move(change), from_txn, last);
}

QuibResult<void> OpLog::insert_ending_at(Change&& change, bool from_txn, ID last) {
  const Lamport next_lamport =
      static_cast<Lamport>(change.lamport + static_cast<Lamport>(last.counter - change.id.counter) + 1);
  const bool adds_ops = !change.ops.empty();
  std::optional<std::int64_t> holder_timestamp;
  if (ChangeStore* store = change_store()) {
    // The store can refuse a change (a stored block it must extend is
    // damaged); it is asked first, so that a refusal leaves everything as
    // it was. The graph, the history cache and the registrar then read the
    // change before the store takes it over.
    if (auto ready = store->prepare_insert(change); !ready) return ready;
    dag_.handle_new_change(change, from_txn);
    announce(change);
    holder_timestamp = store->insert_prepared(std::move(change), true, from_txn);
  } else {
    if (auto stored = store_->insert_change(Change(change), true, from_txn); !stored) return stored;
    dag_.handle_new_change(change, from_txn);
    announce(change);
  }
  if (adds_ops) {
    tip_ = Tip{last, next_lamport, from_txn ? holder_timestamp : std::nullopt};
  } else {
    tip_.reset();
  }
  return {};
}

void OpLog::announce(const Change& change) {
  {
    std::lock_guard lock(history_mu_);
    if (history_cache_) history_cache_->add_change(change);
  }
  if (registrar_) registrar_(change);
}

const OpLog::Tip* OpLog::local_tip_for(const Frontiers& deps) const {
  if (!tip_ || !tip_->timestamp) return nullptr;
  std::optional<ID> dep = deps.as_single();
  return dep && *dep == tip_->last ? &*tip_ : nullptr;
}

QuibResult<void> OpLog::check_counter_continuity(PeerID peer, Counter counter, const Frontiers& deps) {
  if (counter == 0 || !detached_editing_->load()) return {};
  std::int64_t last_counter = -1;
  const std::uint64_t failures = dag_.load_failures();
  for (ID dep : ids_of(deps)) {
    std::optional<ImVersionVector> version = dag_.vv_including(dep);
    if (auto read = dag_.failed_since(failures); !read) return read;
    if (!version) fatal("every dependency of a local change is in the causal graph");
    last_counter = std::max<std::int64_t>(last_counter, static_cast<std::int64_t>(end_of(*version, peer)) - 1);
  }
  if (counter != last_counter + 1)
    return std::unexpected(concurrent_ops_with_same_peer_error(peer, static_cast<Counter>(last_counter), counter));
  return {};
}

std::optional<Change> OpLog::trim_known_ops(Change change) const {
  std::optional<Counter> have = vv().get(change.id.peer);
  if (!have || *have <= change.id.counter) return change;
  std::size_t n = change.atom_len();
  if (static_cast<std::int64_t>(*have) < static_cast<std::int64_t>(change.id.counter) + static_cast<std::int64_t>(n))
    return change.slice(static_cast<std::size_t>(*have - change.id.counter), n);
  return std::nullopt;
}

std::optional<StoredChange> OpLog::change_at(ID id) {
  auto found = store_->change_at(id);
  if (!found) return std::nullopt;
  return *found;
}

std::optional<ID> OpLog::idlp_to_id(IdLp id) {
  auto found = store_->change_by_lamport(id.peer, id.lamport);
  if (!found || !*found) return std::nullopt;
  const StoredChange& c = **found;
  if (id.lamport >= c.lamport && static_cast<std::uint64_t>(id.lamport) < c.lamport + static_cast<std::uint64_t>(c.atom_len))
    return ID{id.peer, static_cast<Counter>(c.id.counter + static_cast<Counter>(id.lamport - c.lamport))};
  return std::nullopt;
}

std::optional<Lamport> OpLog::get_lamport_at(ID id) {
  std::optional<StoredChange> c = change_at(id);
  if (!c) return std::nullopt;
  return static_cast<Lamport>(c->lamport + static_cast<Lamport>(id.counter - c->id.counter));
}

Lamport OpLog::last_op_lamport(ID id) {
  std::optional<StoredChange> c = change_at(id);
  if (!c) return kNoLamport;
  return static_cast<Lamport>(c->lamport + static_cast<Lamport>(c->last_op_counter - c->id.counter));
}

Lamport OpLog::change_lamport(ID id) {
  std::optional<StoredChange> c = change_at(id);
  return c ? c->lamport : 0;
}

std::int64_t OpLog::max_timestamp(const Frontiers& f) {
  std::int64_t best = 0;
  for (ID id : ids_of(f)) {
    std::optional<StoredChange> c = change_at(id);
    if (!c) fatal("every id of the frontiers is held by a stored change");
    best = std::max(best, c->timestamp);
  }
  return best;
}

Lamport OpLog::min_change_lamport(const std::vector<ID>& ids, Lamport initial) {
  Lamport best = initial;
  for (ID id : ids) {
    std::optional<StoredChange> c = change_at(id);
    best = std::min(best, c ? c->lamport : Lamport{0});
  }
  return best;
}

Lamport OpLog::max_last_op_lamport(const std::vector<ID>& ids, Lamport initial) {
  Lamport best = initial;
  for (ID id : ids) {
    std::optional<StoredChange> c = change_at(id);
    Lamport lp = c ? static_cast<Lamport>(c->lamport + static_cast<Lamport>(c->last_op_counter - c->id.counter)) : kNoLamport;
    best = std::max(best, lp);
  }
  return best;
}

bool OpLog::follows_own_history(const Change& change) {
  const PeerID peer = change.id.peer;
  const Counter counter = change.id.counter;
  // Usual case: the op log holds the peer's run up to the change, so the
  // deps reach no further, and the change names its own previous op (or is
  // the peer's first).
  if (end_of(vv(), peer) == counter) {
    if (counter == 0) return true;
    for (ID dep : ids_of(change.deps))
      if (dep.peer == peer && dep.counter == counter - 1) return true;
  }
  std::optional<VersionVector> reached = dag_.frontiers_to_vv(change.deps);
  return reached && end_of(*reached, peer) == counter;
}

QuibResult<bool> OpLog::names_own_elements(const Change& change) {
  // Whether the op with id `made`, when this change or the store holds it,
  // is on `container` and made what `made_it` asks of it.
  auto made_in = [&](ID made, ContainerIdx container, const auto& made_it) -> QuibResult<bool> {
    if (made.peer == change.id.peer && made.counter >= change.id.counter && made.counter < change.ctr_end()) {
      // A change's ops run on in counter order: the last one starting at
      // or before `made` is the only one that can hold it.
      auto after = std::upper_bound(change.ops.begin(), change.ops.end(), made.counter,
                                    [](Counter c, const Op& op) { return c < op.counter; });
      if (after == change.ops.begin()) return true;
      const Op& op = *std::prev(after);
      if (made.counter >= op.counter + static_cast<Counter>(op.content.atom_len())) return true;
      return op.container == container && made_it(op);
    }
    const ChangeStore* store = change_store();
    if (!store || !vv().includes_id(made)) return true;
    auto ref = store->get_change_ref(made);
    if (!ref) return std::unexpected(ref.error());
    if (!ref->has_value()) return true;
    std::optional<std::size_t> at = (*ref)->op_at_counter(made.counter);
    if (!at) return true;
    const Op& op = (**ref)->ops[*at];
    return op.container == container && made_it(op);
  };
  for (const Op& op : change.ops) {
    if (const TreeOp* tree = op.content.as_tree()) {
      // A node is named by the id of the op that created it, in its tree.
      auto created = [](TreeID node) {
        return [node](const Op& made) {
          const TreeOp* t = made.content.as_tree();
          return t && t->get_if<TreeOp::Create>() && t->target() == node;
        };
      };
      const TreeID target = tree->target();
      auto ok = made_in(ID(target.peer, target.counter), op.container, created(target));
      if (!ok || !*ok) return ok;
      if (std::optional<TreeID> parent = tree->parent(); parent && !parent->is_delete_root()) {
        ok = made_in(ID(parent->peer, parent->counter), op.container, created(*parent));
        if (!ok || !*ok) return ok;
      }
    } else if (const ListOpContent* list = op.content.as_list()) {
      if (const auto* del = list->get_if<ListOpContent::Delete>()) {
        // The places a delete names by id run on from its first id; each
        // was made by an insert, a style anchor or a move of its container.
        const std::uint64_t len = del->span.span.len();
        if (len == 0) continue;
        auto place = [](const Op& made) {
          const ListOpContent* l = made.content.as_list();
          return l && !l->is<ListOpContent::Delete>() && !l->is<ListOpContent::Set>();
        };
        auto ok = made_in(del->span.id_start, op.container, place);
        if (!ok || !*ok) return ok;
        const std::int64_t last =
            static_cast<std::int64_t>(del->span.id_start.counter) + static_cast<std::int64_t>(len) - 1;
        if (last > kCounterMax) return false;
        ok = made_in(ID(del->span.id_start.peer, static_cast<Counter>(last)), op.container, place);
        if (!ok || !*ok) return ok;
        continue;
      }
      // A movable list's element is named by the id of its insert.
      std::optional<IdLp> elem;
      if (const auto* mv = list->get_if<ListOpContent::Move>()) elem = mv->elem_id;
      if (const auto* set = list->get_if<ListOpContent::Set>()) elem = set->elem_id;
      if (!elem) continue;
      // Lamport times run on with counters inside a change.
      std::optional<ID> made;
      if (elem->peer == change.id.peer && elem->lamport >= change.lamport &&
          static_cast<std::int64_t>(elem->lamport - change.lamport) < change.atom_len())
        made = ID(change.id.peer, static_cast<Counter>(change.id.counter + (elem->lamport - change.lamport)));
      else
        made = idlp_to_id(*elem);
      if (!made) continue;
      auto ok = made_in(*made, op.container, [](const Op& m) {
        const ListOpContent* l = m.content.as_list();
        return l && l->is<ListOpContent::Insert>();
      });
      if (!ok || !*ok) return ok;
    }
  }
  return true;
}

QuibResult<std::optional<ID>> OpLog::apply_ready_change(Change&& change, AppliedSpans* applied_spans) {
  ID last = change_last_id(change);
  const bool own_prev = change.id.counter > 0;
  const ID prev(change.id.peer, static_cast<Counter>(change.id.counter - 1));
  if (tip_ && change.deps.as_single() == tip_->last && (!own_prev || prev == tip_->last)) {
    // Its only dependency, and its own previous op if any, is the op last
    // inserted, whose Lamport time is known: the change follows it.
    change.lamport = tip_->next_lamport;
  } else {
    // The nodes the Lamport time and the graph's insert need, loaded first:
    // a stored block that cannot be read refuses the change.
    const std::uint64_t failures = dag_.load_failures();
    for (ID dep : ids_of(change.deps)) (void)dag_.get_node(dep);
    if (own_prev) (void)dag_.get_node(prev);
    if (auto read = dag_.failed_since(failures); !read) return std::unexpected(read.error());
    // The Lamport time comes from the dependencies, as on the direct import
    // path, so the order in which changes arrive never changes it.
    change.lamport = dag_.next_lamport_for_deps(change.deps);
    // As there too, the peer's own earlier ops come before it.
    if (own_prev) {
      if (std::optional<Lamport> own = dag_.get_lamport(prev))
        change.lamport = std::max(change.lamport, static_cast<Lamport>(*own + 1));
    }
  }
  // As on the direct import path: a change that does not follow its own
  // peer's history, or that names another container's elements, is corrupt.
  if (!follows_own_history(change)) return std::unexpected(QuibError::DecodeDataCorruptionError{});
  auto own = names_own_elements(change);
  if (!own) return std::unexpected(own.error());
  if (!*own) return std::unexpected(QuibError::DecodeDataCorruptionError{});
  std::optional<Counter> have = vv().get(change.id.peer);
  std::optional<Change> trimmed;
  if (have && *have > change.id.counter) {
    trimmed = trim_known_ops(std::move(change));
    if (!trimmed) return std::optional<ID>();
  }
  Change& inserting = trimmed ? *trimmed : change;
  ID first = inserting.id;
  const Counter end = static_cast<Counter>(last.counter + 1);
  if (auto inserted = insert_ending_at(std::move(inserting), false, last); !inserted)
    return std::unexpected(inserted.error());
  if (applied_spans) widen_applied_span(*applied_spans, first.peer, first.counter, end);
  return std::optional<ID>(last);
}

QuibResult<void> OpLog::apply_pending_changes(std::vector<ID> worklist, AppliedSpans* applied_spans) {
  if (pending_.empty()) return {};
  while (!worklist.empty()) {
    ID id = worklist.back();
    worklist.pop_back();
    for (std::vector<Change>& list : pending_.take_up_to(id)) {
      for (Change& change : list) {
        ChangeReadiness state = check_change_readiness(vv(), change);
        if (std::holds_alternative<ChangeCovered>(state)) continue;
        if (auto* waiting = std::get_if<ChangeWaiting>(&state)) {
          pending_.file(waiting->missing, std::move(change));
          continue;
        }
        auto applied = apply_ready_change(std::move(change), applied_spans);
        if (!applied) return std::unexpected(applied.error());
        if (*applied) worklist.push_back(**applied);
      }
    }
  }
  return {};
}

QuibResult<void> OpLog::push_pending_changes(std::vector<Change> changes,
                                                           AppliedSpans* applied_spans) {
  std::vector<ID> released;
  for (Change& change : changes) {
    ChangeReadiness state = check_change_readiness(vv(), change);
    if (std::holds_alternative<ChangeCovered>(state)) continue;
    if (auto* waiting = std::get_if<ChangeWaiting>(&state)) {
      pending_.file(waiting->missing, std::move(change));
      continue;
    }
    // Its missing op arrived earlier in the same import.
    auto applied = apply_ready_change(std::move(change), applied_spans);
    if (!applied) return std::unexpected(applied.error());
    if (*applied) released.push_back(**applied);
  }
  if (released.empty()) return {};
  return apply_pending_changes(std::move(released), applied_spans);
}

QuibResult<CausalWalk> OpLog::iter_causal_from_common_ancestor(const VersionVector& from_vv,
                                                               const Frontiers& from_frontiers,
                                                               const VersionVector& to_vv,
                                                               const Frontiers& to_frontiers) {
  const std::uint64_t failures = dag_.load_failures();
  VersionVector merged = from_vv;
  merged.merge(to_vv);
  std::pair<Frontiers, AncestorMode> found =
      to_frontiers.empty() ? std::pair<Frontiers, AncestorMode>{Frontiers(), AncestorMode::Checkout}
                           : dag_.find_common_ancestor(from_frontiers, to_frontiers);
  AncestorMode mode = found.second;
  if (mode == AncestorMode::Checkout && to_vv.partial_cmp(from_vv) == std::partial_ordering::greater)
    mode = AncestorMode::Import;
  std::optional<VersionVector> ancestor_vv = dag_.frontiers_to_vv(found.first);
  if (auto read = dag_.failed_since(failures); !read) return std::unexpected(read.error());
  if (!ancestor_vv) fatal("the common ancestor's frontiers are in the causal graph");
  std::unordered_map<PeerID, CounterSpan> target;
  for (auto [peer, span] : ancestor_vv->diff(merged).right_only) target.emplace(peer, span);
  CausalWalk walk{found.first, *ancestor_vv, std::move(merged), mode,
                  DagCausalIter<QuibDag>(dag_, found.first, std::move(target)), std::nullopt};
  // The iteration loads every node of the walk as it starts.
  if (auto read = dag_.failed_since(failures); !read) return std::unexpected(read.error());
  walk.first = walk.iter.next();
  return walk;
}

}  // namespace quib
