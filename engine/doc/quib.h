// QuibDoc: the engine's document.
//
// A document binds its op log (the causal history), its state (the
// materialised containers), its arena of container ids and stored values,
// its configuration, its event observer, a diff calculator, the slot of the
// implicit transaction and its subscriber sets. It is created empty
// (new_doc) or loaded from a snapshot (from_snapshot), edited through
// container handlers inside transactions, committed, imported into and
// exported from.
//
// QuibDoc is a shared handle: copies refer to one document, whose record
// lives until its last handle (and every attached handler, which also holds
// it) is gone. Dropping the last QuibDoc handle of a document in auto-commit
// mode commits its open transaction; without auto-commit nothing is
// committed.
//
// Auto-commit: with it on (from_snapshot turns it on; a new document needs
// start_auto_commit) an implicit transaction is always open and handler
// edits land in it; commit() closes it and opens the next at once; import,
// export and a peer change commit it first on their own.
//
// Locking: four ordered locks per document, always taken in the order
// transaction slot (1), op log (2), state (3), diff calculator (4); a breach
// stops the process ("Locking order violation"). Every public call takes and
// releases the locks it needs, so none may be made from code that holds a
// document lock (a subscriber called by set_peer_id outside a transaction
// runs under the state lock). Commit events are delivered with no document
// lock held; import events while the importing call holds the slot.
// Subscriber sets, the observer's queue and the arena have plain locks of
// their own outside that order. A document may be used from several threads.
//
// This header is what a caller of the library needs; the engine's own code
// reaches a document's insides through engine/doc/doc_inner.h.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "engine/common/batch_results.h"
#include "engine/common/container_id.h"
#include "engine/common/error.h"
#include "engine/common/id.h"
#include "engine/common/image_check.h"
#include "engine/common/value.h"
#include "engine/common/value_view.h"
#include "engine/doc/handler.h"
#include "engine/doc/subscription.h"
#include "engine/doc/txn.h"
#include "engine/kv_store/shared_bytes.h"
#include "engine/state/diff_event.h"
#include "engine/version/import_status.h"
#include "engine/version/version.h"

namespace quib {

struct DocInner;
class OpLog;
struct ParsedHeader;

// What an export writes.
class ExportMode {
 public:
  // The whole document.
  struct Snapshot {};
  // Every change `from` does not cover.
  struct Updates {
    VersionVector from;
  };
  // The changes inside the spans, each cut to its span.
  struct UpdatesInRange {
    std::vector<IdSpan> spans;
  };
  // A snapshot whose history starts at `frontiers`.
  struct ShallowSnapshot {
    Frontiers frontiers;
  };
  // The state at `frontiers` (the latest version when none) with only the
  // history at its root.
  struct StateOnly {
    std::optional<Frontiers> frontiers;
  };
  // The document as it was at `version`.
  struct SnapshotAt {
    Frontiers version;
  };
  using Variant = std::variant<Snapshot, Updates, UpdatesInRange, ShallowSnapshot, StateOnly, SnapshotAt>;

  template <class V>
    requires std::is_constructible_v<Variant, V>
  ExportMode(V v) : v_(std::move(v)) {}
  static ExportMode snapshot() { return Snapshot{}; }
  static ExportMode updates(VersionVector from) { return Updates{std::move(from)}; }

  const Variant& variant() const { return v_; }

 private:
  Variant v_;
};

// Snapshot, Updates { from: VersionVector({..}) }, UpdatesInRange { spans:
// [..] }, ShallowSnapshot(Frontiers([..])), StateOnly(None) or
// StateOnly(Some(..)), SnapshotAt { version: Frontiers([..]) }.
void debug_fmt(DebugOut& out, const ExportMode& mode);

// What a container or document-wide subscriber receives for one call. It
// borrows from the document event and is valid only during the call.
struct DiffEventView {
  // The container whose subscribers are called; none for the document-wide
  // ones.
  std::optional<ContainerID> current_target;
  std::vector<const ContainerEvent*> events;
  const DiffEvent* document_event = nullptr;
};

using DocEvent = DiffEvent;
using EventCallback = std::function<void(const DiffEventView&)>;

// The outcome of QuibDoc::visit_maps, one per map asked for.
using MapVisits = BatchResults<QuibError>;

// How much of a snapshot's history a load reads. Checked: every block
// header of its op log is read and checked (runs, dependencies, the blocks
// of the frontiers), as the load needs for a document that is edited,
// imported into, exported or checked out. Unread: only the op log's
// versions, for a caller that reads the state alone and never the history
// (every use of the history then stops the process), which stays out of
// auto-commit since a transaction reads the history; a snapshot without a
// state image, or with a shallow history, is loaded Checked all the same.
enum class HistoryLoad : std::uint8_t { Checked, Unread };

// How QuibDoc::from_snapshot loads a snapshot: how much of its state image
// is checked at once (ImageCheck), how much of its history is read
// (HistoryLoad) and how many threads its loops may use, the calling one
// among them. One thread is for a caller whose work is too small for
// helpers to pay for their start (a thread and a fresh heap each); with
// more, the helpers are started as the load begins (a whole check runs on
// them) or as it ends, ready for the reads that follow. The thread count
// holds for the loops of every document of the process from this load on;
// 0 is the most a loop may use (engine/common/parallel.h).
struct LoadOptions {
  ImageCheck check = ImageCheck::Whole;
  HistoryLoad history = HistoryLoad::Checked;
  unsigned threads = 0;
};

// Whether a breach of the document locks' order also prints the calling
// thread's stack (off until the program asks for it). Process-wide; may be
// set from any thread.
void set_lock_backtraces(bool on);

class QuibDoc {
 public:
  // A new empty document with a random peer id; auto-commit is off.
  static QuibDoc new_doc();
  // A document loaded from a snapshot blob, in auto-commit mode.
  // Errors: the header's (short, bad magic, future mode, checksum),
  // DecodeError "Invalid encode mode" for a blob that is not a snapshot, and
  // the snapshot's decoding errors.
  static QuibResult<QuibDoc> from_snapshot(std::span<const std::uint8_t> bytes);
  // The same, sharing `bytes` with the loaded state instead of copying it.
  // With ImageCheck::OnRead, a damaged container entry of the state image
  // fails the reads of its block instead of the load. See HistoryLoad for
  // `history`.
  static QuibResult<QuibDoc> from_snapshot(SharedBytes bytes, const LoadOptions& options = {});
  // The same without starting auto-commit.
  static QuibResult<QuibDoc> decode_from_snapshot(std::span<const std::uint8_t> bytes);
  static QuibResult<QuibDoc> decode_from_snapshot(SharedBytes bytes);

  QuibDoc(const QuibDoc&) = default;
  QuibDoc& operator=(const QuibDoc&);
  QuibDoc(QuibDoc&&) noexcept = default;
  QuibDoc& operator=(QuibDoc&&) noexcept;
  ~QuibDoc();

  // Switches auto-commit on and opens the implicit transaction when the
  // document can be edited.
  void start_auto_commit();
  bool is_auto_commit() const;
  bool is_detached() const;
  bool can_edit() const;
  void set_detached_editing(bool on);
  void set_record_timestamp(bool on);
  void set_change_merge_interval(std::int64_t seconds);
  void set_hide_empty_root_containers(bool on);

  // Changes the peer id under which local changes are recorded. With
  // auto-commit the open transaction is first committed under the old peer.
  // Errors: InvalidPeerID for u64::MAX; TransactionError "Cannot change peer
  // id during transaction" without auto-commit while a transaction is open.
  QuibResult<void> set_peer_id(PeerID peer);
  // A new random peer id.
  void renew_peer_id();
  PeerID peer_id() const;

  VersionVector oplog_vv() const;
  // Per peer, how many imported changes still wait for missing
  // dependencies; empty when none wait.
  std::map<PeerID, std::size_t> pending_change_counts() const;
  Frontiers oplog_frontiers() const;
  Frontiers state_frontiers() const;
  bool has_container(const ContainerID& id) const;
  // Loaded with ImageCheck::OnRead: checks the block of the state image
  // that holds the container's entry, as its first read would. Errors: the
  // image check's, for a damaged entry of that block.
  QuibResult<void> check_stored(const ContainerID& id) const;

  // Commits the implicit transaction and opens the next one at once; the
  // options' origin, timestamp and message go to the committed change.
  void commit();
  // Errors: ArgErr for a timestamp beyond kMaxTimestampMagnitude (nothing
  // is committed then, and the transaction stays open).
  QuibResult<void> commit_with(CommitOptions options);
  // Commits, then renews the implicit transaction with what an empty one
  // handed back (its origin, timestamp and message survive).
  void commit_then_renew();

  // Imports an exported blob (updates or snapshot). Changes whose
  // dependencies are missing wait as pending, reported in the status.
  // Errors: the header's, ImportWhenInTxn, ImportUnsupportedEncodingMode for
  // the older encodings, and decoding errors (whatever entered the op log
  // before the failure stays and reaches the state).
  QuibResult<ImportStatus> import(std::span<const std::uint8_t> bytes) { return import_with(bytes, ""); }
  QuibResult<ImportStatus> import_with(std::span<const std::uint8_t> bytes, std::string_view origin);

  // Imports `blobs` in order, as import() of each in turn would, but moves
  // the state once for a run of updates blobs: their changes enter the op
  // log one blob after the other, then one diff from the version before the
  // run to the version after it is applied (trigger Import, empty origin)
  // and the events go out once at the end. Any other blob (a snapshot, an
  // older encoding) first brings the state up to the op log and then takes
  // import()'s path on its own.
  // Returns one result per blob, at its index: the status or error import()
  // would have given that blob at that point (a failed blob keeps what it
  // put into the op log). Errors: the diff or its apply failed; the op log
  // then holds changes the state lacks and the document should be given up.
  QuibResult<std::vector<QuibResult<ImportStatus>>> import_batch(
      std::span<const std::span<const std::uint8_t>> blobs);

  // Writes the mode's blob, committing pending edits first. (`export` is a
  // keyword.) The snapshot modes move the state to other versions and back:
  // afterwards the document shows the version it showed before, is detached
  // exactly when it was, and has the pending events it had.
  // Errors (QuibEncodeError): FrontiersNotFound, with the diagnostic form
  // of the version asked for, when the op log lacks it or it lies before the
  // shallow root; UnknownContainer when a container of an unknown kind is
  // alive in a shallow or versioned state to be encoded; Engine with the
  // load's error for a stored block or state that does not decode.
  std::expected<std::vector<std::uint8_t>, QuibEncodeError> export_blob(const ExportMode& mode);

  // ---- Versions. ----

  // Commits the open transaction, then moves the state to `frontiers`
  // (reduced to the ids no other member depends on) and delivers the
  // events (trigger Checkout, origin "checkout"). A version other than the
  // state's own leaves the document detached: it refuses new transactions
  // unless detached editing is on, and imports change only its op log.
  // Errors (nothing changes): SwitchToVersionBeforeShallowRoot,
  // FrontiersNotFound for an id the op log lacks, a stored block or state
  // that does not decode.
  QuibResult<void> checkout(const Frontiers& frontiers);
  // Moves the state to the op log's latest version, delivers the events and
  // attaches the document (with detached editing on, under a fresh peer).
  // Errors: as checkout; the document then keeps its version, its detached
  // flag and its pending events.
  QuibResult<void> checkout_to_latest();

  // The root map `name` (every root exists, so this cannot fail).
  MapHandler get_map(std::string_view name) const;
  // The root text `name`.
  TextHandler get_text(std::string_view name) const;
  // The whole document: root names to deep values. Errors: damaged stored
  // data.
  QuibResult<QuibValue> get_deep_value() const;
  // Calls visit(key, value) for each live entry of the map `id`, reading a
  // container that was not used since loading in place (see
  // AppState::visit_map); false when the document holds no such map. With
  // `wanted`, only the entries whose key it accepts are visited, and the
  // others cost about their bytes.
  QuibResult<bool> visit_map(const ContainerID& id,
                             const std::function<void(std::string_view, const ValueView&)>& visit,
                             const std::function<bool(std::string_view)>& wanted = {}) const;
  // visit_map for each of `ids` under one hold of the state lock: calls
  // visit(i, key, value) for the entries of ids[i], and result i is what
  // visit_map(ids[i]) would give. Large batches are decoded on several
  // threads: visit runs concurrently for different i (never for one i at
  // once) and must not call back into the document. With `keep_blocks`
  // (for a reader that goes on to the maps these ones name), the stored
  // blocks decoded for the batch are kept for the batches that follow;
  // without it none is kept, and a batch of every map never holds the whole
  // stored state decoded at once.
  MapVisits visit_maps(
      std::span<const ContainerID> ids,
      const std::function<void(std::size_t, std::string_view, const ValueView&)>& visit,
      bool keep_blocks = false) const;

  // ---- Transactions. ----

  // A new transaction with `origin`. Errors: TransactionError when the
  // document is detached without detached editing; counter continuity.
  QuibResult<std::unique_ptr<Transaction>> txn_with_origin(std::string_view origin);

  // ---- Subscriptions. Registering one turns the state's recording of
  // events on. ----

  // Every event of the document.
  Subscription subscribe_root(EventCallback callback);
  // The events of `id` and of the containers below it.
  Subscription subscribe(const ContainerID& id, EventCallback callback);
  // The bytes of each local commit, as an updates blob another document
  // imports. Answer false to leave.
  Subscription subscribe_local_update(std::function<bool(const std::vector<std::uint8_t>&)> callback);
  // The new peer and its next counter after each peer change.
  Subscription subscribe_peer_id_change(std::function<bool(const ID&)> callback);
  // Each new change before it is stored; the modifier may set its message
  // and timestamp.
  Subscription subscribe_pre_commit(std::function<bool(const PreCommitPayload&)> callback);
  // Before the first commit a peer makes in this document.
  Subscription subscribe_first_commit_from_peer(std::function<bool(const PeerID&)> callback);

  // Hands out the events the state has recorded since the last take.
  void emit_events();
  // Takes the recorded events without delivering them.
  std::vector<DocEvent> drop_pending_events();

  // The number of handles and handlers that keep the document alive.
  long use_count() const { return inner_.use_count(); }

 private:
  friend const std::shared_ptr<DocInner>& doc_inner(const QuibDoc& doc);

  explicit QuibDoc(std::shared_ptr<DocInner> inner);
  // Called with the slot held and empty.
  QuibResult<ImportStatus> _import_with(std::span<const std::uint8_t> bytes, InternalString origin);
  struct ImportCheckpoint;
  ImportCheckpoint import_checkpoint(OpLog& oplog);
  // Puts the op log back to `cp` (the state never moved). Requires: the op
  // log's lock held through `oplog`, the state's lock not held.
  void roll_back_import(std::unique_ptr<OpLog>& oplog, const ImportCheckpoint& cp);
  void drop_roots_if_nothing_entered(OpLog& oplog, const VersionVector& vv, std::size_t waiting, std::size_t roots);
  // Called with the slot held and empty.
  QuibResult<std::vector<QuibResult<ImportStatus>>> _import_batch(std::span<const std::span<const std::uint8_t>> blobs);
  // The version the state shows, which an import's diff starts from.
  // Requires: the op-log lock held (`oplog`), the state lock free.
  std::pair<VersionVector, Frontiers> state_version(OpLog& oplog);
  // Moves the state from the op log's version `from` to its current one.
  // Requires: the op-log lock held (`oplog`) and the document attached.
  QuibResult<void> apply_import_diff(OpLog& oplog, const VersionVector& from_vv, const Frontiers& from_frontiers,
                                     InternalString origin);
  // The snapshot path of an import into an empty document: loads into a new
  // op log and state and installs them only on success.
  // `owner`, when given, holds the bytes that `parsed` views; the state
  // shares them instead of a copy.
  // decode_from_snapshot over bytes that `owner` holds when given.
  static QuibResult<QuibDoc> load_snapshot(ByteView bytes, const SharedBytes* owner,
                                           ImageCheck check = ImageCheck::Whole,
                                           HistoryLoad history = HistoryLoad::Checked);
  QuibResult<ImportStatus> import_snapshot(const ParsedHeader& parsed, InternalString origin,
                                           const SharedBytes* owner = nullptr, ImageCheck check = ImageCheck::Whole,
                                           HistoryLoad history = HistoryLoad::Checked);
  // Commits at drop when this is the last handle.
  void release();

  std::shared_ptr<DocInner> inner_;
};

}  // namespace quib
