/*
 * Carries a document's local edits from the first op to the commit, keeping ops and event hints in
 * step. create reads the version, peer, counter and Lamport time. apply_locked and
 * insert_text_locked then check an op, store its payload in the arena, apply it to the state, and
 * only after that record it in ops_ and its hint in the container's list. _commit turns ops_ into
 * a Change and, when the state is recording, has build_diffs pair hints with ops by atom count.
 * That pairing needs each container's hints to cover exactly the atoms of its ops.
 */
#include "engine/doc/txn.h"

#include <chrono>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "engine/common/assert.h"
#include "engine/doc/handler/text_hint_diff.h"
#include "engine/doc/doc_inner.h"
#include "engine/delta/list_delta.h"
#include "engine/delta/text_delta.h"
#include "engine/diff/rope_diff.h"

namespace quib {

namespace {

// A root's handler registers it unlisted (Handler::new_attached); its first
// op lists it, as an import lists the roots of the changes that entered, so
// the roots a document shows are the ones its history names.
void list_if_root(const SharedArena& arena, ContainerIdx container) {
  std::optional<ContainerID> id = arena.idx_to_id(container);
  if (id && id->is_root()) arena.register_container(*id);
}

// Held in 64 bits so that check_op can add a length to a counter and compare the sum without
// wrapping in Counter's own type.
constexpr std::int64_t kMaxCounter = std::numeric_limits<Counter>::max();

bool is_text(ContainerIdx idx) { return !idx.is_unknown() && idx.kind() == ContainerType::Text; }

// Locks the state for the length of the call, so the caller must not already hold that lock.
// apply_local_op calls it before taking its own locks.
PeerID peer_of(DocInner& doc) {
  auto state = doc.state.lock();
  return (*state)->peer();
}

// Negating the smallest int64 would overflow, so one is added before the negation and given back
// after it: -5 becomes -4, then 4, then 5.
std::uint64_t abs_len(std::int64_t signed_len) {
  return signed_len < 0 ? static_cast<std::uint64_t>(-(signed_len + 1)) + 1 : static_cast<std::uint64_t>(signed_len);
}

// Whether `b` continues `a` in a's direction; a single span takes the
// direction of the other.
bool delete_spans_continue(const DeleteSpan& a, const DeleteSpan& b) {
  // A positive span deletes forward from pos and later elements slide into place, so its
  // continuation has the same pos. A negative span runs backward with pos as its highest index:
  // pos 5 with length -3 removes 5, 4 and 3, and its continuation starts at 5 - 3 = 2.
  bool a_single = abs_len(a.signed_len) == 1;
  bool b_single = abs_len(b.signed_len) == 1;
  // Two single deletes fit either direction: after one at 5, another at 5 goes forward and one at
  // 4 goes backward.
  if (a_single && b_single) return b.pos == a.pos || b.pos == a.pos - 1;
  if (a_single) return b.signed_len > 0 ? a.pos == b.pos : a.pos == b.pos + 1;
  if (b_single) return a.signed_len > 0 ? b.pos == a.pos : b.pos == a.pos + a.signed_len;
  if (a.signed_len > 0) return b.pos == a.pos && b.signed_len > 0;
  return b.pos == a.pos + a.signed_len && b.signed_len <= 0;
}

// The op as the state and the op log keep it: inserted values and text
// moved into the arena.
OpContent convert_raw_op(const SharedArena& arena, const LocalOpContent& content) {
  // Only inserted values and text go into the arena; the other contents pass through as they are.
  // apply_locked runs check_op before this, so an op refused there allocates nothing.
  return std::visit(
      [&](const auto& c) -> OpContent {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, MapSet>) {
          return c;
        } else if constexpr (std::is_same_v<T, LocalListOp>) {
          return std::visit(
              [&](const auto& l) -> OpContent {
                using L = std::decay_t<decltype(l)>;
                if constexpr (std::is_same_v<L, LocalListOp::InsertValues>) {
                  return ListOpContent::Insert{arena.alloc_values(l.values), l.pos};
                } else if constexpr (std::is_same_v<L, LocalListOp::InsertText>) {
                  StrAllocResult r = arena.alloc_str(l.text);
                  // The op's length comes from the arena's result, while the counters advance by
                  // the caller's unicode_len through atom_len, so the two have to agree.
                  return ListOpContent::InsertText{std::move(r.bytes), r.unicode.start, r.unicode.len(), l.pos};
                } else {
                  return ListOpContent(l);
                }
              },
              c.v);
        } else if constexpr (std::is_same_v<T, std::shared_ptr<const TreeOp>>) {
          return c;
        } else {
          return c;
        }
      },
      content.v);
}

// Where a span's deletion starts.
std::uint64_t span_start(const DeleteSpan& span) {
  // A backward span's pos is its last index, so its lowest is pos + signed_len + 1: pos 5 with
  // length -3 covers 3 to 5 and starts at 3.
  return static_cast<std::uint64_t>(span.signed_len > 0 ? span.pos : span.pos + span.signed_len + 1);
}

// The event of one hint over its ops; none for the hints that have none
// (a style's closing op) and for list inserts, whose diffs are made per op.
std::optional<EventDiff> hint_diff(const EventHint& hint, const std::vector<Op>& taken, IdLp stamp,
                                   const SharedArena& arena) {
  // Text goes first because its diff is built from the hint together with the taken ops; the
  // branches below do not read the ops.
  if (is_text_hint(hint)) return text_hint_diff(hint, taken);
  return std::visit(
      [&](const auto& h) -> std::optional<EventDiff> {
        using H = std::decay_t<decltype(h)>;
        if constexpr (std::is_same_v<H, EventHint::Map>) {
          ResolvedMapDelta delta;
          std::optional<ValueOrHandler> value;
          // An absent value stays absent in the delta, which is how a deleted key is reported: the
          // key is still listed, with the op's stamp.
          if (h.value) value = to_value_or_handler(*h.value, arena);
          delta.updated.emplace(h.key, ResolvedMapValue{std::move(value), stamp});
          return make_event_map_diff(std::move(delta));
        } else if constexpr (std::is_same_v<H, EventHint::Tree>) {
          return make_event_tree_diff(*h.items);
        } else if constexpr (std::is_same_v<H, EventHint::DeleteList>) {
          return make_event_list_diff(ListDeltaBuilder().retain(span_start(h.span)).delete_(h.span.len()).build());
        } else if constexpr (std::is_same_v<H, EventHint::Set>) {
          ListDeltaValues one;
          one.push(to_value_or_handler(h.value, arena));
          return make_event_list_diff(
              ListDeltaBuilder().retain(h.index).delete_(1).insert(std::move(one), ListDeltaMeta{false}).build());
        } else if constexpr (std::is_same_v<H, EventHint::Move>) {
          // Removal and insertion are composed in that order, so h.to counts positions in the list
          // without the moved element. Moving from 1 to 3 in a, b, c, d first gives a, c, d and
          // then a, c, d, b.
          ListDelta moved = ListDeltaBuilder().retain(h.from).delete_(1).build();
          ListDeltaValues one;
          one.push(to_value_or_handler(h.value, arena));
          moved.compose(ListDeltaBuilder().retain(h.to).insert(std::move(one), ListDeltaMeta{true}).build());
          return make_event_list_diff(std::move(moved));
        } else {
          // Text hints are turned into events above; a list insert gives
          // one diff per op, made where the ops are taken.
          return std::nullopt;
        }
      },
      hint.v);
}

}  // namespace

CommitOptions CommitOptions::commit_msg(std::string_view text) const {
  CommitOptions o = *this;
  o.message = std::make_shared<const std::string>(text);
  return o;
}

// How many op ids the op takes up, which is how far next_counter_ advances: three inserted values
// take 3, a delete of signed length -4 takes 4, and an op that is neither a list insert nor a
// delete takes 1. Text counts by its stated code points, not its bytes.
std::uint64_t LocalOpContent::atom_len() const {
  if (const LocalListOp* list = std::get_if<LocalListOp>(&v)) {
    if (const auto* ins = std::get_if<LocalListOp::InsertValues>(&list->v)) return ins->values.size();
    if (const auto* text = std::get_if<LocalListOp::InsertText>(&list->v)) return text->unicode_len;
    if (const auto* del = std::get_if<ListOpContent::Delete>(&list->v)) return abs_len(del->span.span.signed_len);
  }
  return 1;
}

// Has to match the atoms of the ops the hint describes, since build_diffs consumes this many for
// it. InsertText therefore answers with unicode_len, not event_len. Kinds that fall through to 1
// are also those can_merge refuses, so they keep standing for a single atom.
std::uint64_t EventHint::atom_len() const {
  if (const auto* h = std::get_if<InsertText>(&v)) return h->unicode_len;
  if (const auto* h = std::get_if<DeleteText>(&v)) return h->unicode_len;
  if (const auto* h = std::get_if<InsertList>(&v)) return h->len;
  if (const auto* h = std::get_if<DeleteList>(&v)) return abs_len(h->span.signed_len);
  return 1;
}

bool EventHint::can_merge(const EventHint& next) const {
  if (const auto* a = std::get_if<InsertText>(&v)) {
    const auto* b = std::get_if<InsertText>(&next.v);
    // Adjacency is measured in event units because pos is an event position: an insert at 4 with
    // event length 3 is continued by one at 7. The styles must match because a merged hint has one
    // style list for its whole run.
    return b && a->pos + a->event_len == b->pos && a->styles == b->styles;
  }
  if (const auto* a = std::get_if<InsertList>(&v)) {
    const auto* b = std::get_if<InsertList>(&next.v);
    return b && a->pos + a->len == b->pos;
  }
  if (const auto* a = std::get_if<DeleteText>(&v)) {
    const auto* b = std::get_if<DeleteText>(&next.v);
    return b && delete_spans_continue(a->span, b->span);
  }
  if (const auto* a = std::get_if<DeleteList>(&v)) {
    const auto* b = std::get_if<DeleteList>(&next.v);
    return b && delete_spans_continue(a->span, b->span);
  }
  return false;
}

bool EventHint::extend_unstyled_insert(std::uint32_t pos, std::uint32_t len) {
  auto* a = std::get_if<InsertText>(&v);
  // The same test as can_merge for an insert with empty styles. The caller gives one length for
  // both units, so this suits only text whose event length equals its code point count.
  if (!a || a->pos + a->event_len != pos || !a->styles.empty()) return false;
  a->event_len += len;
  a->unicode_len += len;
  return true;
}

// Lengths and spans grow while the first hint's pos and styles stay, which is right only for a
// hint that can_merge accepted. If `next` is of another kind, std::get throws.
void EventHint::merge(const EventHint& next) {
  if (auto* a = std::get_if<InsertText>(&v)) {
    const auto& b = std::get<InsertText>(next.v);
    a->event_len += b.event_len;
    a->unicode_len += b.unicode_len;
  } else if (auto* a = std::get_if<InsertList>(&v)) {
    a->len += std::get<InsertList>(next.v).len;
  } else if (auto* a = std::get_if<DeleteText>(&v)) {
    const auto& b = std::get<DeleteText>(next.v);
    a->unicode_len += b.unicode_len;
    a->span.merge(b.span);
  } else if (auto* a = std::get_if<DeleteList>(&v)) {
    a->span.merge(std::get<DeleteList>(next.v).span);
  } else {
    QUIB_UNREACHABLE();
  }
}

void CommitModifier::set_message(std::string_view text) {
  std::lock_guard lock(mu_);
  new_message_ = std::make_shared<const std::string>(text);
}

namespace {

QuibResult<void> check_timestamp(std::int64_t seconds) {
  if (timestamp_in_range(seconds)) return {};
  return std::unexpected(QuibError::ArgErr{fmt::format("commit timestamp {} is out of range", seconds)});
}

}  // namespace

QuibResult<void> check_commit_options(const CommitOptions& options) {
  return options.timestamp ? check_timestamp(*options.timestamp) : QuibResult<void>{};
}

QuibResult<void> CommitModifier::set_timestamp(std::int64_t seconds) {
  // Checked before anything is written, so a refused value also leaves an earlier accepted one in
  // force.
  if (auto r = check_timestamp(seconds); !r) return r;
  std::lock_guard lock(mu_);
  new_timestamp_ = seconds;
  return {};
}

void CommitModifier::apply_to_change(Change& change) const {
  std::lock_guard lock(mu_);
  if (new_message_) change.commit_msg = new_message_;
  if (new_timestamp_) change.timestamp = *new_timestamp_;
}

std::int64_t timestamp_from_millis(double millis) {
  if (!(millis > 0)) return 0;  // before the epoch, or not a number
  // As a double this literal rounds up to 2^63, one past the largest int64, so the >= below
  // catches the values whose cast would be out of range.
  constexpr double kMax = 9223372036854775807.0;
  std::int64_t ms = millis >= kMax ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(millis);
  // This close to the maximum, adding 500 would overflow. Elsewhere the added half second makes
  // the truncating division round to nearest: 1499 gives 1999 / 1000 = 1, and 1500 gives 2000 /
  // 1000 = 2.
  if (ms > std::numeric_limits<std::int64_t>::max() - 500) return std::numeric_limits<std::int64_t>::max() / 1000;
  return (ms + 500) / 1000;
}

namespace {

std::int64_t now_seconds() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  double ms = std::chrono::duration<double, std::milli>(since).count();
  return timestamp_from_millis(ms);
}

}  // namespace

QuibResult<std::unique_ptr<Transaction>> Transaction::create(const std::shared_ptr<DocInner>& doc,
                                                             InternalString origin) {
  std::unique_ptr<Transaction> txn(new Transaction());
  {
    auto oplog = doc->oplog.lock();
    auto state = doc->state.lock();
    if ((*state)->in_txn()) QUIB_PANIC("Cannot start a transaction while another one is in progress");
    // The change will depend on the version the state shows, which on a detached document is not
    // the op log's newest. The counter comes from the op log instead, so that ids this peer has
    // already used there are not given out again.
    Frontiers deps = (*state)->frontiers();
    PeerID peer = (*state)->peer();
    Counter next_counter = (*oplog)->vv().end_of(peer);
    // Checked before the state is marked, so a failure leaves nothing open.
    if (auto r = (*oplog)->check_counter_continuity(peer, next_counter, deps); !r) {
      return std::unexpected(r.error());
    }
    std::optional<Lamport> lamport;
    std::int64_t latest_timestamp = 0;
    // A transaction that follows a local commit starts where that one ended,
    // without looking its last op up again.
    if (const OpLog::Tip* tip = (*oplog)->local_tip_for(deps)) {
      lamport = tip->next_lamport;
      latest_timestamp = *tip->timestamp;
    } else {
      // The failure count is taken before the lookup and compared after it, so a failed read is
      // returned as an error instead of tripping the assertion on a missing Lamport time.
      const std::uint64_t failures = (*oplog)->dag().load_failures();
      lamport = (*oplog)->dag().try_next_lamport_for(deps);
      if (auto read = (*oplog)->dag().failed_since(failures); !read) return std::unexpected(read.error());
      QUIB_ASSERT_MSG(lamport.has_value(), "every op of the state's version is a node of the causal graph");
      latest_timestamp = (*oplog)->max_timestamp(deps);
    }
    (*state)->start_txn(origin);
    txn->deps_ = std::move(deps);
    txn->peer_ = peer;
    txn->start_counter_ = txn->next_counter_ = next_counter;
    txn->start_lamport_ = txn->next_lamport_ = *lamport;
    txn->latest_timestamp_ = latest_timestamp;
  }
  // Set last: on the early returns above doc_ is still empty, so the destructor's _commit finds no
  // document and does not touch a state that was never marked.
  txn->doc_ = doc;
  return txn;
}

Transaction::~Transaction() {
  // Options handed back by an empty transaction are dropped here; a caller that wants to carry
  // them on has to call _commit itself.
  if (!finished_) (void)_commit();
}

QuibResult<void> Transaction::set_options(CommitOptions options) {
  if (auto r = check_commit_options(options); !r) return r;
  // An absent origin becomes the empty string, which _commit in turn treats as no origin when it
  // hands options back.
  origin_ = options.origin ? std::move(*options.origin) : InternalString();
  message_ = std::move(options.message);
  timestamp_ = options.timestamp;
  return {};
}

QuibResult<void> Transaction::merge_options(const CommitOptions& options) {
  if (auto r = check_commit_options(options); !r) return r;
  if (options.origin) origin_ = *options.origin;
  if (options.timestamp) timestamp_ = options.timestamp;
  if (options.message) message_ = options.message;
  return {};
}

QuibResult<void> Transaction::apply_local_op(ContainerIdx container, LocalOpContent content, EventHint hint,
                                             const std::shared_ptr<DocInner>& handler_doc) {
  std::shared_ptr<DocInner> doc = doc_.lock();
  QUIB_ASSERT_MSG(doc != nullptr, "a transaction is used only while its document is alive");
  if (handler_doc.get() != doc.get()) {
    PeerID expected = peer_of(*doc);
    PeerID found = peer_of(*handler_doc);
    return std::unexpected(QuibError::UnmatchedContext{expected, found});
  }
  auto oplog = doc->oplog.lock();
  auto state = doc->state.lock();
  return apply_locked(*doc, **oplog, **state, container, std::move(content), std::move(hint));
}

QuibResult<void> Transaction::check_op(DocInner& doc, AppState& state, ContainerIdx container,
                                       std::uint64_t len) {
  // The counter past the op must fit too, because next_counter_ stores it. With next_counter_ two
  // below the maximum, an op of 2 atoms is accepted and one of 3 is refused.
  if (static_cast<std::int64_t>(next_counter_) + static_cast<std::int64_t>(len) > kMaxCounter) {
    return std::unexpected(QuibError::TransactionError{"Counter overflow: the peer has used every op id"});
  }
  if (alive_text_ == container) return {};
  if (state.is_deleted(container)) {
    std::optional<ContainerID> id = doc.arena.idx_to_id(container);
    QUIB_ASSERT_MSG(id.has_value(), "a container the state knows has an id in the arena");
    return std::unexpected(QuibError::ContainerDeleted{std::move(*id)});
  }
  if (is_text(container)) alive_text_ = container;
  return {};
}

QuibResult<void> Transaction::apply_op(OpLog& oplog, AppState& state, const Op& op, std::uint64_t len,
                                       ContainerState* known) {
  Counter counter = next_counter_;
  Lamport lamport = next_lamport_;
  // The state goes first because it can refuse the op. Nothing below has run then, so the counter,
  // Lamport time, pending node and frontiers still describe the previous op.
  if (auto r = state.apply_local_op(op, peer_, lamport, known); !r) return std::unexpected(r.error());
  if (!first_commit_of_peer_ && !oplog.dag().has_changes_of(peer_)) first_commit_of_peer_ = true;
  // The first op depends on the version the transaction started from, and each later one on the id
  // just before it, which makes the transaction a single chain.
  Frontiers deps = ops_.empty() ? deps_ : Frontiers(ID(peer_, counter - 1));
  oplog.dag().extend_pending_txn_node(deps, peer_, counter, lamport, len);
  next_counter_ = static_cast<Counter>(counter + static_cast<std::int64_t>(len));
  next_lamport_ = lamport + static_cast<Lamport>(len);
  // The frontier names the last atom, not the next free id: an op at counter 10 with 3 atoms moves
  // next_counter_ to 13 and the frontier to 12.
  state.set_frontiers(Frontiers(ID(peer_, next_counter_ - 1)));
  return {};
}

QuibResult<void> Transaction::apply_locked(DocInner& doc, OpLog& oplog, AppState& state, ContainerIdx container,
                                           LocalOpContent&& content, EventHint&& hint, ContainerState* known) {
  std::uint64_t len = content.atom_len();
  if (std::holds_alternative<LocalListOp>(content.v)) QUIB_ASSERT(len > 0);
  if (auto r = check_op(doc, state, container, len); !r) return r;
  // Built while next_counter_ still holds the op's first id; apply_op moves it on.
  Op op(convert_raw_op(doc.arena, content), next_counter_, container);
  // Whatever it did, an op on another kind may have deleted the text.
  if (!is_text(container)) alive_text_.reset();
  if (auto r = apply_op(oplog, state, op, len, known); !r) return r;
  // Recorded only after apply_op succeeded: a refused op must not reach the change, and apply_op
  // relies on ops_ being empty to recognise the first op.
  push_merged(ops_, std::move(op));
  std::vector<EventHint>& list = hints_for(container);
  // An empty list marks the container's first op in this transaction, so the root is listed then
  // and not again for each later op.
  if (list.empty()) list_if_root(doc.arena, container);
  if (!list.empty() && list.back().can_merge(hint)) {
    list.back().merge(hint);
  } else {
    list.push_back(std::move(hint));
  }
  return {};
}

QuibResult<void> Transaction::insert_text_locked(DocInner& doc, OpLog& oplog, AppState& state,
                                                 ContainerIdx container, std::string_view text,
                                                 std::uint32_t unicode_len, std::uint32_t entity,
                                                 std::uint32_t event, ContainerState* known) {
  QUIB_ASSERT(unicode_len > 0);
  if (auto r = check_op(doc, state, container, unicode_len); !r) return r;
  StrAllocResult stored = doc.arena.alloc_str(text);
  // Null until the first insert on this path, which builds the op below. Later inserts replace its
  // payload, counter and container, and all three must be refreshed before apply_op reads them.
  ListOpContent::InsertText* insert =
      text_insert_ ? text_insert_->content.as_list_mut()->get_if_mut<ListOpContent::InsertText>() : nullptr;
  if (insert) {
    *insert = ListOpContent::InsertText{std::move(stored.bytes), stored.unicode.start, stored.unicode.len(), entity};
    text_insert_->counter = next_counter_;
    text_insert_->container = container;
  } else {
    text_insert_.emplace(OpContent(ListOpContent(ListOpContent::InsertText{
                             std::move(stored.bytes), stored.unicode.start, stored.unicode.len(), entity})),
                         next_counter_, container);
  }
  const Op& op = *text_insert_;
  if (auto r = apply_op(oplog, state, op, unicode_len, known); !r) return r;
  // The filled op stays for the next insert: the list gets a copy.
  push_merged_copy(ops_, op);
  std::vector<EventHint>& list = hints_for(container);
  if (list.empty()) list_if_root(doc.arena, container);
  if (list.empty() || !list.back().extend_unstyled_insert(event, unicode_len)) {
    list.push_back(EventHint(EventHint::InsertText{{}, event, unicode_len, unicode_len}));
  }
  return {};
}

std::optional<CommitOptions> Transaction::_commit() {
  if (finished_) return std::nullopt;
  std::shared_ptr<DocInner> doc = doc_.lock();
  if (!doc) return std::nullopt;
  // Set before any further work, so that the destructor or a second call returns at the top
  // instead of committing twice.
  finished_ = true;

  if (ops_.empty()) {
    {
      auto state = doc->state.lock();
      (*state)->end_empty_txn();
    }
    // An empty transaction adds nothing to the op log and leaves on_commit_ in place without
    // running it, so the caller can still take it.
    CommitOptions handed;
    if (!origin_.empty()) handed.origin = origin_;
    handed.timestamp = timestamp_;
    handed.message = message_;
    handed.renew_at_once = true;
    return handed;
  }

  Change change;
  change.ops = std::move(ops_);
  // A moved-from list has no promised content; a fresh one makes is_empty() and op_count() report
  // zero from here on.
  ops_ = OpList();
  change.deps = std::move(deps_);
  change.id = ID(peer_, start_counter_);
  change.lamport = start_lamport_;
  std::int64_t ts = 0;
  if (timestamp_) {
    ts = *timestamp_;
  } else if (doc->config.stamp_commit_time->load()) {
    ts = now_seconds();
  }
  // Keeps the change from being stamped earlier than what it depends on: a timestamp of 90 after a
  // latest one of 100 becomes 100. With no timestamp and stamping off, ts is 0 and the latest one
  // is used.
  change.timestamp = std::max(ts, latest_timestamp_);
  change.commit_msg = std::exchange(message_, nullptr);

  // Only pre-commit subscribers can change the message or timestamp.
  if (!doc->pre_commit_subscribers->inner().is_empty()) {
    // Subscribers write to this shared object while emit runs, and the change takes the values
    // only afterwards. If several set the same field, the last write wins.
    auto modifier = std::make_shared<CommitModifier>();
    doc->pre_commit_subscribers->emit(UnitKey{},
                                      PreCommitPayload{ChangeMeta::from_change(change), std::string(origin_.as_str()),
                                                       modifier});
    modifier->apply_to_change(change);
  }

  {
    auto oplog = doc->oplog.lock();
    auto state = doc->state.lock();
    std::optional<RecordedDiffBatch> batch;
    std::vector<ContainerDiff> diffs;
    // Has to run before hints_ is cleared and the change is moved into the op log, since it reads
    // both. When the state is not recording, the work is skipped.
    if ((*state)->recording()) diffs = build_diffs(change, doc);
    hints_.clear();
    hint_index_.clear();
    // apply_locked refuses an op whose end would pass the largest counter,
    // so the counter past the last op is exact.
    const ID last(peer_, next_counter_ - 1);
    auto inserted = (*oplog)->insert_new_change(std::move(change), true, last);
    // A local change continues blocks this process wrote itself; a store
    // that refuses one is broken.
    QUIB_ASSERT_MSG(inserted.has_value(), "commit: the change store refused a local change");
    // The event ends where the state does: on a detached document the op
    // log's frontiers hold other heads too.
    if ((*state)->recording()) batch = RecordedDiffBatch{Frontiers(last), std::move(diffs), origin_, TriggerKind::Local};
    (*state)->commit_txn(Frontiers(last), std::move(batch));
  }

  if (OnCommitFn f = take_on_commit()) {
    QUIB_ASSERT_MSG(!doc->txn.is_locked(), "assertion failed: !doc.txn.is_locked()");
    // Called after the lock scope has ended, so the callback can lock the state and op log it is
    // given. With a start of 10 and a next counter of 13, the span covers ids 10 to 12.
    f(doc->state, doc->oplog, IdSpan(peer_, start_counter_, next_counter_));
  }
  return std::nullopt;
}

namespace {

constexpr std::size_t kHintScanLimit = 8;

}  // namespace

std::optional<std::size_t> Transaction::hint_slot(ContainerIdx container) const {
  // Up to the limit a linear scan is used and the index stays empty. Beyond it the index alone
  // answers, so hints_for must have entered every container by then.
  if (hints_.size() > kHintScanLimit) {
    auto it = hint_index_.find(container);
    if (it == hint_index_.end()) return std::nullopt;
    return it->second;
  }
  for (std::size_t i = 0; i < hints_.size(); ++i) {
    if (hints_[i].first == container) return i;
  }
  return std::nullopt;
}

const std::vector<EventHint>* Transaction::hints_of(ContainerIdx container) const {
  std::optional<std::size_t> slot = hint_slot(container);
  return slot ? &hints_[*slot].second : nullptr;
}

// The reference points into hints_, so it holds only until another container's list is added.
// Checking the last entry first serves runs of ops on the newest container without a lookup.
std::vector<EventHint>& Transaction::hints_for(ContainerIdx container) {
  if (!hints_.empty() && hints_.back().first == container) return hints_.back().second;
  if (std::optional<std::size_t> slot = hint_slot(container)) return hints_[*slot].second;
  hints_.emplace_back(container, std::vector<EventHint>());
  if (hints_.size() > kHintScanLimit) {
    // The ninth container finds the index empty and enters all nine; from the tenth on, only the
    // new one is added.
    if (hint_index_.empty()) {
      for (std::size_t i = 0; i < hints_.size(); ++i) hint_index_.emplace(hints_[i].first, i);
    } else {
      hint_index_.emplace(container, hints_.size() - 1);
    }
  }
  return hints_.back().second;
}

std::vector<ContainerDiff> Transaction::build_diffs(const Change& change, const std::shared_ptr<DocInner>& doc) {
  std::unordered_map<ContainerIdx, std::vector<Op>> by_container;
  // Ops are copied so that the splitting below leaves the change intact. Their order within a
  // container is kept, which lets one cursor walk ops and hints side by side.
  for (const Op& op : change.ops) by_container[op.container].push_back(op);
  std::vector<ContainerDiff> out;
  out.reserve(change.ops.size());
  for (auto& [idx, hints] : hints_) {
    auto it = by_container.find(idx);
    if (it == by_container.end()) continue;
    std::vector<Op>& ops = it->second;
    std::size_t cursor = 0;
    for (const EventHint& hint : hints) {
      if (cursor >= ops.size()) break;
      std::uint64_t want = hint.atom_len();
      std::vector<Op> taken;
      std::uint64_t got = 0;
      // Every op that crosses the hint's end is split there, the first one
      // included, so each hint gets exactly its own atoms.
      while (got < want) {
        QUIB_ASSERT_MSG(cursor < ops.size(), "index out of bounds: the ops end inside a hint");
        Op& op = ops[cursor];
        std::uint64_t len = static_cast<std::uint64_t>(op.atom_len());
        if (got + len <= want) {
          taken.push_back(op);
          got += len;
          ++cursor;
        } else {
          // Ops and hints merge by different rules, so their borders can differ. For an op of 5
          // atoms under hints of 2 and 3, the first hint takes atoms 0 to 2 (end excluded) and the
          // rest stays at the cursor for the second.
          std::uint64_t part = want - got;
          taken.push_back(op.slice(0, part));
          op = op.slice(part, len);
          got = want;
        }
      }
      // Lamport times run parallel to counters within a change: with a start counter of 10 and
      // Lamport 40, a hint whose first op has counter 12 is stamped 42.
      Lamport lamport = change.lamport + static_cast<Lamport>(taken.front().counter - start_counter_);
      if (std::optional<EventDiff> diff = hint_diff(hint, taken, IdLp(peer_, lamport), doc->arena)) {
        out.push_back(ContainerDiff{StateDiff(std::move(*diff)), idx, false, DiffCalcMode::Linear});
      }
      if (const auto* list = std::get_if<EventHint::InsertList>(&hint.v)) {
        // One List diff per op: each op's values sit apart in the arena.
        std::uint64_t p = list->pos;
        for (const Op& op : taken) {
          const ListOpContent* content = op.content.as_list();
          const auto* ins = content ? content->get_if<ListOpContent::Insert>() : nullptr;
          QUIB_ASSERT_MSG(ins != nullptr, "internal error: entered unreachable code: a list insert hint over another op");
          std::vector<QuibValue> values = doc->arena.get_values(ins->slice);
          // Each diff applies on top of the one before, so the position moves on by the values
          // already inserted: a hint at 4 over ops of 2 and 3 values gives inserts at 4 and 6.
          ListDelta delta = insert_many(ListDeltaBuilder().retain(p), values, ListDeltaMeta{}, doc->arena).build();
          p += values.size();
          out.push_back(ContainerDiff{StateDiff(make_event_list_diff(std::move(delta))), idx, false,
                                      DiffCalcMode::Linear});
        }
      }
    }
    // Ops left over mean the hints covered fewer atoms than were applied, and the events would no
    // longer describe the state.
    if (cursor < ops.size()) QUIB_PANIC("internal error: entered unreachable code: Missing hint for op");
  }
  return out;
}

}  // namespace quib
