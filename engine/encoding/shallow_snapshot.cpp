/*
 * Picks the version at which a shallow history starts and works out the version vector for it.
 * calc_shallow_doc_start narrows the requested frontiers to at most one op that the op log's
 * current version also descends from; shallow_start_vv then takes such a start.
 */
#include "engine/encoding/shallow_snapshot.h"

#include <limits>

#include "engine/common/assert.h"
#include "engine/encoding/fast_updates.h"

namespace quib {

QuibResult<Frontiers> calc_shallow_doc_start(OpLog& oplog, const Frontiers& frontiers) {
  if (oplog.frontiers().empty()) return Frontiers();
  QuibDag& dag = oplog.dag();
  Frontiers start = dag.find_common_ancestor(frontiers, oplog.frontiers()).first;
  // With several heads, only the first is carried into the next round, until one or none is left.
  // An empty start skips both loops and gives empty frontiers.
  while (start.size() > 1) {
    Frontiers first(start.to_vec().front());
    start = dag.find_common_ancestor(first, oplog.frontiers()).first;
  }
  Frontiers out;
  for (ID id : start.to_vec()) {
    auto ref = change_store_of(oplog).get_change_ref(id);
    if (!ref) return std::unexpected(ref.error());
    QUIB_ASSERT_MSG(ref->has_value(), "the root of a shallow history is an op the change store holds");
    std::optional<std::size_t> at = (*ref)->op_at_counter(id.counter);
    QUIB_ASSERT_MSG(at.has_value(), "the root of a shallow history is an op the change store holds");
    const ListOpContent* list = (**ref)->ops[*at].content.as_list();
    const bool style_start = list != nullptr && list->get_if<ListOpContent::StyleStart>() != nullptr;
    // Moves the start one op past a style start, so counter 7 becomes 8, provided the op log holds
    // 8. The limit check keeps the + 1 from overflowing.
    if (style_start && id.counter < std::numeric_limits<Counter>::max() &&
        oplog.vv().includes_id(ID(id.peer, id.counter + 1))) {
      out.push(ID(id.peer, id.counter + 1));
    } else {
      out.push(id);
    }
  }
  return out;
}

VersionVector shallow_start_vv(OpLog& oplog, const Frontiers& start) {
  std::optional<VersionVector> vv = oplog.dag().frontiers_to_vv(start);
  QUIB_ASSERT_MSG(vv.has_value(), "the root of a shallow history is a version the op log holds");
  for (ID id : start.to_vec()) vv->insert(id.peer, id.counter);
  return std::move(*vv);
}

}  // namespace quib
