// Tracker: the sequence CRDT of one text, list or movable-list container.
//
// It replays the container's ops into a CRDT rope and can show any version
// it has seen: every span of the rope knows whether it is present in the
// shown version (`current_version`), and a checkout walks only the op ids
// between two versions, through the id-to-cursor map. A checkout as diff
// target marks a second version in the spans' diff statuses instead; the
// diff walk then yields the retains, inserts and deletes that turn the shown
// version's sequence into the target's.
//
// The rope starts with a placeholder span of 1073741823 elements of unknown
// content, peer kPeerIdMax: it stands for the elements the container had
// before the first op the tracker sees, so positions of early ops fall
// inside it. kPeerIdMax is reserved for it.
//
// Ops come from peers, so their positions are checked: insert, delete and
// move_item return QuibError::OutOfBound for a range that does not fit the
// visible length, or an op whose counters have no compact form, and
// QuibError::InvalidPeerID for an op of the reserved peer; they then leave
// the tracker as it was.
//
// Use: apply ops in causal order, each after checkout(version of the op);
// for a diff, checkout(from), checkout(to, true), then diff(). A tracker is
// used by one thread at a time; it takes no locks.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "engine/common/error.h"
#include "engine/common/id.h"
#include "engine/container/richtext/fugue_span.h"
#include "engine/container/richtext/tracker/crdt_rope.h"
#include "engine/container/richtext/tracker/id_to_cursor.h"
#include "engine/version/version.h"

namespace quib {

// One item of the diff walk, in element counts of the old version.
struct RopeDiffItem {
  enum class Kind : std::uint8_t { kRetain, kInsert, kDelete };
  Kind kind = Kind::kRetain;
  std::uint32_t len = 0;          // Retain, Delete; for Insert the chunk's length
  ID id;                          // Insert: the span's real id
  std::optional<Lamport> lamport; // Insert: none for the placeholder's elements
  RichtextChunk chunk;            // Insert

  friend bool operator==(const RopeDiffItem&, const RopeDiffItem&) = default;
};

class Tracker;

// Walks the spans whose diff status is set, in document order; or, from
// the start, every span, the old version being the one that holds none of
// the tracker's ops (the placeholder alone). Borrows the tracker's rope:
// valid until the tracker next changes.
class CrdtRopeDiffIter {
 public:
  enum class From : std::uint8_t { kShown, kStart };

  explicit CrdtRopeDiffIter(const CrdtRope& rope, From from = From::kShown);
  std::optional<RopeDiffItem> next();

 private:
  // The item for span `s` at old position `pos`, whose elements were and
  // are visible as `was` and `is`; none when they stay as they were.
  std::optional<RopeDiffItem> emit(const FugueSpan& s, bool was, bool is, std::int64_t pos);

  const CrdtRope& rope_;
  std::deque<std::pair<NodeIndex, std::int64_t>> queue_;
  std::optional<CrdtRope::Tree::Iter> all_;  // From::kStart
  std::int64_t start_pos_ = 0;               // From::kStart: old elements passed
  std::optional<RopeDiffItem> pending_;
  std::int64_t emitted_ = 0;
};

class Tracker {
 public:
  static constexpr std::uint32_t kPlaceholderLen = (1u << 30) - 1;

  Tracker();
  Tracker(const Tracker&) = delete;
  Tracker& operator=(const Tracker&) = delete;

  // Inserts `content` at visible position `pos` of the shown version, as op
  // `op_id` (the id of its first element). Parts already applied are
  // skipped. Fails, changing nothing, when pos is past the visible length.
  QuibResult<void> insert(IdFull op_id, std::uint32_t pos, RichtextChunk content);
  // Deletes the visible elements pos..pos+len as op `op_id`; `target_start`
  // is the id the op names for the first deleted element; `reversed` for a
  // backwards delete. Fails, changing nothing, when the range does not fit.
  QuibResult<void> del(ID op_id, ID target_start, std::uint32_t pos, std::uint32_t len, bool reversed);
  // Moves the visible element at `from_pos` to `to_pos` (a position after
  // the element's removal) as op `op_id`; `deleted_id` names the element.
  // Fails, changing nothing, when a position does not fit.
  QuibResult<void> move_item(IdFull op_id, ID deleted_id, std::uint32_t from_pos, std::uint32_t to_pos);

  // Shows `version` (as_diff_target false), or marks it as the target of the
  // next diff (true), leaving the shown version and every status as they are.
  void checkout(const VersionVector& version, bool as_diff_target = false);
  // The items that turn the shown version's sequence into the diff target's.
  CrdtRopeDiffIter diff() const { return CrdtRopeDiffIter(rope_); }
  // Shows the diff target, as checkout(target) would, from the marks the
  // diff walk read; cheaper than walking the ops between the versions again.
  // Requires: the tracker is unchanged since checkout(target, true).
  void show_diff_target();

  // When `from` holds none of the ops the tracker has seen and showing `to`
  // changes no span, shows `to` and returns true; diff_from_start() then
  // turns `from` into `to` without a walk over the ops, whose cost a first
  // import of a long history would pay twice. Otherwise changes nothing and
  // returns false.
  bool show_all_since(const VersionVector& from, const VersionVector& to);
  // The items that turn the version holding none of the tracker's ops into
  // the shown one; its visible length is kPlaceholderLen.
  CrdtRopeDiffIter diff_from_start() const { return CrdtRopeDiffIter(rope_, CrdtRopeDiffIter::From::kStart); }

  // Appends the updates that bring `span`'s ops into, or take them out of,
  // the shown version.
  void forward(const IdSpan& span, std::vector<SpanStatusUpdate>& updates) const;
  void retreat(const IdSpan& span, std::vector<SpanStatusUpdate>& updates) const;
  void update_spans(std::vector<SpanStatusUpdate>& updates, bool as_diff_target);

  const VersionVector& applied_version() const { return applied_version_; }
  const VersionVector& current_version() const { return current_version_; }
  const CrdtRope& rope() const { return rope_; }
  const IdToCursor& id_to_cursor() const { return id_to_cursor_; }
  // Visible elements of the shown version.
  std::uint32_t visible_len() const { return rope_.visible_len(); }

 private:
  struct Skip {
    bool done = false;   // the whole op was applied before
    std::uint32_t k = 0; // elements applied before
  };
  Skip skip_applied(PeerID peer, Counter counter, std::uint32_t n);
  void repoint(const std::vector<LeafIndex>& leaves);
  void walk_statuses(const IdSpan& span, std::int16_t sign, FutureChange own, std::vector<SpanStatusUpdate>& updates) const;
  void raise(PeerID peer, Counter end);
  // Whether the tracker holds an op of `peer` with a counter in from..to.
  bool holds_ops(PeerID peer, Counter from, Counter to) const;

  CrdtRope rope_;
  VersionVector applied_version_;
  VersionVector current_version_;
  // The version marked by the last checkout as diff target, while nothing
  // has changed the statuses since.
  std::optional<VersionVector> diff_target_;
  IdToCursor id_to_cursor_;
};

}  // namespace quib
