/*
 * Wraps map deltas as diff payloads, merges successive diffs of one container and turns raw map
 * entries into their event form. Payloads are shared and const, so composing reads both sides
 * through borrowed pointers and puts the result in a new payload. Conflicts on a key go to the
 * write with the greater lamport, then the greater peer, not simply to the later diff. Composition
 * covers pairs of map diffs in the same form; other pairs come back as the error.
 */
#include "engine/diff_calc/diff.h"

#include <utility>

namespace quib {

RawDiff make_raw_map_diff(MapDelta delta) {
  return RawDiff(RawDiff::Map(std::make_shared<const MapDelta>(std::move(delta))));
}

EventDiff make_event_map_diff(ResolvedMapDelta delta) {
  return EventDiff(EventDiff::Map(std::make_shared<const ResolvedMapDelta>(std::move(delta))));
}

// The pointer is borrowed from the shared payload, so some diff holding that payload must outlive
// its use. It is also null for a map case without a payload.
const MapDelta* map_delta_of(const RawDiff& d) {
  const auto* m = d.get_if<RawDiff::Map>();
  return m ? m->payload.get() : nullptr;
}

const ResolvedMapDelta* resolved_map_delta_of(const EventDiff& d) {
  const auto* m = d.get_if<EventDiff::Map>();
  return m ? m->payload.get() : nullptr;
}

void compose_map_delta(MapDelta& a, const MapDelta& b) {
  for (const auto& [key, entry] : b.updated) {
    auto it = a.updated.find(key);
    if (it == a.updated.end()) {
      a.updated.emplace(key, entry);
    } else if (!entry) {
      // An absent entry carries no lamport or peer to compare, so it cannot displace what `a`
      // recorded.
      continue;
    } else if (!it->second || map_value_older(*it->second, *entry)) {
      // With `a` at lamport 5, peer 1, an entry at lamport 5, peer 2 replaces it, while one at
      // lamport 4 does not, whatever its peer.
      it->second = entry;
    }
  }
}

namespace {
// Strict, so equal ids compare false and the entry already in place stays.
bool idlp_greater(IdLp a, IdLp b) { return a.lamport != b.lamport ? a.lamport > b.lamport : a.peer > b.peer; }
}  // namespace

ResolvedMapDelta compose_resolved_map_delta(const ResolvedMapDelta& a, const ResolvedMapDelta& b) {
  ResolvedMapDelta out = a;
  for (const auto& [key, entry] : b.updated) {
    auto [it, inserted] = out.updated.try_emplace(key, entry);
    // A deletion is an entry with an id but no value, so it competes like any write and a newer
    // one overrides an older value.
    if (!inserted && idlp_greater(entry.idlp, it->second.idlp)) it->second = entry;
  }
  return out;
}

std::expected<EventDiff, EventDiff> compose(EventDiff a, EventDiff b) {
  const ResolvedMapDelta* ma = resolved_map_delta_of(a);
  const ResolvedMapDelta* mb = resolved_map_delta_of(b);
  if (ma && mb) return make_event_map_diff(compose_resolved_map_delta(*ma, *mb));
  // List, text and tree event payloads compose with their own deltas once
  // those kinds are built; until then such a pair is refused like any other.
  return std::unexpected(std::move(a));
}

std::expected<StateDiff, StateDiff> compose(StateDiff a, StateDiff b) {
  if (const RawDiff* ra = a.as_internal()) {
    if (const RawDiff* rb = b.as_internal()) {
      const MapDelta* ma = map_delta_of(*ra);
      const MapDelta* mb = map_delta_of(*rb);
      if (ma && mb) {
        // The shared payload is const, so the merge works on a copy; other holders of a's diff see
        // no change.
        MapDelta out = *ma;
        compose_map_delta(out, *mb);
        return StateDiff(make_raw_map_diff(std::move(out)));
      }
    }
    return std::unexpected(std::move(a));
  }
  if (const EventDiff* ea = a.as_external()) {
    if (const EventDiff* eb = b.as_external()) {
      // Passes copies, so `a` is still intact for the error return below if the inner compose
      // refuses the pair.
      auto r = compose(*ea, *eb);
      if (r) return StateDiff(std::move(*r));
    }
  }
  return std::unexpected(std::move(a));
}

// calc_diff uses this to leave out containers with nothing to report, unless they are new.
bool is_empty(const RawDiff& d) {
  return std::visit(
      [](const auto& c) -> bool {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, RawDiff::Map>) {
          // Counts keys, not values: a delta that only deletes a key, or holds an absent entry, is
          // not empty.
          return !c.payload || c.payload->updated.empty();
        } else if constexpr (std::is_same_v<C, RawDiff::Unknown>) {
          return true;
        } else {
          // The list, rich-text, tree and movable-list payloads answer for
          // themselves once built; no calculator produces them yet.
          QUIB_ASSERT_MSG(!c.payload, "emptiness of a {} diff is not supported yet", "non-map");
          return true;
        }
      },
      d.variant());
}

bool is_empty(const EventDiff& d) {
  return std::visit(
      [](const auto& c) -> bool {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, EventDiff::Map>) {
          return !c.payload || c.payload->updated.empty();
        } else if constexpr (std::is_same_v<C, EventDiff::Unknown>) {
          return true;
        } else {
          QUIB_ASSERT_MSG(!c.payload, "emptiness of a {} event is not supported yet", "non-map");
          return true;
        }
      },
      d.variant());
}

bool is_empty(const StateDiff& d) {
  if (const RawDiff* r = d.as_internal()) return is_empty(*r);
  if (const EventDiff* e = d.as_external()) return is_empty(*e);
  // Neither form is present, so there is nothing to apply.
  return true;
}

ResolvedMapValue resolve_map_value(const MapValue& v, const SharedArena& arena) {
  ResolvedMapValue out;
  // Set even for a deletion, because compose_resolved_map_delta orders entries by it.
  out.idlp = v.idlp();
  if (v.value) {
    if (const ContainerID* id = v.value->as_container()) {
      // Registering yields the index that the handle carries beside the id.
      out.value = ValueOrHandler(ContainerHandle{*id, arena.register_container(*id)});
    } else {
      out.value = ValueOrHandler(*v.value);
    }
  }
  return out;
}

void debug_fmt(DebugOut& out, const MapValue& v) {
  DebugStruct(out, "MapValue").field("value", v.value).field("lamp", v.lamp).field("peer", v.peer).finish();
}

void debug_fmt(DebugOut& out, const MapDelta& d) { DebugStruct(out, "MapDelta").field("updated", d.updated).finish(); }

void debug_fmt(DebugOut& out, const ValueOrHandler& v) {
  if (const QuibValue* value = v.as_value()) {
    DebugTuple(out, "Value").field(*value).finish();
  } else {
    // The variant has just two cases, so the handler is non-null here. Only its id is printed, not
    // its index.
    DebugTuple(out, "Handler").field(v.as_handler()->id).finish();
  }
}

void debug_fmt(DebugOut& out, const ResolvedMapValue& v) {
  DebugStruct(out, "ResolvedMapValue").field("value", v.value).field("idlp", v.idlp).finish();
}

void debug_fmt(DebugOut& out, const ResolvedMapDelta& d) {
  DebugStruct(out, "ResolvedMapDelta").field("updated", d.updated).finish();
}

}  // namespace quib
