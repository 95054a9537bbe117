// The per-container diff records of maps, in their two forms, and the
// operations on diffs that the state and the recorders rely on: composing two
// successive diffs of one container, the emptiness test, resolving a map
// entry into its event form.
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

#include "engine/arena.h"
#include "engine/common/container_id.h"
#include "engine/common/container_idx.h"
#include "engine/common/debug.h"
#include "engine/common/id.h"
#include "engine/common/internal_string.h"
#include "engine/common/state_diff.h"
#include "engine/common/value.h"
#include "engine/oplog/dag.h"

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

// A child container as an event names it: the document layer makes its
// attached handler from these two.
struct ContainerHandle {
  ContainerID id;
  ContainerIdx idx;
  friend bool operator==(const ContainerHandle&, const ContainerHandle&) = default;
};

class ValueOrHandler {
 public:
  ValueOrHandler(QuibValue v) : v_(std::move(v)) {}
  ValueOrHandler(ContainerHandle h) : v_(std::move(h)) {}
  const QuibValue* as_value() const { return std::get_if<QuibValue>(&v_); }
  const ContainerHandle* as_handler() const { return std::get_if<ContainerHandle>(&v_); }
  friend bool operator==(const ValueOrHandler&, const ValueOrHandler&) = default;

 private:
  std::variant<QuibValue, ContainerHandle> v_;
};

struct ResolvedMapValue {
  std::optional<ValueOrHandler> value;  // absent: deleted
  IdLp idlp;
  friend bool operator==(const ResolvedMapValue&, const ResolvedMapValue&) = default;
};

struct ResolvedMapDelta {
  std::unordered_map<InternalString, ResolvedMapValue> updated;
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
EventDiff make_event_map_diff(ResolvedMapDelta delta);

// The payload of a case; null for another case.
const MapDelta* map_delta_of(const RawDiff& d);
const ResolvedMapDelta* resolved_map_delta_of(const EventDiff& d);

// `b` merged into `a`: a key new to `a` takes b's entry; an absent entry in b
// leaves a's; an absent entry in a is replaced; of two present entries the
// greater (lamp, peer) wins, a's on a tie.
void compose_map_delta(MapDelta& a, const MapDelta& b);
// A copy of `a` with `b` merged in; the greater idlp wins, a's on a tie.
ResolvedMapDelta compose_resolved_map_delta(const ResolvedMapDelta& a, const ResolvedMapDelta& b);

// `a` then `b`, both consumed. A pair that cannot be composed hands `a` back
// as the error (b is dropped). Kinds whose payloads have no composition here
// yet are not composable.
std::expected<StateDiff, StateDiff> compose(StateDiff a, StateDiff b);
std::expected<EventDiff, EventDiff> compose(EventDiff a, EventDiff b);

bool is_empty(const RawDiff& d);
bool is_empty(const EventDiff& d);
bool is_empty(const StateDiff& d);

// The event form of a map entry: a container value is registered in `arena`
// and becomes its handle.
ResolvedMapValue resolve_map_value(const MapValue& v, const SharedArena& arena);

void debug_fmt(DebugOut& out, const MapValue& v);
void debug_fmt(DebugOut& out, const MapDelta& d);
void debug_fmt(DebugOut& out, const ValueOrHandler& v);
void debug_fmt(DebugOut& out, const ResolvedMapValue& v);
void debug_fmt(DebugOut& out, const ResolvedMapDelta& d);

}  // namespace quib
