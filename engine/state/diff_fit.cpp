// Checks that a batch of sequence diffs fits the states it is about to
// change. The diffs come from ops of files and peers, replayed against a
// tracker that shows unknown earlier content as one long run: an op whose
// positions lie past the real end of a list passes the tracker and must be
// caught here, before any state changes.
#include "engine/state/app_state.h"

namespace quib {

namespace {

QuibError out_of_bound(std::uint64_t pos, std::uint64_t len, int line) {
  return QuibError::OutOfBound{pos, len, fmt::format("Position: engine/state/diff_fit.cpp:{}", line)};
}

// Sum of retains and deletes, the old elements a delta walks over.
template <class Items, class Retain, class Delete>
std::uint64_t old_span(const Items& items) {
  std::uint64_t n = 0;
  for (const auto& item : items) {
    if (const auto* r = std::get_if<Retain>(&item.v)) n += r->retain;
    if (const auto* d = std::get_if<Delete>(&item.v)) n += d->del;
  }
  return n;
}

std::uint64_t old_span(const SeqDelta& delta) {
  std::uint64_t n = 0;
  for (const SeqDeltaItem& item : delta.vec) {
    if (const auto* r = item.get_if<SeqDeltaItem::Retain>()) n += r->retain;
    if (const auto* d = item.get_if<SeqDeltaItem::Delete>()) n += d->del;
  }
  return n;
}

}  // namespace

QuibResult<void> AppState::check_diffs_fit(const std::vector<ContainerDiff>& diffs) {
  for (const ContainerDiff& d : diffs) {
    const RawDiff* raw = d.diff.as_internal();
    if (!raw) continue;
    const SeqDelta* list = seq_delta_of(*raw);
    const MovableListInnerDelta* movable = movable_list_delta_of(*raw);
    if (!list && !movable) continue;
    auto state = state_mut(d.idx);
    if (!state) return std::unexpected(state.error());
    if (list) {
      const ListState* s = (*state)->as<ListState>();
      if (!s) continue;
      if (std::uint64_t n = old_span(*list); n > s->len()) return std::unexpected(out_of_bound(n, s->len(), __LINE__));
      continue;
    }
    const MovableListState* s = (*state)->as<MovableListState>();
    if (!s) continue;
    std::uint64_t n = old_span<decltype(movable->list), MovableListDeltaItem::Retain, MovableListDeltaItem::Delete>(
        movable->list);
    if (n > s->item_count()) return std::unexpected(out_of_bound(n, s->item_count(), __LINE__));
    // An element the state does not hold must come with where it stands and
    // what it holds; only a crafted move or set names one that has neither.
    for (const auto& [elem, e] : movable->elements)
      if (!s->elements().contains(elem) && !(e.pos && e.value_id))
        return std::unexpected(QuibError::DecodeDataCorruptionError{});
  }
  return {};
}

}  // namespace quib
