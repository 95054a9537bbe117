#include "engine/doc/doc_inner.h"

#include <sys/random.h>

#include <atomic>
#include <limits>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "engine/common/assert.h"
#include "engine/common/little_endian.h"
#include "engine/common/parallel.h"
#include "engine/blob/blob_header.h"
#include "engine/blob/fast_snapshot.h"
#include "engine/blob/fast_updates.h"
#include "engine/doc/snapshot_export.h"

namespace quib {

namespace {

constexpr PeerID kInvalidPeer = std::numeric_limits<PeerID>::max();

PeerID random_peer() {
  for (;;) {
    PeerID p = 0;
    std::uint8_t* out = reinterpret_cast<std::uint8_t*>(&p);
    std::size_t got = 0;
    while (got < sizeof p) {
      ssize_t n = getrandom(out + got, sizeof p - got, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        QUIB_PANIC("called `Result::unwrap()` on an `Err` value: the system random source failed");
      }
      got += static_cast<std::size_t>(n);
    }
    if (p != kInvalidPeer) return p;
  }
}

// The roots a document lists come from the changes it holds: a root that
// only waiting changes name stays off the list until one of them is
// applied, and one that a blob's container table names but no op of an
// entered change uses (a corrupted or a redundant blob) is never listed, so
// a blob that adds no change leaves the list as it was. `waited` are the
// changes that waited before the import, `vv` and `roots` the op log's
// version and the list's length then.
void settle_roots_of_import(const SharedArena& arena, OpLog& oplog, const std::vector<Change>& waited,
                            const VersionVector& vv, std::size_t roots) {
  for (const Change& c : waited) {
    if (!oplog.vv().includes_id(c.id)) continue;
    for (const Op& op : c.ops) {
      std::optional<ContainerID> id = arena.idx_to_id(op.container);
      if (id && id->is_root()) arena.register_container(*id);
    }
  }
  const std::vector<ContainerIdx> listed = arena.root_containers();
  if (listed.size() <= roots) return;
  std::unordered_set<ContainerIdx> unnamed(listed.begin() + static_cast<std::ptrdiff_t>(roots), listed.end());
  const ChangeStore& store = change_store_of(oplog);
  for (auto [peer, span] : vv.diff(oplog.vv()).right_only) {
    for (Counter at = span.start; at < span.end && !unnamed.empty();) {
      auto ref = store.get_change_ref(ID(peer, at));
      // A stored block that does not decode counts as naming them all.
      if (!ref || !ref->has_value()) return;
      const Change& change = ***ref;
      for (const Op& op : change.ops) unnamed.erase(op.container);
      at = change.ctr_end();
    }
  }
  if (!unnamed.empty()) arena.unlist_roots(unnamed);
}

QuibResult<std::unique_ptr<Transaction>> new_txn(const std::shared_ptr<DocInner>& doc, std::string_view origin) {
  if (!doc->can_edit()) {
    return std::unexpected(QuibError::TransactionError{
        "QuibDoc is in readonly detached mode. To make it writable in detached mode, call "
        "`set_detached_editing(true)`."});
  }
  auto txn = Transaction::create(doc, InternalString(origin));
  if (!txn) return txn;
  // Only ever run by a commit of this transaction, which holds the document;
  // a bare pointer keeps the callback inside std::function, without a heap
  // block per transaction.
  DocInner* d = doc.get();
  (*txn)->set_on_commit([d](StateMutex& state, OpLogMutex& oplog, IdSpan span) {
    std::vector<DocEvent> events;
    {
      auto s = state.lock();
      if ((*s)->recording()) events = (*s)->take_events();
    }
    for (DocEvent& e : events) d->observer->emit(std::move(e));
    if (span.is_empty()) return;
    const auto& set = d->local_update_subscribers;
    if (!set || set->inner().is_empty()) return;
    QuibResult<std::vector<std::uint8_t>> bytes;
    {
      auto o = oplog.lock();
      IdSpan spans[] = {span};
      bytes = encode_updates_in_range(**o, spans);
    }
    if (bytes) set->emit(UnitKey{}, std::move(*bytes));
  });
  return txn;
}

// Opens the implicit transaction in an empty slot.
QuibResult<void> renew_txn(const std::shared_ptr<DocInner>& doc, std::optional<CommitOptions> options) {
  if (!doc->auto_commit.load() || !doc->can_edit()) return {};
  TxnGuard slot = doc->txn.lock();
  if (*slot) return {};
  auto txn = new_txn(doc, "");
  if (!txn) return std::unexpected(txn.error());
  // What an empty transaction hands back was checked when it was set.
  if (options) (void)(*txn)->set_options(std::move(*options));
  *slot = std::move(*txn);
  return {};
}

}  // namespace

QuibResult<void> start_auto_commit(const std::shared_ptr<DocInner>& doc) {
  doc->auto_commit.store(true);
  return renew_txn(doc, std::nullopt);
}

namespace {

// A new op log over `source`, fed to `history`, registering the child
// containers that imported ops refer to with the op's container as parent.
std::unique_ptr<OpLog> wire_oplog(const std::shared_ptr<ChangeStoreSource>& source,
                                  const std::shared_ptr<ContainerHistoryCache>& history, const SharedArena& arena,
                                  const Configure& config) {
  auto oplog = std::make_unique<OpLog>(source, config.detached_editing);
  oplog->set_history_cache(history);
  oplog->set_child_container_registrar([arena](const Change& change) {
    for (const Op& op : change.ops) {
      arena.visit_child_containers(op, [&](const ContainerID& id) {
        arena.set_parent(arena.register_container(id), op.container);
      });
    }
  });
  return oplog;
}

}  // namespace

DocCore make_doc_core(const SharedArena& arena, const Configure& config,
                      const std::shared_ptr<std::atomic<PeerID>>& peer) {
  DocCore core;
  core.source = std::make_shared<ChangeStoreSource>(ChangeStore(arena, config.change_merge_interval));
  core.history = std::make_shared<ContainerHistoryCache>(core.source->change_store());
  core.oplog = wire_oplog(core.source, core.history, arena, config);
  core.state = std::make_unique<AppState>(arena, config.state, peer);
  return core;
}

DocInner::DocInner(SharedArena a, Configure c, std::shared_ptr<std::atomic<PeerID>> p, DocCore core)
    : arena(std::move(a)),
      config(std::move(c)),
      peer(std::move(p)),
      lock_group(std::make_shared<LockGroup>()),
      source(std::move(core.source)),
      history(std::move(core.history)),
      oplog(lock_group, std::move(core.oplog), LockKind::kOpLog),
      state(lock_group, std::move(core.state), LockKind::kDocState),
      txn(lock_group, nullptr, LockKind::kTxn),
      diff_calculator(lock_group, std::make_unique<DiffCalculator>(DiffCalculator::RetainMode::Always),
                      LockKind::kDiffCalculator),
      observer(std::make_shared<Observer>(arena)),
      local_update_subscribers(std::make_shared<SubscriberSetWithQueue<UnitKey, std::vector<std::uint8_t>>>()),
      peer_change_subscribers(std::make_shared<SubscriberSetWithQueue<UnitKey, ID>>()),
      pre_commit_subscribers(std::make_shared<SubscriberSetWithQueue<UnitKey, PreCommitPayload>>()),
      first_commit_subscribers(std::make_shared<SubscriberSetWithQueue<UnitKey, PeerID>>()) {}

// ---- Observer ----

Subscription Observer::subscribe(std::optional<ContainerIdx> key, EventCallback callback) {
  return subscribers_.insert(key, std::make_shared<EventCallback>(std::move(callback)));
}

bool Observer::deliver(DocEvent& event) {
  std::map<ContainerIdx, std::vector<const ContainerEvent*>> per_container;
  for (const ContainerEvent& ce : event.diffs) {
    // A broken parent chain only ends the walk early.
    (void)arena_.with_ancestors(ce.idx, [&](ContainerIdx a) {
      if (subscribers_.has_subscriber(a)) per_container[a].push_back(&ce);
    });
  }
  if (subscribers_.called_on_this_thread(std::nullopt)) return false;
  for (const auto& [idx, list] : per_container) {
    if (subscribers_.called_on_this_thread(idx)) return false;
  }
  for (const auto& [idx, list] : per_container) {
    std::optional<ContainerID> id = arena_.idx_to_id(idx);
    QUIB_ASSERT_MSG(id.has_value(), "a container with subscribers has an id in the arena");
    DiffEventView view{std::move(id), list, &event};
    auto err = subscribers_.retain(idx, [&](std::shared_ptr<EventCallback>& cb) {
      (*cb)(view);
      return true;
    });
    QUIB_ASSERT_MSG(!err, "called `Result::unwrap()` on an `Err` value: CannotEmitEventDueToRecursiveCall");
  }
  DiffEventView all{std::nullopt, {}, &event};
  all.events.reserve(event.diffs.size());
  for (const ContainerEvent& ce : event.diffs) all.events.push_back(&ce);
  auto err = subscribers_.retain(std::nullopt, [&](std::shared_ptr<EventCallback>& cb) {
    (*cb)(all);
    return true;
  });
  QUIB_ASSERT_MSG(!err, "called `Result::unwrap()` on an `Err` value: CannotEmitEventDueToRecursiveCall");
  return true;
}

void Observer::emit(DocEvent event) {
  if (!deliver(event)) {
    std::lock_guard lock(queue_mu_);
    queue_.push_back(std::move(event));
    return;
  }
  // Deliver what waited. An event that still meets a key this thread is
  // calling goes back to the front and waits for the outer emission.
  for (;;) {
    DocEvent next;
    {
      std::lock_guard lock(queue_mu_);
      if (queue_.empty()) return;
      next = std::move(queue_.front());
      queue_.pop_front();
    }
    if (!deliver(next)) {
      std::lock_guard lock(queue_mu_);
      queue_.push_front(std::move(next));
      return;
    }
  }
}

// ---- QuibDoc ----

QuibDoc QuibDoc::new_doc() {
  SharedArena arena;
  Configure config;
  auto peer = std::make_shared<std::atomic<PeerID>>(random_peer());
  DocCore core = make_doc_core(arena, config, peer);
  return QuibDoc(std::make_shared<DocInner>(std::move(arena), std::move(config), std::move(peer), std::move(core)));
}

QuibDoc& QuibDoc::operator=(const QuibDoc& o) {
  if (this != &o && inner_ != o.inner_) {
    release();
    inner_ = o.inner_;
  }
  return *this;
}

QuibDoc& QuibDoc::operator=(QuibDoc&& o) noexcept {
  if (this != &o) {
    if (inner_ != o.inner_) release();
    inner_ = std::move(o.inner_);
  }
  return *this;
}

QuibDoc::~QuibDoc() { release(); }

QuibDoc::QuibDoc(std::shared_ptr<DocInner> inner) : inner_(std::move(inner)) {}

const std::shared_ptr<DocInner>& doc_inner(const QuibDoc& doc) { return doc.inner_; }

bool QuibDoc::is_auto_commit() const { return inner_->auto_commit.load(); }
bool QuibDoc::is_detached() const { return inner_->detached.load(); }
bool QuibDoc::can_edit() const { return inner_->can_edit(); }
void QuibDoc::set_detached_editing(bool on) { inner_->config.detached_editing->store(on); }
void QuibDoc::set_record_timestamp(bool on) { inner_->config.stamp_commit_time->store(on); }
void QuibDoc::set_change_merge_interval(std::int64_t seconds) { inner_->config.change_merge_interval->store(seconds); }
void QuibDoc::set_hide_empty_root_containers(bool on) { inner_->config.state.hide_empty_roots->store(on); }
PeerID QuibDoc::peer_id() const { return inner_->peer->load(); }

void QuibDoc::release() {
  if (!inner_ || inner_.use_count() != 1) return;
  auto [options, slot] = commit_internal(*this, CommitOptions{}, true);
}

void QuibDoc::start_auto_commit() { (void)quib::start_auto_commit(inner_); }

QuibResult<std::unique_ptr<Transaction>> QuibDoc::txn_with_origin(std::string_view origin) {
  return new_txn(inner_, origin);
}

void renew_txn_if_auto_commit(QuibDoc& doc, std::optional<CommitOptions> options) {
  // A transaction that cannot start leaves the slot empty; the next edit
  // reports why.
  (void)renew_txn(doc_inner(doc), std::move(options));
}

std::pair<std::optional<CommitOptions>, std::optional<TxnGuard>> commit_internal(QuibDoc& doc, CommitOptions options,
                                                                                 bool keep_empty_options) {
  const std::shared_ptr<DocInner>& inner_ = doc_inner(doc);
  DocInner& d = *inner_;
  std::optional<TxnGuard> slot;
  if (!d.auto_commit.load()) {
    slot.emplace(d.txn.lock());
    return {std::nullopt, std::move(slot)};
  }
  for (;;) {
    slot.emplace(d.txn.lock());
    if (!**slot) return {std::nullopt, std::move(slot)};
    if ((**slot)->first_commit_of_peer()) {
      // The subscribers run without the slot, which is taken again after.
      (**slot)->clear_first_commit_of_peer();
      slot.reset();
      PeerID peer = d.peer->load();
      d.first_commit_subscribers->emit(UnitKey{}, peer);
      slot.emplace(d.txn.lock());
    }
    std::unique_ptr<Transaction> txn = std::move(**slot);
    if (!txn) return {std::nullopt, std::move(slot)};
    OnCommitFn on_commit = txn->take_on_commit();
    // The options were checked where they came in (commit_with).
    const bool merged = txn->merge_options(options).has_value();
    QUIB_ASSERT_MSG(merged, "commit options are checked before the commit");
    IdSpan span(txn->peer(), txn->start_counter(), txn->next_counter());
    std::optional<CommitOptions> handed = txn->_commit();
    txn.reset();
    if (handed) {
      if (options.origin) handed->origin.reset();
      if (!keep_empty_options) handed.reset();
    }
    if (options.renew_at_once) {
      QUIB_ASSERT_MSG(d.can_edit(), "assertion failed: self.can_edit()");
      // A transaction that cannot start (a counter gap under detached
      // editing) leaves the slot empty; the next edit reports why.
      if (auto next = new_txn(inner_, "")) {
        // What an empty transaction hands back was checked when it was set.
        if (handed) (void)(*next)->set_options(*handed);
        **slot = std::move(*next);
      }
    }
    if (on_commit) {
      slot.reset();
      on_commit(d.state, d.oplog, span);
      slot.emplace(d.txn.lock());
      if (!options.renew_at_once && **slot) {
        // Someone opened a transaction while the callback ran: commit it too.
        handed.reset();
        slot.reset();
        continue;
      }
    }
    if (options.renew_at_once) return {std::move(handed), std::nullopt};
    return {std::move(handed), std::move(slot)};
  }
}

void QuibDoc::commit() { commit_with(CommitOptions{}); }

QuibResult<void> QuibDoc::commit_with(CommitOptions options) {
  if (auto r = check_commit_options(options); !r) return r;
  options.renew_at_once = true;
  auto [handed, slot] = commit_internal(*this, std::move(options), false);
  return {};
}

void QuibDoc::commit_then_renew() {
  std::optional<CommitOptions> handed;
  {
    auto [options, slot] = commit_internal(*this, CommitOptions{}, true);
    QUIB_ASSERT_MSG(slot.has_value(), "commit_internal keeps the slot locked when it keeps empty options");
    handed = std::move(options);
  }
  renew_txn_if_auto_commit(*this, std::move(handed));
}

QuibResult<void> QuibDoc::set_peer_id(PeerID peer) {
  if (peer == kInvalidPeer) return std::unexpected(QuibError::InvalidPeerID{});
  Counter next;
  {
    auto oplog = inner_->oplog.lock();
    next = (*oplog)->vv().end_of(peer);
  }
  ID id(peer, next);
  if (inner_->auto_commit.load()) {
    bool in_txn;
    {
      auto state = inner_->state.lock();
      inner_->peer->store(peer);
      in_txn = (*state)->in_txn();
      if (!in_txn) inner_->peer_change_subscribers->emit(UnitKey{}, id);
    }
    if (in_txn) {
      // The open transaction keeps the peer it started with; the renewed
      // one reads the new peer.
      commit_then_renew();
      inner_->peer_change_subscribers->emit(UnitKey{}, id);
    }
    return {};
  }
  {
    auto state = inner_->state.lock();
    if ((*state)->in_txn()) {
      return std::unexpected(QuibError::TransactionError{"Cannot change peer id during transaction"});
    }
    inner_->peer->store(peer);
  }
  inner_->peer_change_subscribers->emit(UnitKey{}, id);
  return {};
}

void QuibDoc::renew_peer_id() {
  auto r = set_peer_id(random_peer());
  QUIB_ASSERT_MSG(r.has_value(), "called `Result::unwrap()` on an `Err` value: {}", r ? "" : r.error().message());
}

VersionVector QuibDoc::oplog_vv() const {
  auto oplog = inner_->oplog.lock();
  return (*oplog)->vv();
}

std::map<PeerID, std::size_t> QuibDoc::pending_change_counts() const {
  auto oplog = inner_->oplog.lock();
  std::map<PeerID, std::size_t> counts;
  for (const auto& [missing, change] : (*oplog)->pending_changes().entries()) ++counts[change->id.peer];
  return counts;
}

Frontiers QuibDoc::oplog_frontiers() const {
  auto oplog = inner_->oplog.lock();
  return (*oplog)->frontiers();
}

Frontiers QuibDoc::state_frontiers() const {
  auto state = inner_->state.lock();
  return (*state)->frontiers();
}

bool QuibDoc::has_container(const ContainerID& id) const {
  if (id.is_root()) return true;
  auto state = inner_->state.lock();
  if (auto idx = inner_->arena.id_to_idx(id); idx && inner_->arena.get_depth(*idx)) return true;
  // A damaged entry is still stored: its reads report the damage.
  QuibResult<bool> stored = (*state)->store().has_container(id);
  return !stored || *stored;
}

QuibResult<void> QuibDoc::check_stored(const ContainerID& id) const {
  auto state = inner_->state.lock();
  auto stored = (*state)->store().stored_entry(id.to_bytes());
  if (!stored) return std::unexpected(stored.error());
  return {};
}

MapHandler QuibDoc::get_map(std::string_view name) const {
  ContainerID id = ContainerID::new_root(name, ContainerType::Map);
  QUIB_ASSERT_MSG(has_container(id), "assertion failed: self.has_container(&id)");
  std::optional<MapHandler> map = Handler::new_attached(id, inner_).into_map();
  QUIB_ASSERT(map.has_value());
  return std::move(*map);
}

TextHandler QuibDoc::get_text(std::string_view name) const {
  ContainerID id = ContainerID::new_root(name, ContainerType::Text);
  Handler h = Handler::new_attached(id, inner_);
  const TextHandler* text = h.get_if<TextHandler>();
  QUIB_ASSERT_MSG(text != nullptr, "a root text id gave a handler of another kind");
  return *text;
}

QuibResult<QuibValue> QuibDoc::get_deep_value() const {
  auto state = inner_->state.lock();
  return (*state)->get_deep_value();
}

// ---- Import ----

QuibResult<bool> QuibDoc::visit_map(const ContainerID& id,
                                    const std::function<void(std::string_view, const ValueView&)>& visit,
                                    const std::function<bool(std::string_view)>& wanted) const {
  auto state = inner_->state.lock();
  return (*state)->visit_map(id, visit, wanted);
}

MapVisits QuibDoc::visit_maps(
    std::span<const ContainerID> ids,
    const std::function<void(std::size_t, std::string_view, const ValueView&)>& visit, bool keep_blocks) const {
  auto state = inner_->state.lock();
  return (*state)->visit_maps(ids, visit, keep_blocks);
}

QuibResult<ImportStatus> QuibDoc::import_with(std::span<const std::uint8_t> bytes, std::string_view origin) {
  std::optional<CommitOptions> handed;
  QuibResult<ImportStatus> result = std::unexpected(QuibError::Unknown{""});
  {
    auto [options, slot] = commit_internal(*this, CommitOptions{}, true);
    QUIB_ASSERT_MSG(slot.has_value(), "commit_internal keeps the slot locked when it keeps empty options");
    handed = std::move(options);
    result = _import_with(bytes, InternalString(origin));
  }
  renew_txn_if_auto_commit(*this, std::move(handed));
  return result;
}

// What an import may have to undo: the op log as it stood before the import
// added anything. An import whose diff cannot be calculated or applied (an
// op with a position its container does not have, a damaged stored block)
// is undone whole, so that a bad blob leaves the document as it was and
// every replica that receives it behaves the same.
struct QuibDoc::ImportCheckpoint {
  ChangeStore::Checkpoint store;
  VersionVector vv;
  Frontiers frontiers;
  std::vector<Change> pending;
  // Roots listed by the arena; the ones the import named go off the list
  // again, so that the deep value shows none of them.
  std::size_t roots = 0;
};

QuibDoc::ImportCheckpoint QuibDoc::import_checkpoint(OpLog& oplog) {
  ImportCheckpoint cp{change_store_of(oplog).checkpoint(), oplog.vv(), oplog.frontiers(), {},
                      inner_->arena.root_count()};
  for (const auto& [missing, change] : oplog.pending_changes().entries()) cp.pending.push_back(*change);
  return cp;
}

void QuibDoc::roll_back_import(std::unique_ptr<OpLog>& oplog, const ImportCheckpoint& cp) {
  DocInner& d = *inner_;
  d.source->change_store().restore(cp.store);
  // The history cache and the graph hold what the import added: both start
  // again over the restored store, the cache unbuilt, the graph unparsed.
  auto history = std::make_shared<ContainerHistoryCache>(d.source->change_store());
  history->set_shallow_root_state(d.history->shallow_root_state());
  auto fresh = wire_oplog(d.source, history, d.arena, d.config);
  fresh->dag().adopt_store_version(cp.vv, cp.frontiers, oplog->dag());
  // Changes that were waiting before the import wait again; their
  // dependencies are still missing.
  auto refiled = fresh->push_pending_changes(cp.pending);
  QUIB_ASSERT_MSG(refiled.has_value() && fresh->vv() == cp.vv,
                  "changes that waited before an import still wait after it is undone");
  oplog = std::move(fresh);
  d.history = std::move(history);
  d.arena.unlist_roots_after(cp.roots);
  // The checkout calculator may have seen ops of the undone import.
  *d.diff_calculator.lock() = std::make_unique<DiffCalculator>(DiffCalculator::RetainMode::Always);
}

void QuibDoc::drop_roots_if_nothing_entered(OpLog& oplog, const VersionVector& vv, std::size_t waiting,
                                            std::size_t roots) {
  // A blob refused before any of its changes entered or was filed as
  // waiting leaves no trace: the roots its bytes named go off the list too.
  if (oplog.vv() == vv && oplog.pending_changes().entries().size() == waiting) inner_->arena.unlist_roots_after(roots);
}

namespace {

// A blob whose changes contradict the history they extend (the decoders
// and the filing find it corrupt) is refused whole: what of it entered the
// op log before the fault was found is undone, as if it never arrived.
bool refused_whole(const QuibResult<ImportStatus>& result) {
  return !result && result.error().is<QuibError::DecodeDataCorruptionError>();
}

}  // namespace

QuibResult<ImportStatus> QuibDoc::_import_with(std::span<const std::uint8_t> bytes, InternalString origin) {
  auto parsed = parse_header(ByteView(bytes.data(), bytes.size()), true);
  if (!parsed) return std::unexpected(parsed.error());
  DocInner& d = *inner_;

  bool snapshot_path = false;
  switch (parsed->mode) {
    case EncodeMode::OutdatedUpdates: {
      auto state = d.state.lock();
      if ((*state)->in_txn()) return std::unexpected(QuibError::ImportWhenInTxn{});
      break;
    }
    case EncodeMode::OutdatedSnapshot:
    case EncodeMode::FastSnapshot: {
      auto oplog = d.oplog.lock();
      auto state = d.state.lock();
      snapshot_path = !d.detached.load() && (*oplog)->vv().empty() && d.arena.can_import_snapshot() &&
                      (*state)->is_empty();
      break;
    }
    default:
      break;
  }

  QuibResult<ImportStatus> result = std::unexpected(QuibError::Unknown{""});
  if (snapshot_path) {
    result = import_snapshot(*parsed, std::move(origin));
  } else {
    auto oplog = d.oplog.lock();
    if (d.detached.load()) {
      result = import_blob_changes(**oplog, *parsed);
    } else {
      auto [old_vv, old_frontiers] = state_version(**oplog);
      ImportCheckpoint cp = import_checkpoint(**oplog);
      result = import_blob_changes(**oplog, *parsed);
      // Whatever entered the op log reaches the state, also when the import
      // failed part way; what the state cannot take, and a blob found
      // corrupt, is undone whole.
      auto applied = refused_whole(result) ? QuibResult<void>(std::unexpected(result.error()))
                                           : apply_import_diff(**oplog, old_vv, old_frontiers, origin);
      if (!applied) {
        // Changes that waited for this blob and came in with it may be what
        // the state cannot take: once more without them, so that a bad
        // change that arrived early cannot block what it waited for.
        std::vector<Change> kept;
        for (Change& c : cp.pending)
          if (!(*oplog)->vv().includes_id(c.id)) kept.push_back(std::move(c));
        const bool released = kept.size() < cp.pending.size();
        cp.pending = std::move(kept);
        roll_back_import(*oplog, cp);
        if (released) {
          cp = import_checkpoint(**oplog);
          result = import_blob_changes(**oplog, *parsed);
          applied = refused_whole(result) ? QuibResult<void>(std::unexpected(result.error()))
                                          : apply_import_diff(**oplog, old_vv, old_frontiers, origin);
          if (!applied) roll_back_import(*oplog, cp);
        }
        if (!applied) result = std::unexpected(applied.error());
      }
      if (applied) settle_roots_of_import(d.arena, **oplog, cp.pending, cp.vv, cp.roots);
    }
  }
  emit_events();
  return result;
}

std::pair<VersionVector, Frontiers> QuibDoc::state_version(OpLog& oplog) {
  Frontiers frontiers;
  {
    auto state = inner_->state.lock();
    frontiers = (*state)->frontiers();
  }
  // The state only ever shows versions of the op log.
  std::optional<VersionVector> vv = oplog.dag().frontiers_to_vv(frontiers);
  QUIB_ASSERT_MSG(vv.has_value(), "the state shows a version the op log does not hold");
  return {std::move(*vv), std::move(frontiers)};
}

namespace {

// A lookup of a container's stored parent checks the block that holds it
// when the image is checked on read. Work that names at least as many
// containers (`names`) as there are blocks left to check meets most of
// them: they are checked at once, on the loop threads, rather than one by
// one on this thread as the lookups meet them. Without loop threads, only
// the blocks met are checked. A damaged block stays unchecked, and what
// reads it fails as before.
void check_stored_blocks_for(AppState& state, std::size_t names) {
  if (loop_thread_cap() < 2) return;
  ContainerStore& store = state.store();
  const std::size_t blocks = store.blocks_to_check();
  if (blocks > 0 && names >= blocks) (void)store.check_all();
}

}  // namespace

QuibResult<void> QuibDoc::apply_import_diff(OpLog& oplog, const VersionVector& from_vv,
                                            const Frontiers& from_frontiers, InternalString origin) {
  if (oplog.vv() == from_vv) return {};
  DocInner& d = *inner_;
  DiffCalculator calc(DiffCalculator::RetainMode::Once);
  // The ops are new: their positions are checked at their own versions,
  // which needs the lengths the state holds at the source.
  auto state = d.state.lock();
  {
    // Working out the diff orders the containers by depth, which looks up
    // the stored parent of each container the import names.
    std::size_t ops = 0;
    const std::size_t blocks = (*state)->store().blocks_to_check();
    for (const auto& [peer, end] : oplog.vv()) {
      if (ops >= blocks) break;
      const Counter from = from_vv.end_of(peer);
      if (end > from) ops += static_cast<std::size_t>(end - from);
    }
    check_stored_blocks_for(**state, ops);
  }
  calc.check_positions_against([&](ContainerIdx idx) { return (*state)->sequence_len(idx); });
  auto diff = calc.calc_diff(oplog, *d.history, d.arena, from_vv, from_frontiers, oplog.vv(), oplog.frontiers());
  if (!diff) return std::unexpected(diff.error());
  return (*state)->apply_diff(
      RecordedDiffBatch{oplog.frontiers(), std::move(diff->diffs), std::move(origin), TriggerKind::Import},
      diff->mode);
}

QuibResult<std::vector<QuibResult<ImportStatus>>> QuibDoc::import_batch(
    std::span<const std::span<const std::uint8_t>> blobs) {
  std::optional<CommitOptions> handed;
  QuibResult<std::vector<QuibResult<ImportStatus>>> result;
  {
    auto [options, slot] = commit_internal(*this, CommitOptions{}, true);
    QUIB_ASSERT_MSG(slot.has_value(), "commit_internal keeps the slot locked when it keeps empty options");
    handed = std::move(options);
    result = _import_batch(blobs);
  }
  renew_txn_if_auto_commit(*this, std::move(handed));
  return result;
}

QuibResult<std::vector<QuibResult<ImportStatus>>> QuibDoc::_import_batch(
    std::span<const std::span<const std::uint8_t>> blobs) {
  DocInner& d = *inner_;
  std::vector<QuibResult<ImportStatus>> results;
  results.reserve(blobs.size());
  // A detached document keeps its state where it is: nothing to share.
  if (d.detached.load()) {
    for (std::span<const std::uint8_t> blob : blobs) results.push_back(_import_with(blob, InternalString()));
    return results;
  }
  {
    // Each change a blob brings registers the containers it names, their
    // parents looked up in the stored image.
    auto state = d.state.lock();
    check_stored_blocks_for(**state, blobs.size());
  }
  std::size_t next = 0;
  while (next < blobs.size()) {
    QuibResult<void> applied;
    const std::size_t run_start = next;
    const std::size_t results_start = results.size();
    {
      auto oplog = d.oplog.lock();
      auto [run_vv, run_frontiers] = state_version(**oplog);
      ImportCheckpoint cp = import_checkpoint(**oplog);
      for (; next < blobs.size(); ++next) {
        auto parsed = parse_header(ByteView(blobs[next].data(), blobs[next].size()), true);
        if (!parsed) {
          results.push_back(std::unexpected(parsed.error()));
          continue;
        }
        if (parsed->mode != EncodeMode::FastUpdates) break;
        const std::size_t roots = d.arena.root_count();
        const VersionVector vv = (*oplog)->vv();
        const std::size_t waiting = (*oplog)->pending_changes().entries().size();
        results.push_back(import_blob_changes(**oplog, *parsed));
        if (!results.back()) drop_roots_if_nothing_entered(**oplog, vv, waiting, roots);
      }
      applied = {};
      for (std::size_t k = results_start; k < results.size() && applied; ++k)
        if (refused_whole(results[k])) applied = std::unexpected(results[k].error());
      if (applied) applied = apply_import_diff(**oplog, run_vv, run_frontiers, InternalString());
      if (applied) {
        settle_roots_of_import(d.arena, **oplog, cp.pending, cp.vv, cp.roots);
      } else {
        roll_back_import(*oplog, cp);
      }
    }
    if (!applied) {
      // Undone together; one at a time, each blob is taken or refused on its
      // own, as a replica that got them apart would.
      results.resize(results_start);
      for (std::size_t k = run_start; k < next; ++k) results.push_back(_import_with(blobs[k], InternalString()));
    }
    if (next < blobs.size()) {
      results.push_back(_import_with(blobs[next], InternalString()));
      ++next;
    }
  }
  emit_events();
  return results;
}

QuibResult<ImportStatus> QuibDoc::import_snapshot(const ParsedHeader& parsed, InternalString origin,
                                                 const SharedBytes* owner, ImageCheck check, HistoryLoad history) {
  DocInner& d = *inner_;
  // Loaded beside the live op log and state, and installed only when the
  // whole snapshot decoded: a failure leaves the document as it was.
  DocCore fresh = make_doc_core(d.arena, d.config, d.peer);
  {
    auto state = d.state.lock();
    fresh.state->set_recording((*state)->recording());
  }
  fresh.state->store().set_image_check(check);
  QuibResult<ImportStatus> status = std::unexpected(QuibError::Unknown{""});
  if (owner != nullptr) {
    const std::size_t offset = static_cast<std::size_t>(parsed.body.data() - owner->view().data());
    status = decode_fast_snapshot(*fresh.oplog, *fresh.state, *fresh.history, parsed.mode,
                                  owner->slice(offset, offset + parsed.body.size()), std::move(origin),
                                  history == HistoryLoad::Unread);
  } else {
    status = decode_fast_snapshot(*fresh.oplog, *fresh.state, *fresh.history, parsed.mode, parsed.body,
                                  std::move(origin), history == HistoryLoad::Unread);
  }
  if (!status) return status;
  auto oplog = d.oplog.lock();
  auto state = d.state.lock();
  *oplog = std::move(fresh.oplog);
  *state = std::move(fresh.state);
  d.source = std::move(fresh.source);
  d.history = std::move(fresh.history);
  return status;
}

QuibResult<QuibDoc> QuibDoc::decode_from_snapshot(std::span<const std::uint8_t> bytes) {
  return load_snapshot(ByteView(bytes.data(), bytes.size()), nullptr);
}

QuibResult<QuibDoc> QuibDoc::decode_from_snapshot(SharedBytes bytes) { return load_snapshot(bytes.view(), &bytes); }

QuibResult<QuibDoc> QuibDoc::from_snapshot(std::span<const std::uint8_t> bytes) {
  auto doc = decode_from_snapshot(bytes);
  if (!doc) return doc;
  doc->start_auto_commit();
  return doc;
}

QuibResult<QuibDoc> QuibDoc::from_snapshot(SharedBytes bytes, const LoadOptions& options) {
  loop_thread_limit = options.threads == 0 ? kMaxLoopThreads : options.threads;
  if (options.check == ImageCheck::Whole) start_loop_threads();
  auto doc = load_snapshot(bytes.view(), &bytes, options.check, options.history);
  // The helpers of a large read come up now, while the caller goes on (with
  // a project, reading its deltas): making one costs its maker a few
  // hundred microseconds, which the first large loop would wait for. Made
  // before the body is decoded, they slow the hashing that runs beside the
  // decoding.
  start_loop_threads();
  if (!doc) return doc;
  // A transaction starts after the history's last change, which it reads.
  if (options.history == HistoryLoad::Checked) doc->start_auto_commit();
  return doc;
}

namespace {

// From this size of snapshot body on, hashing it beside its decoding saves
// more than starting a thread for it costs.
constexpr std::size_t kHashAside = std::size_t{1} << 20;

}  // namespace

QuibResult<QuibDoc> QuibDoc::load_snapshot(ByteView bytes, const SharedBytes* owner, ImageCheck check,
                                           HistoryLoad history) {
  QuibDoc doc = new_doc();
  // A large snapshot, where the process has threads to spare, is hashed on
  // a thread of its own while it is decoded: the decoders are safe on any
  // bytes, and a body that does not match its checksum fails with that
  // error, whatever its decoding found, as it would have before decoding.
  auto parsed = parse_header(bytes, false);
  std::optional<std::thread> hashing;
  std::atomic<bool> sound = true;
  if (parsed && parsed->mode == EncodeMode::FastSnapshot && parsed->checksum_body.size() >= kHashAside &&
      loop_thread_cap() > 1) {
    const std::uint32_t stored = load_u32_le(bytes.data() + 16);
    try {
      hashing.emplace([&sound, body = parsed->checksum_body, stored] {
        sound.store(blob_checksum(body) == stored, std::memory_order_relaxed);
      });
    } catch (const std::system_error&) {
      // No thread to be had: the body is hashed here, first.
    }
  }
  if (!hashing) parsed = parse_header(bytes, true);
  if (!parsed) return std::unexpected(parsed.error());
  if (parsed->mode != EncodeMode::OutdatedSnapshot && parsed->mode != EncodeMode::FastSnapshot) {
    return std::unexpected(QuibError::DecodeError{"Invalid encode mode"});
  }
  std::optional<CommitOptions> handed;
  QuibResult<ImportStatus> loaded = std::unexpected(QuibError::Unknown{""});
  {
    auto [options, slot] = commit_internal(doc, CommitOptions{}, true);
    handed = std::move(options);
    loaded = doc.import_snapshot(*parsed, InternalString(), owner, check, history);
  }
  if (hashing) hashing->join();
  renew_txn_if_auto_commit(doc, std::move(handed));
  if (!sound.load(std::memory_order_relaxed)) return std::unexpected(QuibError::DecodeChecksumMismatchError{});
  if (!loaded) return std::unexpected(loaded.error());
  return doc;
}

// ---- Export ----

void debug_fmt(DebugOut& out, const ExportMode& mode) {
  std::visit(
      [&](const auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, ExportMode::Snapshot>) {
          out.write("Snapshot");
        } else if constexpr (std::is_same_v<M, ExportMode::Updates>) {
          DebugStruct(out, "Updates").field("from", m.from).finish();
        } else if constexpr (std::is_same_v<M, ExportMode::UpdatesInRange>) {
          DebugStruct(out, "UpdatesInRange").field("spans", m.spans).finish();
        } else if constexpr (std::is_same_v<M, ExportMode::ShallowSnapshot>) {
          DebugTuple(out, "ShallowSnapshot").field(m.frontiers).finish();
        } else if constexpr (std::is_same_v<M, ExportMode::StateOnly>) {
          DebugTuple(out, "StateOnly").field(m.frontiers).finish();
        } else {
          static_assert(std::is_same_v<M, ExportMode::SnapshotAt>);
          DebugStruct(out, "SnapshotAt").field("version", m.version).finish();
        }
      },
      mode.variant());
}

namespace {

// Refuses a version the op log does not hold: an id beyond its version
// vector, or a version before its shallow root.
std::expected<void, QuibEncodeError> check_frontiers_in_oplog(OpLog& oplog, const Frontiers& f) {
  const VersionVector& vv = oplog.vv();
  bool held = true;
  for (ID id : f.to_vec()) held = held && vv.includes_id(id);
  if (!held || oplog.dag().is_before_shallow_root(f)) {
    return std::unexpected(QuibEncodeError::FrontiersNotFound{debug_string(f)});
  }
  return {};
}

}  // namespace

ExportResult QuibDoc::export_blob(const ExportMode& mode) {
  std::optional<CommitOptions> handed;
  std::optional<ExportResult> result;
  {
    auto [options, slot] = commit_internal(*this, CommitOptions{}, true);
    handed = std::move(options);
    DocInner& d = *inner_;
    auto check = [&](const Frontiers& f) {
      auto oplog = d.oplog.lock();
      return check_frontiers_in_oplog(**oplog, f);
    };
    result = std::visit(
        [&](const auto& m) -> ExportResult {
          using M = std::decay_t<decltype(m)>;
          if constexpr (std::is_same_v<M, ExportMode::Snapshot>) {
            return export_snapshot(*this);
          } else if constexpr (std::is_same_v<M, ExportMode::Updates>) {
            auto oplog = d.oplog.lock();
            return encode_updates(**oplog, m.from);
          } else if constexpr (std::is_same_v<M, ExportMode::UpdatesInRange>) {
            auto oplog = d.oplog.lock();
            return encode_updates_in_range(**oplog, m.spans);
          } else if constexpr (std::is_same_v<M, ExportMode::ShallowSnapshot>) {
            if (auto r = check(m.frontiers); !r) return std::unexpected(r.error());
            return export_shallow_snapshot(*this, m.frontiers);
          } else if constexpr (std::is_same_v<M, ExportMode::StateOnly>) {
            Frontiers f = m.frontiers ? *m.frontiers : oplog_frontiers();
            if (auto r = check(f); !r) return std::unexpected(r.error());
            return export_state_only(*this, f);
          } else {
            static_assert(std::is_same_v<M, ExportMode::SnapshotAt>);
            if (auto r = check(m.version); !r) return std::unexpected(r.error());
            return export_snapshot_at(*this, m.version);
          }
        },
        mode.variant());
  }
  renew_txn_if_auto_commit(*this, std::move(handed));
  return std::move(*result);
}

// ---- Events and subscriptions ----

void QuibDoc::emit_events() {
  std::vector<DocEvent> events;
  {
    auto state = inner_->state.lock();
    events = (*state)->take_events();
  }
  for (DocEvent& e : events) inner_->observer->emit(std::move(e));
}

std::vector<DocEvent> QuibDoc::drop_pending_events() {
  auto state = inner_->state.lock();
  return (*state)->take_events();
}

namespace {

void start_recording(DocInner& d) {
  auto state = d.state.lock();
  (*state)->set_recording(true);
}

}  // namespace

Subscription QuibDoc::subscribe_root(EventCallback callback) {
  start_recording(*inner_);
  return inner_->observer->subscribe(std::nullopt, std::move(callback));
}

Subscription QuibDoc::subscribe(const ContainerID& id, EventCallback callback) {
  start_recording(*inner_);
  return inner_->observer->subscribe(inner_->arena.register_container(id), std::move(callback));
}

Subscription QuibDoc::subscribe_local_update(std::function<bool(const std::vector<std::uint8_t>&)> callback) {
  return inner_->local_update_subscribers->subscribe(UnitKey{}, std::move(callback));
}

Subscription QuibDoc::subscribe_peer_id_change(std::function<bool(const ID&)> callback) {
  return inner_->peer_change_subscribers->subscribe(UnitKey{}, std::move(callback));
}

Subscription QuibDoc::subscribe_pre_commit(std::function<bool(const PreCommitPayload&)> callback) {
  return inner_->pre_commit_subscribers->subscribe(UnitKey{}, std::move(callback));
}

Subscription QuibDoc::subscribe_first_commit_from_peer(std::function<bool(const PeerID&)> callback) {
  return inner_->first_commit_subscribers->subscribe(UnitKey{}, std::move(callback));
}

}  // namespace quib
