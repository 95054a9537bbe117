/*
 * Applies inserts, deletes and moves to a rope of spans, switches that rope between versions, and
 * lists the changes between two of them. A new op edits the rope first, then records itself in the
 * id-to-cursor map, then raises both the current and the applied version. checkout compares
 * versions, walk_statuses turns the op ranges to undo or redo into status updates by way of the
 * map, and update_spans hands those to the rope. The map must name the right leaf for this to
 * work, so leaves that the rope reports go through repoint. CrdtRopeDiffIter reads the result as
 * retains, inserts and deletes.
 */
#include "engine/container/richtext/tracker/tracker.h"

#include <algorithm>

#include "engine/common/assert.h"

namespace quib {

namespace {

QuibError out_of_bound(std::uint64_t pos, std::uint64_t len, std::string_view what) {
  return QuibError::OutOfBound{pos, len, std::string(what)};
}

// Ops of kPeerIdMax are refused before they get here: their spans would
// have no real id and their entries would mix with the placeholder's.
std::optional<CompactId> real_id_of(PeerID peer, Counter counter) { return compact_id(ID(peer, counter)); }

// Whether the ids counter..counter+n all have a compact form.
bool counters_fit(Counter counter, std::uint64_t n) {
  // The sum is taken in 64 bits so that it cannot wrap. The exclusive end must fit too, since
  // versions store it.
  return static_cast<std::int64_t>(counter) + static_cast<std::int64_t>(n) <= kCounterMax;
}

}  // namespace

// The placeholder stands for the elements that were there before the first op. push_unmerged keeps
// it one entry, where push would cut a length above 256 into pieces.
Tracker::Tracker() {
  FugueSpan placeholder;
  placeholder.id = IdFull(kPeerIdMax, 0, 0);
  placeholder.content = RichtextChunk::unknown(kPlaceholderLen);
  LeafIndex leaf = rope_.push(placeholder);
  id_to_cursor_.push_unmerged(kPeerIdMax, 0, OpCursor::insert(leaf, kPlaceholderLen));
}

// A new op changes the rope, so a diff target from an earlier checkout no longer stands and
// show_diff_target may not be called until the next one.
void Tracker::raise(PeerID peer, Counter end) {
  diff_target_.reset();
  current_version_.set_max(peer, end);
  applied_version_.set_max(peer, end);
}

// Handles ops the rope already holds, which need only be made visible again. With 10 applied, ops
// 6..9 are done after the forward step, while ops 6..14 give k = 4 and leave 10..14 for the caller
// to apply.
Tracker::Skip Tracker::skip_applied(PeerID peer, Counter counter, std::uint32_t n) {
  Counter applied = applied_version_.end_of(peer);
  if (counter >= applied) return {};
  Counter last = saturating_add(counter, static_cast<std::int64_t>(n) - 1);
  Counter current = current_version_.end_of(peer);
  if (current <= last) {
    std::vector<SpanStatusUpdate> updates;
    // Starts at `current` and not at `counter`: a version holds one end per peer, so raising it
    // also claims the ops in between.
    forward(IdSpan(peer, current, saturating_add(counter, n)), updates);
    update_spans(updates, false);
  }
  if (last < applied) {
    current_version_.set_max(peer, saturating_add(counter, n));
    return Skip{true, n};
  }
  return Skip{false, static_cast<std::uint32_t>(applied - counter)};
}

// Tells the map which leaf now holds a span's ids. The spans must come from inserts, because
// update_insert panics on a Move entry; an empty span has no ids to record.
void Tracker::repoint(const std::vector<LeafIndex>& leaves) {
  for (LeafIndex leaf : leaves) {
    const FugueSpan& span = rope_.span(leaf);
    if (span.rle_len() > 0) id_to_cursor_.update_insert(span.id_span(), leaf);
  }
}

QuibResult<void> Tracker::insert(IdFull op_id, std::uint32_t pos, RichtextChunk content) {
  std::uint32_t n = content.rle_len();
  if (n == 0) return {};
  if (op_id.peer == kPeerIdMax) return std::unexpected(QuibError::InvalidPeerID{});
  if (!counters_fit(op_id.counter, n)) return std::unexpected(out_of_bound(op_id.counter, n, "insert op counters"));
  Skip skip = skip_applied(op_id.peer, op_id.counter, n);
  if (skip.done) return {};
  // The first k elements already stand in front of the rest. An insert of 8 at position 3 with 4
  // applied goes on at position 7 with content 4..8.
  std::uint64_t at = static_cast<std::uint64_t>(pos) + skip.k;
  if (at > visible_len()) return std::unexpected(out_of_bound(at, visible_len(), "insert position"));

  FugueSpan span;
  span.id = op_id.inc(static_cast<std::int32_t>(skip.k));
  span.real_id = real_id_of(op_id.peer, span.id.counter);
  span.content = skip.k > 0 ? content.slice(skip.k, n) : content;
  CrdtRope::InsertResult res = rope_.insert(static_cast<std::uint32_t>(at), span, id_to_cursor_);
  std::uint32_t len = span.rle_len();
  id_to_cursor_.push(op_id.peer, span.id.counter, OpCursor::insert(res.leaf, len));
  if (res.split) repoint({*res.split});
  raise(op_id.peer, wrapping_add(span.id.counter, static_cast<std::int64_t>(len)));
  return {};
}

QuibResult<void> Tracker::del(ID op_id, ID target_start, std::uint32_t pos, std::uint32_t len, bool reversed) {
  if (len == 0) return {};
  if (op_id.peer == kPeerIdMax) return std::unexpected(QuibError::InvalidPeerID{});
  if (!counters_fit(target_start.counter, len)) {
    return std::unexpected(out_of_bound(target_start.counter, len, "delete target counters"));
  }
  Skip skip = skip_applied(op_id.peer, op_id.counter, len);
  if (skip.done) return {};
  std::uint32_t n = len - skip.k;
  Counter counter = wrapping_add(op_id.counter, static_cast<std::int64_t>(skip.k));
  ID target = target_start;
  // A forward delete has already removed the k lowest ids, a reversed one the k highest. For
  // targets 20..25 with 2 applied, 22..25 remain going forward and 20..23 in reverse. `pos` stays
  // the same either way, as the remaining elements start there.
  if (!reversed) target.counter = saturating_add(target.counter, skip.k);
  if (static_cast<std::uint64_t>(pos) + n > visible_len()) {
    return std::unexpected(out_of_bound(static_cast<std::uint64_t>(pos) + n, visible_len(), "delete range"));
  }

  std::vector<IdSpan> deleted;
  std::vector<LeafIndex> leaves;
  rope_.del(target, pos, n, reversed, deleted, leaves);
  Counter at = counter;
  for (const IdSpan& s : deleted) {
    // A reversed delete takes the highest id first, so 20..23 is recorded as 22 down to an
    // exclusive 19. This pairs each op counter with the element it removed, which a later retreat
    // of only some of the ops depends on.
    IdSpan recorded = reversed ? IdSpan(s.peer, s.counter.end - 1, s.counter.start - 1) : s;
    id_to_cursor_.push(op_id.peer, at, OpCursor::del(recorded));
    at = saturating_add(at, s.content_len());
  }
  repoint(leaves);
  raise(op_id.peer, saturating_add(op_id.counter, len));
  return {};
}

// A move is a delete of one element followed by the insert of an anchor, both under one op
// counter. Being a single op, it is either wholly applied or wholly new, so no partial skip
// arises.
QuibResult<void> Tracker::move_item(IdFull op_id, ID deleted_id, std::uint32_t from_pos, std::uint32_t to_pos) {
  PeerID peer = op_id.peer;
  Counter c = op_id.counter;
  if (peer == kPeerIdMax) return std::unexpected(QuibError::InvalidPeerID{});
  if (c < applied_version_.end_of(peer)) {
    Counter current = current_version_.end_of(peer);
    if (current > c) return {};
    std::vector<SpanStatusUpdate> updates;
    forward(IdSpan(peer, current, c + 1), updates);
    update_spans(updates, false);
    current_version_.set_max(peer, c + 1);
    return {};
  }
  if (!counters_fit(c, 1)) return std::unexpected(out_of_bound(c, 1, "move op counter"));
  std::uint32_t len = visible_len();
  if (from_pos >= len) return std::unexpected(out_of_bound(from_pos, len, "move source position"));
  // `to_pos` counts positions after the element is taken out: with 5 elements, 4 is the end. The
  // check above has already returned for an empty document, so len - 1 cannot wrap. Both checks
  // come before the delete, so a bad position changes nothing in the rope.
  if (to_pos > len - 1) return std::unexpected(out_of_bound(to_pos, len - 1, "move target position"));

  std::vector<IdSpan> deleted;
  std::vector<LeafIndex> leaves;
  rope_.del(deleted_id, from_pos, 1, false, deleted, leaves);
  // The insert below is handed the map, so the leaves touched by the delete have to be recorded
  // first.
  repoint(leaves);
  QUIB_ASSERT_MSG(deleted.size() == 1 && deleted[0].content_len() == 1,
                  "internal error: a move deleted {} spans, not one element", deleted.size());

  FugueSpan span;
  span.id = op_id;
  span.real_id = real_id_of(peer, c);
  span.content = RichtextChunk::move_anchor();
  CrdtRope::InsertResult res = rope_.insert(to_pos, span, id_to_cursor_);
  if (res.split) repoint({*res.split});
  id_to_cursor_.push(peer, c, OpCursor::move(res.leaf, deleted[0].id_start()));
  raise(peer, c + 1);
  return {};
}

// Only collects updates; the rope stays as it is until update_spans applies them.
void Tracker::forward(const IdSpan& span, std::vector<SpanStatusUpdate>& updates) const {
  walk_statuses(span, +1, FutureChange::kClear, updates);
}

void Tracker::retreat(const IdSpan& span, std::vector<SpanStatusUpdate>& updates) const {
  walk_statuses(span, -1, FutureChange::kSet, updates);
}

// Forward and retreat are one walk with opposite signs: an insert's own span
// has its future set or cleared, and the spans a delete or a move removed
// have their delete count moved by `sign`.
void Tracker::walk_statuses(const IdSpan& span, std::int16_t sign, FutureChange own, std::vector<SpanStatusUpdate>& updates) const {
  bool visited = false;
  // Finds the leaves of removed elements by their ids. An element that a move placed is known by
  // the id of that move op. The future flag is kept, since undoing a delete does not undo the
  // insert of its target.
  auto removed = [&](const CursorPiece& p) {
    visited = true;
    switch (p.kind) {
      case CursorPiece::Kind::kInsert:
        updates.push_back(SpanStatusUpdate{p.leaf, p.id_span, sign, FutureChange::kKeep});
        break;
      case CursorPiece::Kind::kMove:
        updates.push_back(SpanStatusUpdate{p.leaf, p.move_id.to_span(1), sign, FutureChange::kKeep});
        break;
      case CursorPiece::Kind::kDelete:
        QUIB_PANIC("internal error: a delete entry names the ids of another delete");
    }
  };
  id_to_cursor_.for_each(span, [&](const CursorPiece& piece) {
    switch (piece.kind) {
      case CursorPiece::Kind::kInsert:
        updates.push_back(SpanStatusUpdate{piece.leaf, piece.id_span, 0, own});
        break;
      case CursorPiece::Kind::kDelete:
        id_to_cursor_.for_each(piece.id_span, removed);
        break;
      case CursorPiece::Kind::kMove:
        // Set again for each move, as one span can cover several and an earlier hit must not count
        // for this one.
        visited = false;
        id_to_cursor_.for_each(piece.from.to_span(1), removed);
        // Undoing a move revives the element it moved, which must be known.
        QUIB_ASSERT_MSG(visited || sign > 0, "a retreated move names an element the id-to-cursor map does not hold");
        updates.push_back(SpanStatusUpdate{piece.leaf, piece.move_id.to_span(1), 0, own});
        break;
    }
  });
}

void Tracker::update_spans(std::vector<SpanStatusUpdate>& updates, bool as_diff_target) {
  if (!as_diff_target) diff_target_.reset();
  repoint(rope_.apply_updates(updates, as_diff_target));
}

// Going from A:8, B:2 to A:5, B:4 retreats A 5..8 and forwards B 2..4. Peers at the same end in
// both versions cost no updates.
void Tracker::checkout(const VersionVector& version, bool as_diff_target) {
  if (as_diff_target) rope_.clear_diff_marks();
  VersionVector old = std::move(current_version_);
  current_version_ = VersionVector();
  std::vector<SpanStatusUpdate> updates;
  if (old.empty()) {
    for (const auto& [peer, c] : version) {
      if (c >= 1) forward(IdSpan(peer, 0, c), updates);
    }
  } else {
    for (const auto& [peer, d] : old) {
      Counter t = version.end_of(peer);
      if (t < d) retreat(IdSpan(peer, t, d), updates);
    }
    for (const auto& [peer, e] : version) {
      Counter f = old.end_of(peer);
      if (f < e) forward(IdSpan(peer, f, e), updates);
    }
  }
  if (as_diff_target) {
    // A diff checkout only marks what would change, so the version on show remains the old one.
    // The target is kept for show_diff_target to adopt.
    current_version_ = std::move(old);
    update_spans(updates, true);
    diff_target_ = version;
  } else {
    current_version_ = version;
    update_spans(updates, false);
  }
}

// Entries are in counter order and do not overlap, so their ends rise as well and can be searched.
// With entries 0..5 and 8..10, the range 5..8 finds the second entry, which starts at 8, and so
// holds nothing.
bool Tracker::holds_ops(PeerID peer, Counter from, Counter to) const {
  if (from >= to) return false;
  const std::vector<CursorEntry>* list = id_to_cursor_.entries(peer);
  if (!list) return false;
  // The first entry ending after `from`.
  auto it = std::partition_point(list->begin(), list->end(), [&](const CursorEntry& e) { return e.end() <= from; });
  return it != list->end() && it->counter < to;
}

// Moves to `to` without touching any status, which is right only if no recorded op lies between it
// and the current version. Ops below `from` are refused too. On false, nothing has changed.
bool Tracker::show_all_since(const VersionVector& from, const VersionVector& to) {
  for (const auto& [peer, c] : from) {
    if (holds_ops(peer, 0, c)) return false;
  }
  for (const auto& [peer, c] : current_version_) {
    Counter t = to.end_of(peer);
    if (t < c && holds_ops(peer, t, c)) return false;
  }
  for (const auto& [peer, c] : to) {
    Counter f = current_version_.end_of(peer);
    if (f < c && holds_ops(peer, f, c)) return false;
  }
  current_version_ = to;
  diff_target_.reset();
  return true;
}

// Turns the marks of the last diff checkout into the real statuses, which saves a second walk over
// the ops.
void Tracker::show_diff_target() {
  QUIB_ASSERT_MSG(diff_target_.has_value(), "the diff target is shown only while the marks of its checkout stand");
  current_version_ = std::move(*diff_target_);
  diff_target_.reset();
  rope_.adopt_diff_marks();
}

}  // namespace quib

namespace quib {

// kStart compares with the state before the first op and must visit every leaf. Otherwise the walk
// goes down from the root and follows only subtrees that hold marks.
CrdtRopeDiffIter::CrdtRopeDiffIter(const CrdtRope& rope, From from) : rope_(rope) {
  if (from == From::kStart) {
    all_.emplace(rope.tree().iter());
  } else {
    queue_.emplace_back(rope.tree().root(), 0);
  }
}

std::optional<RopeDiffItem> CrdtRopeDiffIter::next() {
  if (pending_) {
    std::optional<RopeDiffItem> out = std::move(pending_);
    // A moved-from optional still counts as holding a value, so without the reset the same item
    // would come out forever.
    pending_.reset();
    return out;
  }
  if (all_) {
    // Before the tracker's first op only the placeholder's elements were
    // there, none of them deleted.
    while (const FugueSpan* s = all_->next()) {
      const bool was = s->id.peer == kPeerIdMax;
      const std::int64_t pos = start_pos_;
      if (was) start_pos_ += s->rle_len();
      if (std::optional<RopeDiffItem> item = emit(*s, was, s->status.is_activated(), pos)) return item;
    }
    return std::nullopt;
  }
  const CrdtRope::Tree& tree = rope_.tree();
  // Level by level: all leaves lie at one depth, so they come out in
  // document order.
  while (!queue_.empty()) {
    auto [node, pos] = queue_.front();
    queue_.pop_front();
    if (node.is_internal()) {
      const auto* internal = tree.get_internal(node.index);
      QUIB_ASSERT_MSG(internal != nullptr, "internal error: the diff walk met a stale node");
      std::int64_t p = pos;
      for (const auto& child : internal->children) {
        // An unchanged child is skipped but still counted. With children of length 4, 6 and 5 and
        // a change only in the third, that one is queued at p + 10.
        if (child.cache.changed_num > 0) queue_.emplace_back(child.index, p);
        p += child.cache.len;
      }
      continue;
    }
    const FugueSpan& s = rope_.span(node.unwrap_leaf_index());
    if (!s.diff_status) continue;
    if (std::optional<RopeDiffItem> item = emit(s, s.status.is_activated(), s.diff_status->is_activated(), pos)) {
      return item;
    }
  }
  return std::nullopt;
}

// `pos` and `emitted_` are positions in the old document. Deletes move `emitted_` on and inserts
// do not. From 2, a delete of 3 at position 6 returns a retain of 4, holds the delete back for the
// next call and leaves `emitted_` at 9. Unchanged elements after the last change get no retain.
std::optional<RopeDiffItem> CrdtRopeDiffIter::emit(const FugueSpan& s, bool was, bool is, std::int64_t pos) {
  RopeDiffItem item;
  if (was && !is) {
    item.kind = RopeDiffItem::Kind::kDelete;
    item.len = s.rle_len();
  } else if (!was && is) {
    QUIB_ASSERT_MSG(s.real_id.has_value(), "internal error: a span to insert has no real id: {:?}", s);
    item.kind = RopeDiffItem::Kind::kInsert;
    item.len = s.rle_len();
    item.id = s.real_id->to_id();
    // The placeholder's ids belong to no op, so there is no lamport to pass on.
    if (s.id.peer != kPeerIdMax) item.lamport = s.id.lamport;
    item.chunk = s.content;
  } else {
    return std::nullopt;
  }
  if (pos > emitted_) {
    RopeDiffItem retain{RopeDiffItem::Kind::kRetain, static_cast<std::uint32_t>(pos - emitted_), {}, {}, {}};
    emitted_ = pos;
    if (item.kind == RopeDiffItem::Kind::kDelete) emitted_ += item.len;
    pending_ = std::move(item);
    return retain;
  }
  if (item.kind == RopeDiffItem::Kind::kDelete) emitted_ = pos + item.len;
  return item;
}

}  // namespace quib
