/*
 * Builds, reads, composes and prints the per-container diffs. The make functions freeze a delta
 * behind a shared const payload, and the accessors hand back a pointer to it, or null. Both
 * compose overloads use that null as their test: they ask for the same case on both sides and,
 * when both answer, build a new payload from the two. The StateDiff overload handles raw diffs
 * itself and passes event diffs to the EventDiff one.
 */
#include "engine/diff/diff.h"

#include <utility>

#include "engine/diff/rope_diff.h"

namespace quib {

RawDiff make_raw_map_diff(MapDelta delta) {
  return RawDiff(RawDiff::Map(std::make_shared<const MapDelta>(std::move(delta))));
}

RawDiff make_raw_list_diff(SeqDelta delta) {
  return RawDiff(RawDiff::ListRaw(std::make_shared<const SeqDelta>(std::move(delta))));
}

RawDiff make_raw_tree_diff(TreeDelta delta) {
  return RawDiff(RawDiff::Tree(std::make_shared<const TreeDelta>(std::move(delta))));
}

RawDiff make_raw_movable_list_diff(MovableListInnerDelta delta) {
  return RawDiff(RawDiff::MovableList(std::make_shared<const MovableListInnerDelta>(std::move(delta))));
}

// The payload is a RichtextRawDiff constructed from the delta, and richtext_raw_delta_of returns
// its address as a RichtextRawDelta pointer, so that pointer conversion must stay implicit. The
// list and text event cases work the same way.
RawDiff make_raw_richtext_diff(RichtextRawDelta delta) {
  return RawDiff(RawDiff::RichtextRaw(std::make_shared<const RichtextRawDiff>(std::move(delta))));
}

EventDiff make_event_list_diff(ListDelta delta) {
  return EventDiff(EventDiff::List(std::make_shared<const ListEventDiff>(std::move(delta))));
}

EventDiff make_event_text_diff(TextDelta delta) {
  return EventDiff(EventDiff::Text(std::make_shared<const TextEventDiff>(std::move(delta))));
}

EventDiff make_event_tree_diff(TreeDiff diff) {
  return EventDiff(EventDiff::Tree(std::make_shared<const TreeDiff>(std::move(diff))));
}

EventDiff make_event_map_diff(ResolvedMapDelta delta) {
  return EventDiff(EventDiff::Map(std::make_shared<const ResolvedMapDelta>(std::move(delta))));
}

// Null has two sources, here and in the accessors below: d holds another case, or it holds this
// one with a null payload. The result is borrowed, so a diff that shares the payload must outlive
// its use.
const MapDelta* map_delta_of(const RawDiff& d) {
  const auto* m = d.get_if<RawDiff::Map>();
  return m ? m->payload.get() : nullptr;
}

const SeqDelta* seq_delta_of(const RawDiff& d) {
  const auto* m = d.get_if<RawDiff::ListRaw>();
  return m ? m->payload.get() : nullptr;
}

const TreeDelta* tree_delta_of(const RawDiff& d) {
  const auto* m = d.get_if<RawDiff::Tree>();
  return m ? m->payload.get() : nullptr;
}

const MovableListInnerDelta* movable_list_delta_of(const RawDiff& d) {
  const auto* m = d.get_if<RawDiff::MovableList>();
  return m ? m->payload.get() : nullptr;
}

const RichtextRawDelta* richtext_raw_delta_of(const RawDiff& d) {
  const auto* m = d.get_if<RawDiff::RichtextRaw>();
  return m ? m->payload.get() : nullptr;
}

const ListDelta* list_delta_of(const EventDiff& d) {
  const auto* m = d.get_if<EventDiff::List>();
  return m ? m->payload.get() : nullptr;
}

const TextDelta* text_delta_of(const EventDiff& d) {
  const auto* m = d.get_if<EventDiff::Text>();
  return m ? m->payload.get() : nullptr;
}

const TreeDiff* tree_diff_of(const EventDiff& d) {
  const auto* m = d.get_if<EventDiff::Tree>();
  return m ? m->payload.get() : nullptr;
}

const ResolvedMapDelta* resolved_map_delta_of(const EventDiff& d) {
  const auto* m = d.get_if<EventDiff::Map>();
  return m ? m->payload.get() : nullptr;
}

// b was applied after a, so what b says of a key is the key's state after
// both, whatever the stamps: a checkout writes older entries than the
// batch before it, and an absent entry is a removal.
void compose_map_delta(MapDelta& a, const MapDelta& b) {
  // Plain insert would keep a's entry for a shared key. With a = {x: 1, y: 2} and b = {y: absent,
  // z: 3}, a ends as {x: 1, y: absent, z: 3}; y stays as a key so that the removal is carried on.
  for (const auto& [key, entry] : b.updated) a.updated.insert_or_assign(key, entry);
}

namespace {

// a then b, as a new rope: payloads are shared and never changed in place.
template <class Rope>
Rope composed(const Rope& a, const Rope& b) {
  Rope out = a;
  out.compose(b);
  return out;
}

// a's items, then b's.
template <class T>
T append_tree_items(const T& a, const T& b) {
  // Nothing is folded by target: a Create in a and a Move of the same node in b stay two items, so
  // their order has to be kept.
  T out;
  out.diff.reserve(a.diff.size() + b.diff.size());
  out.diff.insert(out.diff.end(), a.diff.begin(), a.diff.end());
  out.diff.insert(out.diff.end(), b.diff.begin(), b.diff.end());
  return out;
}
}  // namespace

ResolvedMapDelta compose_resolved_map_delta(const ResolvedMapDelta& a, const ResolvedMapDelta& b) {
  // An entry of b without a value still replaces a's, so a later deletion wins over an earlier
  // write.
  ResolvedMapDelta out = a;
  for (const auto& [key, entry] : b.updated) out.updated.insert_or_assign(key, entry);
  return out;
}

// At most one pair can match, since a diff holds one case at a time. The pointers reach into
// payloads that a and b hold, so neither may be moved from until the last pair has failed.
std::expected<EventDiff, EventDiff> compose(EventDiff a, EventDiff b) {
  const ResolvedMapDelta* ma = resolved_map_delta_of(a);
  const ResolvedMapDelta* mb = resolved_map_delta_of(b);
  if (ma && mb) return make_event_map_diff(compose_resolved_map_delta(*ma, *mb));
  const TreeDiff* ta = tree_diff_of(a);
  const TreeDiff* tb = tree_diff_of(b);
  if (ta && tb) return make_event_tree_diff(append_tree_items(*ta, *tb));
  const ListDelta* la = list_delta_of(a);
  const ListDelta* lb = list_delta_of(b);
  if (la && lb) return make_event_list_diff(composed(*la, *lb));
  const TextDelta* xa = text_delta_of(a);
  const TextDelta* xb = text_delta_of(b);
  if (xa && xb) return make_event_text_diff(composed(*xa, *xb));
  // A null payload on either side also ends here, because its accessor answers null. The branches
  // above only read a, so it is handed back whole.
  return std::unexpected(std::move(a));
}

std::expected<StateDiff, StateDiff> compose(StateDiff a, StateDiff b) {
  // The form of a decides the route, and b must have the same form before any case is compared.
  if (const RawDiff* ra = a.as_internal()) {
    if (const RawDiff* rb = b.as_internal()) {
      const MapDelta* ma = map_delta_of(*ra);
      const MapDelta* mb = map_delta_of(*rb);
      if (ma && mb) {
        MapDelta out = *ma;
        compose_map_delta(out, *mb);
        return StateDiff(make_raw_map_diff(std::move(out)));
      }
      const SeqDelta* la = seq_delta_of(*ra);
      const SeqDelta* lb = seq_delta_of(*rb);
      if (la && lb) return StateDiff(make_raw_list_diff(SeqDelta::compose(*la, *lb)));
      const TreeDelta* ta = tree_delta_of(*ra);
      const TreeDelta* tb = tree_delta_of(*rb);
      if (ta && tb) return StateDiff(make_raw_tree_diff(append_tree_items(*ta, *tb)));
      const RichtextRawDelta* xa = richtext_raw_delta_of(*ra);
      const RichtextRawDelta* xb = richtext_raw_delta_of(*rb);
      if (xa && xb) return StateDiff(make_raw_richtext_diff(composed(*xa, *xb)));
    }
    // Two movable-list diffs end here because no branch above asks for that case; so does an
    // internal a with an external b.
    return std::unexpected(std::move(a));
  }
  if (const EventDiff* ea = a.as_external()) {
    if (const EventDiff* eb = b.as_external()) {
      // Dereferencing copies both event diffs into the by-value parameters, so a stays intact when
      // this fails. The inner error is then dropped and a is returned below, still as a StateDiff.
      auto r = compose(*ea, *eb);
      if (r) return StateDiff(std::move(*r));
    }
  }
  return std::unexpected(std::move(a));
}

// A null payload counts as empty; each branch tests it first so that the dereference after it is
// not reached on null.
bool is_empty(const RawDiff& d) {
  return std::visit(
      [](const auto& c) -> bool {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, RawDiff::Map>) {
          return !c.payload || c.payload->updated.empty();
        } else if constexpr (std::is_same_v<C, RawDiff::ListRaw>) {
          return !c.payload || c.payload->vec.empty();
        } else if constexpr (std::is_same_v<C, RawDiff::Tree>) {
          return !c.payload || c.payload->diff.empty();
        } else if constexpr (std::is_same_v<C, RawDiff::MovableList>) {
          // Both parts must be empty: a diff with entries in elements but no list items still
          // counts as a change.
          return !c.payload || (c.payload->list.empty() && c.payload->elements.empty());
        } else if constexpr (std::is_same_v<C, RawDiff::RichtextRaw>) {
          return !c.payload || c.payload->empty();
        } else {
          // A case added to RawDiff stops the build here until it gets its own branch, instead of
          // being reported as empty.
          static_assert(std::is_same_v<C, RawDiff::Unknown>);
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
        } else if constexpr (std::is_same_v<C, EventDiff::Tree>) {
          return !c.payload || c.payload->diff.empty();
        } else if constexpr (std::is_same_v<C, EventDiff::List> || std::is_same_v<C, EventDiff::Text>) {
          return !c.payload || c.payload->empty();
        } else {
          static_assert(std::is_same_v<C, EventDiff::Unknown>);
          return true;
        }
      },
      d.variant());
}

bool is_empty(const StateDiff& d) {
  if (const RawDiff* r = d.as_internal()) return is_empty(*r);
  if (const EventDiff* e = d.as_external()) return is_empty(*e);
  return true;
}

ResolvedMapValue resolve_map_value(const MapValue& v, const SharedArena& arena) {
  ResolvedMapValue out;
  // Set even when the value is absent, so a deletion keeps the id of the op that wrote it while
  // out.value stays empty.
  out.idlp = v.idlp();
  if (v.value) {
    if (const ContainerID* id = v.value->as_container()) {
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

void debug_fmt(DebugOut& out, const ResolvedMapValue& v) {
  DebugStruct(out, "ResolvedMapValue").field("value", v.value).field("idlp", v.idlp).finish();
}

void debug_fmt(DebugOut& out, const ResolvedMapDelta& d) {
  DebugStruct(out, "ResolvedMapDelta").field("updated", d.updated).finish();
}

namespace {

// Movable-list items store no attributes, so their printer fills that field with this type, which
// prints as ().
struct Unit {};
void debug_fmt(DebugOut& out, Unit) { out.write("()"); }

// Makes the item vector print as a Delta struct with a vec field. It holds a reference, so it must
// not outlive the vector; the MovableListInnerDelta printer uses it as a temporary within one
// expression.
struct MovableListItems {
  const std::vector<MovableListDeltaItem>& vec;
};

}  // namespace

void debug_fmt(DebugOut& out, const MovableListDeltaItem& item) {
  std::visit(
      [&](const auto& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, MovableListDeltaItem::Retain>) {
          DebugStruct(out, "Retain").field("retain", c.retain).field("attributes", Unit{}).finish();
        } else if constexpr (std::is_same_v<C, MovableListDeltaItem::Insert>) {
          DebugStruct(out, "Insert").field("insert", c.ids).field("attributes", Unit{}).finish();
        } else {
          DebugStruct(out, "Delete").field("delete", c.del).field("attributes", Unit{}).finish();
        }
      },
      item.v);
}

namespace {
void debug_fmt(DebugOut& out, const MovableListItems& items) { DebugStruct(out, "Delta").field("vec", items.vec).finish(); }
}  // namespace

void debug_fmt(DebugOut& out, const TreeDeltaItem& item) {
  DebugStruct st(out, "TreeDeltaItem");
  st.field("target", item.target);
  std::visit(
      [&](const auto& a) {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, TreeDeltaItem::UnCreate>) {
          st.field("action", DebugRaw{"UnCreate"});
        } else {
          // The action is printed into its own string first and then passed on as raw text, which
          // makes the nested struct a single field of the outer one.
          std::string text;
          DebugOut inner(text);
          // The last name is the fallback: a new action with parent and position would compile and
          // print as MoveInDelete, so extend this chain along with the variant. UnCreate is
          // handled apart because it has no fields to read.
          std::string_view name = std::is_same_v<A, TreeDeltaItem::Create>   ? "Create"
                                  : std::is_same_v<A, TreeDeltaItem::Move>   ? "Move"
                                  : std::is_same_v<A, TreeDeltaItem::Delete> ? "Delete"
                                                                             : "MoveInDelete";
          DebugStruct(inner, name).field("parent", a.parent).field("position", a.position).finish();
          st.field("action", DebugRaw{text});
        }
      },
      item.action);
  st.field("last_effective_move_op_id", item.last_effective_move_op_id).finish();
}

void debug_fmt(DebugOut& out, const TreeDelta& d) {
  // Written by hand to put each item on its own line: a tab before it, then a comma, a space and a
  // newline after it, the last item included. An empty diff gives the opening line followed by ]}.
  out.write("TreeDelta{ diff: [\n");
  for (const TreeDeltaItem& item : d.diff) {
    out.write('\t');
    debug_fmt(out, item);
    out.write(", \n");
  }
  out.write("]}");
}

void debug_fmt(DebugOut& out, const TreeDiffItem& item) {
  // Buffers the action as the TreeDeltaItem printer does, but the actions here differ in their
  // fields, so each has its own branch: Create has only the new place, Delete only the old one,
  // and Move has both.
  std::string text;
  DebugOut inner(text);
  std::visit(
      [&](const auto& a) {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, TreeDiffItem::Create>) {
          DebugStruct(inner, "Create").field("parent", a.parent).field("index", a.index).field("position", a.position).finish();
        } else if constexpr (std::is_same_v<A, TreeDiffItem::Move>) {
          DebugStruct(inner, "Move")
              .field("parent", a.parent)
              .field("index", a.index)
              .field("position", a.position)
              .field("old_parent", a.old_parent)
              .field("old_index", a.old_index)
              .finish();
        } else {
          DebugStruct(inner, "Delete").field("old_parent", a.old_parent).field("old_index", a.old_index).finish();
        }
      },
      item.action);
  DebugStruct(out, "TreeDiffItem").field("target", item.target).field("action", DebugRaw{text}).finish();
}

void debug_fmt(DebugOut& out, const TreeDiff& d) { DebugStruct(out, "TreeDiff").field("diff", d.diff).finish(); }

void debug_fmt(DebugOut& out, const ElementDelta& d) {
  DebugStruct(out, "ElementDelta")
      .field("pos", d.pos)
      .field("value", d.value)
      .field("value_updated", d.value_updated)
      .field("value_id", d.value_id)
      .finish();
}

void debug_fmt(DebugOut& out, const MovableListInnerDelta& d) {
  DebugStruct(out, "MovableListInnerDelta").field("list", MovableListItems{d.list}).field("elements", d.elements).finish();
}

}  // namespace quib
