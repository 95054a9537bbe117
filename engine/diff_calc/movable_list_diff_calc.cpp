/*
 * Feeds each op of a movable list to two records: a table of touched elements, written first, and
 * the tracker of the embedded list, which orders positions. Calculating the diff reads the
 * position delta from that tracker, then either hands over the element table as recorded or uses
 * its keys to look the elements up in the history cache. Tracking has to start first, since the
 * mode stored there decides how moves find their source and which element path is taken. The map
 * from move ops to elements ties the halves together: it turns a position made by a move back into
 * its element.
 */
#include "engine/diff_calc/movable_list_diff_calc.h"

#include "engine/common/assert.h"
#include "engine/diff_calc/history_cache.h"
#include "engine/oplog/oplog.h"

namespace quib {

namespace {

QuibError corrupt() { return QuibError::DecodeDataCorruptionError{}; }

// The position a move leaves names no real op outside Checkout: the tracker
// finds the element by its position there.
constexpr ID kUnknownMoveSource(kPeerIdMax - 2, 0);

// True for the modes in which calculate_diff takes only the keys of the recorded elements and
// drops their recorded places and values.
bool full_path(DiffCalcMode mode) { return mode == DiffCalcMode::Checkout || mode == DiffCalcMode::Import; }

// Holds no place and no value; it keeps an element's key in the table until resolve_element_deltas
// has run.
ElementDelta placeholder_delta() { return ElementDelta{std::nullopt, QuibValue::null(), false, std::nullopt}; }

}  // namespace

QuibResult<void> MovableListDiffCalculator::start_tracking(const DiffCalcContext& ctx, const VersionVector& ancestor,
                                                           DiffCalcMode mode) {
  if (auto ok = list_.start_tracking(ctx, ancestor, mode); !ok) return ok;
  // Set only once the embedded list has started, so a failed start leaves the earlier mode in
  // force.
  mode_ = mode;
  return {};
}

QuibResult<void> MovableListDiffCalculator::apply_change(const DiffCalcContext& ctx, const ChangeOp& op,
                                                         const VersionVector* before) {
  // Declared out here because the reference below may point into it and is used until the function
  // returns.
  std::optional<Op> storage;
  const Op& cut = op_in_range(op, storage);
  const ListOpContent* list = cut.content.as_list();
  if (!list) return std::unexpected(corrupt());
  const PeerID peer = op.peer;
  // The range may begin inside the op: with Lamport time 10 and start 3, the first unit covered
  // has 13.
  const Lamport lamport = op.lamport + op.start;
  const IdLp at(peer, lamport);

  // Element records first, so that they hold in every mode. Ops of the
  // common ancestor only place the tracker: both versions hold their effect.
  if (op.in_ancestor) {
    if (!list->is<ListOpContent::Insert>() && !list->is<ListOpContent::Delete>() &&
        !list->is<ListOpContent::Move>() && !list->is<ListOpContent::Set>())
      return std::unexpected(corrupt());
  } else if (const auto* ins = list->get_if<ListOpContent::Insert>()) {
    if (ins->slice.is_placeholder()) return std::unexpected(corrupt());
    // Each value becomes its own element, named by its own Lamport time: a slice 5..8 at Lamport
    // time 20 creates elements 20, 21 and 22. The same id serves as the element's first position
    // and as the id of its value.
    for (std::uint32_t i = 0; ins->slice.start + i < ins->slice.end; ++i) {
      std::optional<QuibValue> value = ctx.arena.get_value(ins->slice.start + i);
      if (!value) return std::unexpected(corrupt());
      IdLp id(peer, lamport + i);
      auto elem = id.try_compact();
      if (!elem) return std::unexpected(corrupt());
      element_deltas_.insert_or_assign(*elem, ElementDelta{id, std::move(*value), true, id});
    }
  } else if (const auto* mv = list->get_if<ListOpContent::Move>()) {
    auto elem = mv->elem_id.try_compact();
    if (!elem) return std::unexpected(corrupt());
    auto [it, fresh] = element_deltas_.try_emplace(*elem, ElementDelta{at, QuibValue::null(), false, std::nullopt});
    // The greater id wins, so the result does not depend on the order in which concurrent moves
    // arrive: a place from Lamport time 9 survives a move at 7. A record without a place takes
    // this one.
    if (!fresh && !(it->second.pos && *it->second.pos > at)) it->second.pos = at;
  } else if (const auto* set = list->get_if<ListOpContent::Set>()) {
    auto elem = set->elem_id.try_compact();
    if (!elem) return std::unexpected(corrupt());
    auto [it, fresh] = element_deltas_.try_emplace(*elem, ElementDelta{std::nullopt, set->value, true, at});
    if (!fresh && !(it->second.value_id && *it->second.value_id > at)) {
      it->second.value_id = at;
      it->second.value = set->value;
    }
  } else if (!list->is<ListOpContent::Delete>()) {
    // Text and style anchors never belong to a movable list.
    return std::unexpected(corrupt());
  }

  Tracker& tracker = list_.tracker();
  // Without a version the tracker stays where the previous op left it.
  if (before) tracker.checkout(*before);
  if (const auto* ins = list->get_if<ListOpContent::Insert>()) return track_list_insert(tracker, list_.bounds(), op, *ins);
  if (const auto* del = list->get_if<ListOpContent::Delete>()) return track_list_delete(tracker, list_.bounds(), op, *del);
  const auto* mv = list->get_if<ListOpContent::Move>();
  // Only a set is left here, and it changes no position.
  if (!mv) return {};
  // A move of the common ancestor skipped the element check above.
  auto target = mv->elem_id.try_compact();
  if (!target) return std::unexpected(corrupt());
  const ID op_id(peer, cut.counter);
  // Noted even when the tracker already covers the move, because calculate_diff needs the element
  // of any move whose position it meets.
  move_targets_.insert_or_assign(op_id, *target);
  if (tracker.current_version().includes_id(op_id)) return {};
  ID source = kUnknownMoveSource;
  // The lookup asks for the element's last placement at the tracker's current version, so it has
  // to follow the checkout above and precede the move itself.
  if (mode_ == DiffCalcMode::Checkout) {
    if (auto built = ctx.history.ensure_all(); !built) return built;
    // A move of an element that has no place at the move's version can
    // only come from a damaged or crafted change.
    std::optional<IdFull> last = ctx.history.last_move_at(mv->elem_id, tracker.current_version(), ctx.oplog);
    if (!last) return std::unexpected(corrupt());
    source = ID(last->peer, last->counter);
  }
  return track_list_move(tracker, list_.bounds(), IdFull(peer, lamport, cut.counter), source, *mv);
}

QuibResult<CalculatedDiff> MovableListDiffCalculator::calculate_diff(const DiffCalcContext& ctx, ContainerIdx idx,
                                                                     const DiffCalcVersionInfo& info,
                                                                     const OnNewContainer& on_new_container) {
  auto positions = list_.seq_delta(ctx, idx, info, on_new_container, false);
  if (!positions) return std::unexpected(positions.error());

  const bool resolve = full_path(mode_);
  std::unordered_map<CompactIdLp, ElementDelta> elements;
  // Only keys are copied and the recorded table stays, so later computations resolve these
  // elements too.
  if (resolve) {
    for (const auto& [elem, d] : element_deltas_) elements.emplace(elem, placeholder_delta());
  } else {
    // Taking the table leaves an empty one, so the next computation does not report these elements
    // again.
    elements = std::exchange(element_deltas_, {});
  }

  MovableListInnerDelta out;
  out.list.reserve(positions->vec.size());
  for (const SeqDeltaItem& item : positions->vec) {
    if (const auto* r = item.get_if<SeqDeltaItem::Retain>()) {
      out.list.emplace_back(MovableListDeltaItem::Retain{r->retain});
    } else if (const auto* d = item.get_if<SeqDeltaItem::Delete>()) {
      out.list.emplace_back(MovableListDeltaItem::Delete{d->del});
    } else if (const auto* ins = item.get_if<SeqDeltaItem::Insert>()) {
      const SliceWithId& s = ins->insert;
      // An insert that carries no range counts as a single position.
      const std::uint64_t n = s.range() ? s.range()->len() : 1;
      MovableListDeltaItem::Insert placed;
      placed.ids.reserve(n);
      for (std::uint64_t j = 0; j < n; ++j) {
        const auto k = static_cast<std::uint32_t>(j);
        // Ids within a run rise together: a run starting at counter 40 and Lamport time 90 has 41
        // and 91 as its second position.
        IdFull pos(s.id.peer, s.id.lamport + k, s.id.counter + static_cast<Counter>(k));
        placed.ids.push_back(pos);
        if (!resolve) continue;
        std::optional<CompactIdLp> elem;
        // The move map comes first because a moved position bears the id of the move, not of the
        // element. Failing that, the slice may name its element; otherwise an insert made the
        // position, and its own id is the element's.
        if (auto t = move_targets_.find(ID(pos.peer, pos.counter)); t != move_targets_.end()) {
          elem = t->second;
        } else if (s.elem_id) {
          elem = s.elem_id;
        } else {
          auto c = IdLp(pos.peer, pos.lamport).try_compact();
          if (!c) return std::unexpected(corrupt());
          elem = *c;
        }
        // Deletes note no element, so one that reappears when going back past its delete enters
        // the table here.
        elements.insert_or_assign(*elem, placeholder_delta());
      }
      out.list.push_back(MovableListDeltaItem{std::move(placed)});
    }
  }

  // Has to follow the loop, which still adds keys to the table being resolved.
  if (resolve) {
    if (auto built = ctx.history.ensure_all(); !built) return std::unexpected(built.error());
    if (auto ok = resolve_element_deltas(elements, ctx.history, ctx.oplog, ctx.arena, info.from_vv, info.to_vv,
                                         on_new_container);
        !ok)
      return std::unexpected(ok.error());
  }
  out.elements = std::move(elements);
  return CalculatedDiff{make_raw_movable_list_diff(std::move(out)), mode_};
}

}  // namespace quib
