// A tree document for the diff calculation tests: an op log with its
// history cache and a state, fed changes built from tree ops directly, and
// the helpers that build those changes.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "engine/diff_calc/diff_calc.h"
#include "engine/oplog/change_store_source.h"
#include "engine/state/app_state.h"

namespace quib::tree_test {

inline FractionalIndex pos(std::uint8_t b) { return FractionalIndex::from_vec({b}); }

// One tree edit of a change. A create names no target: it creates the node
// whose id is the op's own.
struct Edit {
  enum Kind { Create, Move, Delete } kind;
  TreeID target;
  std::optional<TreeID> parent;  // none: the root
  std::uint8_t position = 0x80;
};
inline Edit create_under(std::optional<TreeID> parent, std::uint8_t p = 0x80) {
  return Edit{Edit::Create, TreeID(), parent, p};
}
inline Edit move_under(TreeID target, std::optional<TreeID> parent, std::uint8_t p = 0x80) {
  return Edit{Edit::Move, target, parent, p};
}
inline Edit delete_node(TreeID target) { return Edit{Edit::Delete, target, std::nullopt}; }

// A change of `peer` from `counter` on with one op per edit.
inline Change tree_change(PeerID peer, Counter counter, Frontiers deps, const std::vector<Edit>& edits,
                          ContainerIdx tree) {
  Change c;
  c.id = ID(peer, counter);
  c.deps = std::move(deps);
  Counter ctr = counter;
  for (const Edit& e : edits) {
    FractionalIndex p = pos(e.position);
    OpContent content = [&]() -> OpContent {
      switch (e.kind) {
        case Edit::Create: return TreeOp(TreeOp::Create{TreeID(peer, ctr), e.parent, p});
        case Edit::Move: return TreeOp(TreeOp::Move{e.target, e.parent, p});
        case Edit::Delete: break;
      }
      return TreeOp(TreeOp::Delete{e.target});
    }();
    c.ops.push_back(Op(std::move(content), ctr++, tree));
  }
  return c;
}

struct TreeDoc {
  SharedArena arena;
  std::shared_ptr<ChangeStoreSource> source =
      std::make_shared<ChangeStoreSource>(ChangeStore(arena, make_merge_interval()));
  OpLog oplog{source};
  std::shared_ptr<ContainerHistoryCache> history = std::make_shared<ContainerHistoryCache>(source->change_store());
  AppState state{arena, StateConfig{}, nullptr};
  ContainerIdx tree = arena.register_container(ContainerID::new_root("t", ContainerType::Tree));

  TreeDoc() {
    oplog.set_history_cache(history);
    install_child_container_registrar(oplog, arena);
  }
  TreeDoc(const TreeDoc&) = delete;

  // Adds the changes (those whose dependencies are missing wait), then
  // moves the state to the op log's version.
  DiffCalcResult add(std::vector<Change> changes) {
    EXPECT_TRUE(oplog.push_pending_changes(std::move(changes)));
    return catch_up();
  }
  DiffCalcResult catch_up() {
    VersionVector from = *oplog.dag().frontiers_to_vv(state.frontiers());
    DiffCalculator calc(DiffCalculator::RetainMode::Once);
    return move_state(state, calc, from, state.frontiers(), oplog.vv(), oplog.frontiers(), TriggerKind::Import);
  }

  // Computes the diff between two versions and applies it to `target`.
  DiffCalcResult move_state(AppState& target, DiffCalculator& calc, const VersionVector& from_vv,
                            const Frontiers& from, const VersionVector& to_vv, const Frontiers& to,
                            TriggerKind trigger) {
    auto r = calc.calc_diff(oplog, arena, from_vv, from, to_vv, to);
    EXPECT_TRUE(r) << r.error().message();
    if (!r) return {};
    DiffCalcResult copy = *r;
    auto applied = target.apply_diff(RecordedDiffBatch{to, std::move(r->diffs), InternalString(), trigger}, r->mode);
    EXPECT_TRUE(applied) << applied.error().message();
    return copy;
  }

  // The tree's snapshot body in `s` (empty when the tree has no nodes).
  std::vector<std::uint8_t> snapshot(AppState& s) {
    std::vector<std::uint8_t> out;
    if (const TreeState* t = tree_state(s); t && !t->is_empty()) t->encode_snapshot(out);
    return out;
  }
  std::vector<std::uint8_t> snapshot() { return snapshot(state); }
  const TreeState* tree_state(AppState& s) {
    auto stored = s.store().get_mut(tree);
    EXPECT_TRUE(stored);
    ContainerWrapper* w = stored ? *stored : nullptr;
    if (!w) return nullptr;
    auto st = w->get_state(tree);
    EXPECT_TRUE(st);
    return st ? (*st)->as<TreeState>() : nullptr;
  }
  const TreeState* tree_state() { return tree_state(state); }
};

// The tree delta of the tree's result; null when the result has none.
inline const TreeDelta* tree_delta(const DiffCalcResult& r, ContainerIdx tree) {
  for (const ContainerDiff& d : r.diffs) {
    if (d.idx != tree) continue;
    const RawDiff* raw = d.diff.as_internal();
    return raw ? tree_delta_of(*raw) : nullptr;
  }
  return nullptr;
}

}  // namespace quib::tree_test
