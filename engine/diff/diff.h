// The per-container diff records, in their two forms, and the operations on
// diffs that the state and the recorders rely on: composing two successive
// diffs of one container, the emptiness test, resolving a map entry into its
// event form.
//
// The diff cases themselves (StateDiff, RawDiff, EventDiff) live in
// engine/common/state_diff.h and hold their payloads shared and immutable:
// copying a ContainerDiff is a deep enough clone, and composing builds a new
// payload instead of touching a shared one.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <unordered_map>
#include <variant>
#include <vector>

#include "engine/shared_arena/shared_arena.h"
#include "engine/common/container_id.h"
#include "engine/common/container_idx.h"
#include "engine/common/debug.h"
#include "engine/common/fractional_index.h"
#include "engine/common/id.h"
#include "engine/common/internal_string.h"
#include "engine/common/state_diff.h"
#include "engine/common/value.h"
#include "engine/common/value_or_handler.h"
#include "engine/diff/seq_delta.h"
#include "engine/oplog/dag.h"
#include "engine/common/tree_parent.h"

namespace quib {

// One map entry: the value a key holds (absent: deleted) and the op that
// wrote it.
struct MapValue {
  std::optional<QuibValue> value;
  Lamport lamp = 0;
  PeerID peer = 0;

  IdLp idlp() const { return IdLp(peer, lamp); }
  friend bool operator==(const MapValue&, const MapValue&) = default;
};

// Whether (a.lamp, a.peer) < (b.lamp, b.peer), unsigned.
inline bool map_value_older(const MapValue& a, const MapValue& b) {
  return a.lamp != b.lamp ? a.lamp < b.lamp : a.peer < b.peer;
}

// Keys whose entry differs, with the target entry; an absent entry means the
// key has no op at the target (only a checkout carries those).
struct MapDelta {
  std::unordered_map<InternalString, std::optional<MapValue>> updated;
};

struct ResolvedMapValue {
  std::optional<ValueOrHandler> value;  // absent: deleted
  IdLp idlp;
  friend bool operator==(const ResolvedMapValue&, const ResolvedMapValue&) = default;
};

struct ResolvedMapDelta {
  std::unordered_map<InternalString, ResolvedMapValue> updated;
};

// ---- Trees ---------------------------------------------------------------------------

// One node change in internal form, with the move that last placed the node.
struct TreeDeltaItem {
  struct Create {
    TreeParent parent;
    FractionalIndex position;
  };
  struct UnCreate {};
  struct Move {
    TreeParent parent;
    FractionalIndex position;
  };
  struct Delete {
    TreeParent parent;
    std::optional<FractionalIndex> position;
  };
  struct MoveInDelete {
    TreeParent parent;
    std::optional<FractionalIndex> position;
  };
  using Action = std::variant<Create, UnCreate, Move, Delete, MoveInDelete>;

  TreeID target;
  Action action;
  IdFull last_effective_move_op_id;
};

struct TreeDelta {
  std::vector<TreeDeltaItem> diff;
};

// One node change as subscribers see it: child positions instead of ids.
struct TreeDiffItem {
  struct Create {
    TreeParent parent;
    std::uint64_t index = 0;
    FractionalIndex position;
  };
  struct Move {
    TreeParent parent;
    std::uint64_t index = 0;
    FractionalIndex position;
    TreeParent old_parent;
    std::uint64_t old_index = 0;
  };
  struct Delete {
    TreeParent old_parent;
    std::uint64_t old_index = 0;
  };
  using Action = std::variant<Create, Move, Delete>;

  TreeID target;
  Action action;
};

struct TreeDiff {
  std::vector<TreeDiffItem> diff;
};

// ---- Movable lists -------------------------------------------------------------------

// The state of one element at the target: where it stands (the op that last
// placed it), its value and whether that value changed, and the op that set
// the value.
struct ElementDelta {
  std::optional<IdLp> pos;
  QuibValue value;
  bool value_updated = false;
  std::optional<IdLp> value_id;
  friend bool operator==(const ElementDelta&, const ElementDelta&) = default;
};

// The list part of a movable-list diff: like a SeqDelta, but an insert names
// the ids of the list items it places.
struct MovableListDeltaItem {
  struct Retain {
    std::uint64_t retain = 0;
  };
  struct Insert {
    std::vector<IdFull> ids;
  };
  struct Delete {
    std::uint64_t del = 0;
  };
  std::variant<Retain, Insert, Delete> v;
};

struct MovableListInnerDelta {
  std::vector<MovableListDeltaItem> list;
  std::unordered_map<CompactIdLp, ElementDelta> elements;
};

// The result for one container of a diff between two versions.
struct ContainerDiff {
  StateDiff diff;
  ContainerIdx idx;
  bool is_new = false;
  DiffCalcMode diff_mode = DiffCalcMode::Checkout;
};

// Building the cases with their payloads.
RawDiff make_raw_map_diff(MapDelta delta);
RawDiff make_raw_list_diff(SeqDelta delta);
RawDiff make_raw_tree_diff(TreeDelta delta);
RawDiff make_raw_movable_list_diff(MovableListInnerDelta delta);
// The rope cases (raw rich text, list and text events) are built with
// engine/diff/rope_diff.h.
EventDiff make_event_map_diff(ResolvedMapDelta delta);
EventDiff make_event_tree_diff(TreeDiff diff);

// The payload of a case; null for another case.
const MapDelta* map_delta_of(const RawDiff& d);
const SeqDelta* seq_delta_of(const RawDiff& d);
const TreeDelta* tree_delta_of(const RawDiff& d);
const MovableListInnerDelta* movable_list_delta_of(const RawDiff& d);
const ResolvedMapDelta* resolved_map_delta_of(const EventDiff& d);
const TreeDiff* tree_diff_of(const EventDiff& d);

// `b` applied after `a`: every key `b` names takes b's entry (an absent one,
// a removal, included), whatever the stamps; the other keys keep a's.
void compose_map_delta(MapDelta& a, const MapDelta& b);
// A copy of `a` with every entry of `b` put over it.
ResolvedMapDelta compose_resolved_map_delta(const ResolvedMapDelta& a, const ResolvedMapDelta& b);

// `a` then `b`, both consumed. A pair that cannot be composed hands `a` back
// as the error (b is dropped): different kinds or forms, two movable-list or
// unknown diffs, a None on either side. Lists compose their SeqDeltas, maps
// key by key (b's entry wins), trees (deltas and diffs) append b's items to a's, and the rope
// deltas (raw rich text, list and text events) by DeltaRope::compose.
std::expected<StateDiff, StateDiff> compose(StateDiff a, StateDiff b);
std::expected<EventDiff, EventDiff> compose(EventDiff a, EventDiff b);

// Whether a diff changes nothing by its form: a delta or rope with no items,
// a map delta with no keys, a tree diff with no items; Unknown and None are
// always empty. A delta of only retains is not empty.
bool is_empty(const RawDiff& d);
bool is_empty(const EventDiff& d);
bool is_empty(const StateDiff& d);

// The event form of a map entry: a container value is registered in `arena`
// and becomes its handle.
ResolvedMapValue resolve_map_value(const MapValue& v, const SharedArena& arena);

void debug_fmt(DebugOut& out, const MapValue& v);
void debug_fmt(DebugOut& out, const MapDelta& d);
void debug_fmt(DebugOut& out, const ResolvedMapValue& v);
void debug_fmt(DebugOut& out, const ResolvedMapDelta& d);
void debug_fmt(DebugOut& out, const TreeDeltaItem& item);
void debug_fmt(DebugOut& out, const TreeDelta& d);
void debug_fmt(DebugOut& out, const TreeDiffItem& item);
void debug_fmt(DebugOut& out, const TreeDiff& d);
void debug_fmt(DebugOut& out, const ElementDelta& d);
void debug_fmt(DebugOut& out, const MovableListDeltaItem& item);
void debug_fmt(DebugOut& out, const MovableListInnerDelta& d);

}  // namespace quib
