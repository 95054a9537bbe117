// Transaction: the local edits that a document's handlers make between two
// commits.
//
// Every handler mutation ends in apply_local_op, which gives the op its id
// (the document's peer and the next counter) and Lamport time, applies it to
// the document state at once, announces it to the op log's pending
// transaction node and keeps it with an EventHint, from which the commit
// builds the commit's events without recomputing them. _commit turns the
// collected ops into one change of the op log.
//
// A document keeps at most one open transaction (the state's transaction
// flag enforces it). A transaction holds a non-owning reference to its
// document: it does not keep the document alive, and one whose document is
// gone commits nothing.
//
// Locking: apply_local_op and _commit take the op log (kind 2), then the
// state (kind 3), and release them before they return; the caller may hold
// the transaction slot (kind 1). Pre-commit subscribers run with neither
// held. A Transaction is used by one thread at a time (its owner).
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string_view>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "engine/change/change.h"
#include "engine/common/container_idx.h"
#include "engine/common/error.h"
#include "engine/common/id.h"
#include "engine/common/internal_string.h"
#include "engine/common/value.h"
#include "engine/diff/diff.h"
#include "engine/change/op.h"
#include "engine/version/version.h"

namespace quib {

struct DocInner;
class AppState;
class ContainerState;
class OpLog;
template <class T>
class OrderedMutex;

// What a commit is given, and what an empty transaction hands back.
struct CommitOptions {
  std::optional<InternalString> origin;
  std::optional<std::int64_t> timestamp;  // seconds
  std::shared_ptr<const std::string> message;
  // Open the next implicit transaction at once (read by the document).
  bool renew_at_once = false;

  // These options with `message` set.
  CommitOptions commit_msg(std::string_view text) const;
};

// The style attributes in force at a text insertion, key to value.
using HintStyles = std::vector<std::pair<InternalString, QuibValue>>;

// A note in event terms of one local op. Positions and lengths are in the
// units events use for the container.
struct EventHint {
  struct StyleStart {
    QuibValue value;
    InternalString key;
    std::uint32_t start = 0;
    std::uint32_t end = 0;
  };
  struct InsertText {
    HintStyles styles;
    std::uint32_t pos = 0;
    std::uint32_t event_len = 0;
    std::uint32_t unicode_len = 0;
  };
  struct DeleteText {
    DeleteSpan span;
    std::uint64_t unicode_len = 0;
  };
  struct InsertList {
    std::uint64_t pos = 0;
    std::uint32_t len = 0;
  };
  struct Set {
    QuibValue value;
    std::uint64_t index = 0;
  };
  struct Move {
    QuibValue value;
    std::uint32_t from = 0;
    std::uint32_t to = 0;
  };
  struct DeleteList {
    DeleteSpan span;
  };
  struct Map {
    std::optional<QuibValue> value;  // none: deleted
    InternalString key;
  };
  struct Tree {
    std::shared_ptr<const TreeDiff> items;  // the tree ops' diff items, in order
  };
  struct StyleEnd {};
  using Variant = std::variant<StyleStart, InsertText, DeleteText, InsertList, Set, Move, DeleteList, Map, Tree,
                               StyleEnd>;

  template <class V>
    requires std::is_constructible_v<Variant, V>
  EventHint(V v) : v(std::move(v)) {}

  std::uint64_t atom_len() const;
  // Whether `next` continues this hint (adjacent inserts, deletes that go on
  // in one direction).
  bool can_merge(const EventHint& next) const;
  // can_merge and merge of an insert of `len` code points at `pos` without
  // styles, made without building its hint: false, and nothing changed,
  // when it does not continue this hint.
  bool extend_unstyled_insert(std::uint32_t pos, std::uint32_t len);
  // Requires: can_merge(next).
  void merge(const EventHint& next);

  Variant v;
};

// The content of a new op as a handler gives it, before its payload is
// stored in the arena.
struct LocalListOp {
  struct InsertValues {
    std::vector<QuibValue> values;
    std::uint64_t pos = 0;
  };
  struct InsertText {
    std::string_view text;  // the caller's bytes, copied into the arena by apply_local_op
    std::uint32_t unicode_len = 0;  // in Unicode scalar values
    std::uint32_t pos = 0;
  };
  using Variant = std::variant<InsertValues, InsertText, ListOpContent::Delete, ListOpContent::Move,
                               ListOpContent::Set, ListOpContent::StyleStart, ListOpContent::StyleEnd>;
  Variant v;
};
struct LocalOpContent {
  using Variant = std::variant<MapSet, LocalListOp, std::shared_ptr<const TreeOp>, UnknownOpContent>;
  Variant v;

  std::uint64_t atom_len() const;
};

// Shared by the pre-commit subscribers: what they set replaces the change's
// message and timestamp before it is stored.
class CommitModifier {
 public:
  void set_message(std::string_view text);
  // Errors: ArgErr for a timestamp beyond kMaxTimestampMagnitude; the
  // change keeps the timestamp it had.
  QuibResult<void> set_timestamp(std::int64_t seconds);
  void apply_to_change(Change& change) const;

 private:
  mutable std::mutex mu_;
  std::optional<std::int64_t> new_timestamp_;
  std::shared_ptr<const std::string> new_message_;
};

// What a pre-commit subscriber receives.
struct PreCommitPayload {
  ChangeMeta change_meta;  // taken before any modification
  std::string origin;
  std::shared_ptr<CommitModifier> modifier;
};

// Run once after a commit, with the document's state, op log and the span
// of the committed ops.
using OnCommitFn = std::function<void(OrderedMutex<std::unique_ptr<AppState>>& state,
                                      OrderedMutex<std::unique_ptr<OpLog>>& oplog, IdSpan span)>;

class Transaction {
 public:
  // Starts a transaction on `doc`: reads the peer, next counter and Lamport
  // under the op-log and state locks and marks the state as in a
  // transaction. Errors: the op log's counter-continuity check (nothing is
  // left open then). Stops the process when the state already is in a
  // transaction.
  static QuibResult<std::unique_ptr<Transaction>> create(const std::shared_ptr<DocInner>& doc,
                                                         InternalString origin);
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  // An unfinished transaction commits.
  ~Transaction();

  // Records one local op on `container` and applies it to the state.
  // Errors: UnmatchedContext (the handler's document is another one),
  // ContainerDeleted, and the state's errors; nothing is recorded then.
  QuibResult<void> apply_local_op(ContainerIdx container, LocalOpContent content, EventHint hint,
                                  const std::shared_ptr<DocInner>& handler_doc);

  // Replaces origin, timestamp and message with the options' (unset ones
  // clear them). Errors: those of check_commit_options; nothing changes.
  QuibResult<void> set_options(CommitOptions options);
  // Copies only the fields the options set. Errors: as set_options.
  QuibResult<void> merge_options(const CommitOptions& options);
  void set_on_commit(OnCommitFn f) { on_commit_ = std::move(f); }
  OnCommitFn take_on_commit() { return std::exchange(on_commit_, nullptr); }

  // Ends the transaction: one change in the op log (none when empty, which
  // instead hands back its origin, timestamp and message). A finished
  // transaction, or one whose document is gone, does nothing.
  std::optional<CommitOptions> _commit();

  PeerID peer() const { return peer_; }
  Counter next_counter() const { return next_counter_; }
  Counter start_counter() const { return start_counter_; }
  Lamport start_lamport() const { return start_lamport_; }
  Lamport next_lamport() const { return next_lamport_; }
  bool is_empty() const { return ops_.empty(); }
  std::size_t op_count() const { return ops_.size(); }
  const OpList& ops() const { return ops_; }
  // The hints recorded for `container`, in order; null when none.
  const std::vector<EventHint>* hints_of(ContainerIdx container) const;
  bool finished() const { return finished_; }
  const InternalString& origin() const { return origin_; }
  const std::optional<std::int64_t>& timestamp() const { return timestamp_; }
  const std::shared_ptr<const std::string>& message() const { return message_; }
  bool first_commit_of_peer() const { return first_commit_of_peer_; }
  void clear_first_commit_of_peer() { first_commit_of_peer_ = false; }

 private:
  friend class LocalEdit;

  Transaction() = default;
  // apply_local_op's work on `doc`, whose op-log and state locks the caller
  // holds (as `oplog` and `state`). `known`: as AppState::apply_local_op.
  QuibResult<void> apply_locked(DocInner& doc, OpLog& oplog, AppState& state, ContainerIdx container,
                                LocalOpContent&& content, EventHint&& hint, ContainerState* known = nullptr);
  // apply_locked of an insert of `text` (`unicode_len` code points) at
  // entity position `entity`, with a hint at event position `event` that
  // carries no styles: records the same op and hint, filling in one op kept
  // for it instead of building an op content per insert. Typing makes this
  // the common edit.
  // Requires: unicode_len > 0.
  QuibResult<void> insert_text_locked(DocInner& doc, OpLog& oplog, AppState& state, ContainerIdx container,
                                      std::string_view text, std::uint32_t unicode_len, std::uint32_t entity,
                                      std::uint32_t event, ContainerState* known);
  // The checks that come before an op of `len` atoms on `container`.
  QuibResult<void> check_op(DocInner& doc, AppState& state, ContainerIdx container, std::uint64_t len);
  // Applies `op`, of `len` atoms and counter next_counter(), to the state
  // and in the op log's pending node; the caller then records it in ops_.
  QuibResult<void> apply_op(OpLog& oplog, AppState& state, const Op& op, std::uint64_t len, ContainerState* known);
  // The commit's per-container event diffs, from the ops and hints.
  std::vector<ContainerDiff> build_diffs(const Change& change, const std::shared_ptr<DocInner>& doc);
  // Where `container`'s hints are in hints_; none before its first op.
  std::optional<std::size_t> hint_slot(ContainerIdx container) const;
  // The hint list of `container`, created empty on its first op.
  std::vector<EventHint>& hints_for(ContainerIdx container);

  OpList ops_;
  // The op insert_text_locked fills in for each insert; kept from one insert
  // to the next, so that typing builds no op content of its own.
  std::optional<Op> text_insert_;
  // The text container check_op last found alive. While a transaction is
  // open the state changes only by its own ops (the state refuses diffs
  // then), and a text op deletes no container, so the answer holds until an
  // op on a container of another kind, which clears it.
  std::optional<ContainerIdx> alive_text_;
  std::optional<std::int64_t> timestamp_;
  Frontiers deps_;
  std::weak_ptr<DocInner> doc_;
  // Per container in the order of their first op. Most transactions edit one
  // container or a few; past a handful an index keeps the lookup constant.
  std::vector<std::pair<ContainerIdx, std::vector<EventHint>>> hints_;
  std::unordered_map<ContainerIdx, std::size_t> hint_index_;
  PeerID peer_ = 0;
  InternalString origin_;
  OnCommitFn on_commit_;
  std::shared_ptr<const std::string> message_;
  std::int64_t latest_timestamp_ = 0;
  Counter start_counter_ = 0;
  Counter next_counter_ = 0;
  Lamport start_lamport_ = 0;
  Lamport next_lamport_ = 0;
  bool finished_ = false;
  bool first_commit_of_peer_ = false;
};

// Seconds since the Unix epoch, rounded to the nearest second, from a clock
// reading in milliseconds; a reading before the epoch gives 0.
std::int64_t timestamp_from_millis(double millis);

// Errors: ArgErr when the options' timestamp lies beyond
// kMaxTimestampMagnitude, which no stored block can hold.
QuibResult<void> check_commit_options(const CommitOptions& options);

}  // namespace quib
