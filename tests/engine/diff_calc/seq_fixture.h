// A small world for the sequence calculators: replicas made of an op log, a
// history cache and a state over one shared arena, and a generator of
// concurrent list and movable-list edits by three peers, built from ops
// directly. Each peer edits at positions its own replica shows, so every
// generated change is one a real peer could have made.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <vector>

#include "engine/diff_calc/diff_calc.h"
#include "engine/oplog/change_store_source.h"
#include "engine/state/app_state.h"

namespace quib {

inline const ContainerID kList = ContainerID::new_root("l", ContainerType::List);
inline const ContainerID kMovable = ContainerID::new_root("ml", ContainerType::MovableList);

struct Replica {
  SharedArena arena;
  std::shared_ptr<ChangeStoreSource> source;
  OpLog oplog;
  std::shared_ptr<ContainerHistoryCache> history;
  AppState state;

  explicit Replica(SharedArena a)
      : arena(a),
        source(std::make_shared<ChangeStoreSource>(ChangeStore(arena, make_merge_interval()))),
        oplog(source),
        history(std::make_shared<ContainerHistoryCache>(source->change_store())),
        state(arena, StateConfig{}, nullptr) {
    oplog.set_history_cache(history);
    install_child_container_registrar(oplog, arena);
  }

  // Adds the change (or files it as pending) and brings the state to the op
  // log's version.
  QuibResult<void> deliver(const Change& c) {
    if (auto r = oplog.push_pending_changes({c}); !r) return r;
    return catch_up();
  }
  QuibResult<void> catch_up() {
    VersionVector from = *oplog.dag().frontiers_to_vv(state.frontiers());
    if (from == oplog.vv()) return {};
    DiffCalculator calc(DiffCalculator::RetainMode::Once);
    auto r = calc.calc_diff(oplog, arena, from, state.frontiers(), oplog.vv(), oplog.frontiers());
    if (!r) return std::unexpected(r.error());
    return state.apply_diff(
        RecordedDiffBatch{oplog.frontiers(), std::move(r->diffs), InternalString(), TriggerKind::Import}, r->mode);
  }
  QuibValue value() { return *state.get_deep_value(); }

  template <class S>
  const S* seq(const ContainerID& id) {
    ContainerIdx idx = arena.register_container(id);
    auto stored = state.store().get_mut(idx);
    ContainerWrapper* w = stored ? *stored : nullptr;
    if (!w) return nullptr;
    auto s = w->get_state(idx);
    return s ? (*s)->as<S>() : nullptr;
  }
};

// Builds a change of `peer` at `counter` on top of `deps`.
struct ChangeBuilder {
  Change c;
  Counter next;
  ChangeBuilder(PeerID peer, Counter counter, Frontiers deps) : next(counter) {
    c.id = ID(peer, counter);
    c.deps = std::move(deps);
  }
  ChangeBuilder& op(ListOpContent content, ContainerIdx container) {
    Op o(OpContent(std::move(content)), next, container);
    next += o.atom_len();
    c.ops.push_back(std::move(o));
    return *this;
  }
  Change done() { return std::move(c); }
};

inline ListOpContent insert_values(const SharedArena& arena, std::uint64_t pos, std::vector<QuibValue> values) {
  return ListOpContent::Insert{arena.alloc_values(values), pos};
}
inline ListOpContent delete_at(ID first, std::int64_t pos, std::int64_t signed_len) {
  return ListOpContent::Delete{DeleteSpanWithId{first, DeleteSpan{pos, signed_len}}};
}

// Three peers editing one list and one movable list, syncing now and then.
// `changes` holds every change in the order it was made (a causal order);
// `versions` the frontiers some replica stood at after each change.
struct Scenario {
  SharedArena arena;
  std::vector<Change> changes;
  std::vector<Frontiers> versions;
  ContainerIdx list = arena.register_container(kList);
  ContainerIdx movable = arena.register_container(kMovable);

  Scenario(std::uint32_t seed, int rounds) {
    std::mt19937 rng(seed);
    std::vector<std::unique_ptr<Replica>> peers;
    for (int p = 0; p < 3; ++p) peers.push_back(std::make_unique<Replica>(arena));
    std::vector<std::size_t> seen(3, 0);  // changes[0, seen[p]) offered to peer p
    std::int64_t value = 0;
    for (int round = 0; round < rounds; ++round) {
      for (int p = 0; p < 3; ++p) {
        Replica& r = *peers[p];
        if (rng() % 3 == 0) {
          for (; seen[p] < changes.size(); ++seen[p]) EXPECT_TRUE(r.deliver(changes[seen[p]]));
        }
        PeerID peer = static_cast<PeerID>(p + 1);
        ChangeBuilder b(peer, r.oplog.vv().end_of(peer), r.oplog.frontiers());
        // One op per container and change, so that every position is one
        // the replica shows; a second movable-list op only sets a value.
        int ops = 1 + static_cast<int>(rng() % 3);
        list_op(b, r, rng, value);
        if (ops >= 2) movable_op(b, r, rng, value);
        if (ops >= 3) movable_op(b, r, rng, value, true);
        Change c = b.done();
        changes.push_back(c);
        EXPECT_TRUE(r.deliver(c));
        versions.push_back(r.oplog.frontiers());
      }
    }
  }

  void list_op(ChangeBuilder& b, Replica& r, std::mt19937& rng, std::int64_t& value) {
    std::vector<Elem> elems;
    if (const ListState* s = r.seq<ListState>(kList)) s->for_each([&](const Elem& e) { elems.push_back(e); });
    const std::size_t len = elems.size();
    if (len == 0 || rng() % 5 < 3) {
      std::vector<QuibValue> vs;
      for (std::uint32_t n = 1 + rng() % 3; n > 0; --n) vs.push_back(QuibValue::from_i64(value++));
      b.op(insert_values(arena, rng() % (len + 1), std::move(vs)), list);
      return;
    }
    // A run of elements with consecutive ids, deleted forwards or backwards.
    std::size_t at = rng() % len, n = 1;
    while (at + n < len && n < 3 && elems[at + n].id.peer == elems[at].id.peer &&
           elems[at + n].id.counter == elems[at].id.counter + static_cast<Counter>(n))
      ++n;
    ID first(elems[at].id.peer, elems[at].id.counter);
    auto sn = static_cast<std::int64_t>(n);
    if (rng() % 2) {
      b.op(delete_at(first, static_cast<std::int64_t>(at), sn), list);
    } else {
      b.op(delete_at(first, static_cast<std::int64_t>(at) + sn - 1, -sn), list);
    }
  }

  void movable_op(ChangeBuilder& b, Replica& r, std::mt19937& rng, std::int64_t& value, bool second = false) {
    // A second op on the movable list in one change only sets: its
    // positions would have to account for the first.
    const MovableListState* s = r.seq<MovableListState>(kMovable);
    std::size_t items = s ? s->item_count() : 0;
    std::vector<std::pair<std::size_t, CompactIdLp>> occupied;  // op index, element
    if (s) {
      for (const auto& [elem, e] : s->elements()) {
        if (!e.pos) continue;
        if (auto at = s->item_position(*e.pos, ListMeasure::IncludeDead)) occupied.emplace_back(*at, elem);
      }
    }
    std::sort(occupied.begin(), occupied.end(),
              [](const auto& x, const auto& y) { return x.first < y.first; });
    int kind = occupied.empty() ? 0 : static_cast<int>(rng() % 4);
    if (second) {
      if (occupied.empty()) return;
      kind = 3;
    }
    if (kind == 0) {
      std::vector<QuibValue> vs;
      for (std::uint32_t n = 1 + rng() % 2; n > 0; --n) vs.push_back(QuibValue::from_i64(value++));
      b.op(insert_values(arena, rng() % (items + 1), std::move(vs)), movable);
      return;
    }
    auto [at, elem] = occupied[rng() % occupied.size()];
    const Element& e = s->elements().at(elem);
    if (kind == 1) {
      std::optional<ID> item = r.oplog.idlp_to_id(*e.pos);
      ASSERT_TRUE(item);
      b.op(delete_at(*item, static_cast<std::int64_t>(at), 1), movable);
    } else if (kind == 2) {
      b.op(ListOpContent::Move{static_cast<std::uint32_t>(at), elem.to_id(),
                               static_cast<std::uint32_t>(rng() % items)},
           movable);
    } else {
      b.op(ListOpContent::Set{elem.to_id(), QuibValue::from_i64(1000 + value++)}, movable);
    }
  }
};

// The document state at `f`, built by a fresh calculator from the empty
// version over `log`.
inline std::unique_ptr<AppState> state_at(Replica& log, const Frontiers& f) {
  auto s = std::make_unique<AppState>(log.arena, StateConfig{}, nullptr);
  if (f.empty()) return s;
  VersionVector vv = *log.oplog.dag().frontiers_to_vv(f);
  DiffCalculator calc(DiffCalculator::RetainMode::Once);
  auto r = calc.calc_diff(log.oplog, log.arena, VersionVector(), Frontiers(), vv, f);
  EXPECT_TRUE(r) << r.error().message();
  if (!r) return s;
  EXPECT_TRUE(s->apply_diff(RecordedDiffBatch{f, std::move(r->diffs), InternalString(), TriggerKind::Checkout},
                            DiffCalcMode::Checkout));
  return s;
}

}  // namespace quib
