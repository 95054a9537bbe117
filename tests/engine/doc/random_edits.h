// Random edits of every container kind, for tests that build random
// histories, and what a version of such a document shows.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/assert.h"
#include "engine/doc/handler.h"
#include "tests/engine/doc/doc_fixtures.h"

namespace quib::random_edits {

template <class H>
H root_of(const QuibDoc& d, std::string_view name, ContainerType kind) {
  Handler h = Handler::new_attached(ContainerID::new_root(name, kind), doc_inner(d));
  const H* typed = h.get_if<H>();
  QUIB_ASSERT_MSG(typed != nullptr, "a root handler has the kind it was asked for");
  return *typed;
}

inline std::uint64_t pick(std::mt19937& rng, std::uint64_t n) { return n == 0 ? 0 : rng() % n; }
inline QuibValue small_value(std::mt19937& rng) { return QuibValue::from_i64(static_cast<std::int64_t>(rng() % 100)); }

// One random edit of the root map "m" and its child map.
inline void edit_map(QuibDoc& d, std::mt19937& rng) {
  const std::string key(1, static_cast<char>('a' + rng() % 4));
  switch (rng() % 3) {
    case 0:
      ASSERT_TRUE(d.get_map("m").delete_key(key));
      break;
    case 1: {
      auto child = d.get_map("m").get_or_create_container("child", MapHandler::new_detached());
      ASSERT_TRUE(child) << child.error().message();
      ASSERT_TRUE(child->insert(key, small_value(rng)));
      break;
    }
    default:
      ASSERT_TRUE(d.get_map("m").insert(key, small_value(rng)));
  }
}

// Inserts, deletes and now and then a child map into the root list "l".
inline void edit_list(QuibDoc& d, std::mt19937& rng) {
  ListHandler l = root_of<ListHandler>(d, "l", ContainerType::List);
  const std::uint64_t len = l.len();
  switch (len == 0 ? 0 : rng() % 5) {
    case 0:
    case 1:
      ASSERT_TRUE(l.insert(pick(rng, len + 1), small_value(rng)));
      break;
    case 2: {
      auto child = l.insert_container(pick(rng, len + 1), Handler(MapHandler::new_detached()));
      ASSERT_TRUE(child) << child.error().message();
      MapHandler map = *child->get_if<MapHandler>();
      ASSERT_TRUE(map.insert("x", small_value(rng)));
      break;
    }
    default: {
      const std::uint64_t at = pick(rng, len);
      ASSERT_TRUE(l.delete_range(at, 1 + pick(rng, std::min<std::uint64_t>(2, len - at))));
    }
  }
}

// Inserts, deletes, moves, sets and child maps of the root movable list "ml".
inline void edit_movable_list(QuibDoc& d, std::mt19937& rng) {
  MovableListHandler ml = root_of<MovableListHandler>(d, "ml", ContainerType::MovableList);
  const std::uint64_t len = ml.len();
  switch (len == 0 ? 0 : rng() % 6) {
    case 0:
      ASSERT_TRUE(ml.insert(pick(rng, len + 1), small_value(rng)));
      break;
    case 1: {
      auto child = ml.insert_container(pick(rng, len + 1), Handler(MapHandler::new_detached()));
      ASSERT_TRUE(child) << child.error().message();
      MapHandler map = *child->get_if<MapHandler>();
      ASSERT_TRUE(map.insert("x", small_value(rng)));
      break;
    }
    case 2:
      ASSERT_TRUE(ml.delete_range(pick(rng, len), 1));
      break;
    case 3:
    case 4:
      ASSERT_TRUE(ml.mov(pick(rng, len), pick(rng, len)));
      break;
    default:
      ASSERT_TRUE(ml.set(pick(rng, len), small_value(rng)));
  }
}

// Inserts (some of them two-byte characters), deletes, and marks that set
// or remove bold and link over ranges of the root text "t".
inline void edit_text(QuibDoc& d, std::mt19937& rng) {
  static const char* const kPieces[] = {"a", "bc", "dé", "fgh", "ü"};
  TextHandler t = d.get_text("t");
  const std::uint64_t len = t.len_unicode();
  switch (len < 2 ? 0 : rng() % 6) {
    case 0:
    case 1:
      ASSERT_TRUE(t.insert(pick(rng, len + 1), kPieces[rng() % std::size(kPieces)]));
      break;
    case 2: {
      const std::uint64_t at = pick(rng, len);
      ASSERT_TRUE(t.delete_range(at, 1 + pick(rng, std::min<std::uint64_t>(3, len - at))));
      break;
    }
    default: {
      const std::uint64_t start = pick(rng, len - 1);
      const std::uint64_t end = start + 1 + pick(rng, len - start);
      const bool bold = rng() % 2 == 0;
      QuibValue value = rng() % 4 == 0 ? QuibValue::null()
                        : bold         ? QuibValue::from_bool(true)
                                       : small_value(rng);
      ASSERT_TRUE(t.mark(start, end, bold ? "bold" : "link", value));
    }
  }
}

// Creates, moves and deletes nodes of the root tree "tr" and writes their
// meta maps. A move under the node's own subtree is refused and skipped.
inline void edit_tree(QuibDoc& d, std::mt19937& rng) {
  TreeHandler tree = root_of<TreeHandler>(d, "tr", ContainerType::Tree);
  std::vector<TreeID> nodes;
  std::vector<TreeParent> parents{TreeParent::Root{}};
  while (!parents.empty()) {
    TreeParent p = parents.back();
    parents.pop_back();
    for (const TreeID& c : tree.children(p).value_or(std::vector<TreeID>{})) {
      nodes.push_back(c);
      parents.emplace_back(c);
    }
  }
  auto some_parent = [&]() -> TreeParent {
    if (nodes.empty() || rng() % 3 == 0) return TreeParent::Root{};
    return TreeParent(nodes[pick(rng, nodes.size())]);
  };
  auto index_under = [&](const TreeParent& p) {
    return pick(rng, tree.children(p).value_or(std::vector<TreeID>{}).size() + 1);
  };
  switch (nodes.empty() ? 0 : rng() % 5) {
    case 0: {
      TreeParent p = some_parent();
      ASSERT_TRUE(tree.create(p, index_under(p)));
      break;
    }
    case 1:
    case 2: {
      const TreeID target = nodes[pick(rng, nodes.size())];
      TreeParent p = some_parent();
      // A sibling index counts the target when it moves within its parent.
      std::uint64_t index = index_under(p);
      if (tree.get_node_parent(target) == p && index > 0) --index;
      (void)tree.mov(target, p, index);
      break;
    }
    case 3:
      ASSERT_TRUE(tree.delete_node(nodes[pick(rng, nodes.size())]));
      break;
    default: {
      auto meta = tree.get_meta(nodes[pick(rng, nodes.size())]);
      ASSERT_TRUE(meta) << meta.error().message();
      ASSERT_TRUE(meta->insert(std::string(1, static_cast<char>('p' + rng() % 3)), small_value(rng)));
    }
  }
}

// Any of the edits above, so that one document holds every kind.
inline void edit_any(QuibDoc& d, std::mt19937& rng) {
  static void (*const kEdits[])(QuibDoc&, std::mt19937&) = {edit_map, edit_list, edit_movable_list, edit_text,
                                                            edit_tree};
  kEdits[rng() % std::size(kEdits)](d, rng);
}

// What a checkout must reproduce: the deep value, and the text's styled runs
// that the deep value leaves out.
struct Seen {
  QuibValue value;
  std::vector<TextDeltaStep> text;
  friend bool operator==(const Seen&, const Seen&) = default;
};

inline Seen seen_in(const QuibDoc& d) { return Seen{deep(d), d.get_text("t").get_delta()}; }

inline std::string describe(const Seen& s) {
  std::string out = quib_value_to_json(s.value).dump();
  for (const TextDeltaStep& step : s.text) {
    if (const auto* ins = std::get_if<TextDeltaStep::Insert>(&step.v)) {
      out += " [" + ins->insert;
      if (ins->attributes)
        for (const auto& [key, value] : *ins->attributes) out += " " + key + "=" + quib_value_to_json(value).dump();
      out += "]";
    }
  }
  return out;
}

inline void PrintTo(const Seen& s, std::ostream* out) { *out << describe(s); }

}  // namespace quib::random_edits
