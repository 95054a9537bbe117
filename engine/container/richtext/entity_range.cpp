/*
 * Maps rising entity positions to event positions, descending the tree only when a position lies
 * beyond the element found last.
 */
#include "engine/container/richtext/entity_range.h"

namespace quib {

std::uint64_t EntityIndexQueryCache::query(std::uint64_t entity) {
  if (last_) {
    if (entity == last_->entity) return last_->event;
    QUIB_ASSERT_MSG(entity > last_->entity, "assertion failed: entity_index > last.entity_index");
    std::uint64_t offset = last_->offset + (entity - last_->entity);
    // Only text advances the event position: offset 4 in text starting at event 8 gives 12. A hit
    // leaves last_ unchanged, so later offsets still count from the last descent.
    if (offset < last_->elem_len) return last_->leaf_event + (last_->is_text ? offset : 0);
  }
  auto [cursor, event] = tree_.entity_cursor(entity);
  const RichtextStateChunk& e = *tree_.btree().get_elem(cursor.leaf);
  bool is_text = e.as_text() != nullptr;
  last_ = Last{cursor.leaf, cursor.offset, entity, event, event - (is_text ? cursor.offset : 0), e.rle_len(), is_text};
  return event;
}

}  // namespace quib
