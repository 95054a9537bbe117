/*
 * Turns plain values into list-event deltas: container values become registered handles, and runs
 * of values are gathered into arrays of 8 that go to a rope or a builder as inserts.
 */
#include "engine/delta/list_delta.h"

namespace quib {

ValueOrHandler to_value_or_handler(QuibValue value, const SharedArena& arena) {
  if (const ContainerID* id = value.as_container()) return ValueOrHandler(ContainerHandle{*id, arena.register_container(*id)});
  return ValueOrHandler(std::move(value));
}

ListDelta list_delta_from_values(std::span<const QuibValue> values, const SharedArena& arena) {
  ListDelta rope;
  ListDeltaValues array;
  for (const QuibValue& v : values) {
    array.push(to_value_or_handler(v, arena));
    if (array.is_full()) rope.push(ListDeltaItem::insert(std::move(array)));
  }
  // Skips an empty tail: 20 values give arrays of 8, 8 and 4, while 16 give just two and an empty
  // input pushes nothing.
  if (!array.empty()) rope.push(ListDeltaItem::insert(std::move(array)));
  return rope;
}

ListDeltaBuilder&& insert_many(ListDeltaBuilder&& builder, std::span<const QuibValue> values, ListDeltaMeta attr,
                               const SharedArena& arena) {
  ListDeltaValues array;
  for (const QuibValue& v : values) {
    array.push(to_value_or_handler(v, arena));
    if (array.is_full()) std::move(builder).insert(std::move(array), attr);
  }
  if (!array.empty()) std::move(builder).insert(std::move(array), attr);
  return std::move(builder);
}

void debug_fmt(DebugOut& out, const ListDeltaMeta& meta) {
  DebugStruct(out, "ListDeltaMeta").field("from_move", meta.from_move).finish();
}

}  // namespace quib
