// A plain model of delta ropes for tests: a sequence is a vector of tokens,
// each with its attribute; applying a rope walks its items against it.
// Instances name their tokens with tokens_of (one string per value item).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/btree/btree_check.h"
#include "engine/delta/delta_rope.h"

namespace quib::delta_model {

template <class A>
struct Token {
  std::string name;
  A attr;
  friend bool operator==(const Token&, const Token&) = default;
};

template <class A>
using Seq = std::vector<Token<A>>;

// The sequence `rope` makes of `old`, or none when the rope reads past the
// end of `old`. `tokens_of(value)` gives the names of a value's items.
template <class V, class A, class TokensOf>
std::optional<Seq<A>> apply(const DeltaRope<V, A>& rope, const Seq<A>& old, TokensOf&& tokens_of) {
  Seq<A> out;
  std::size_t i = 0;
  for (const auto& item : rope.iter()) {
    if (const auto* r = item.as_retain()) {
      if (i + r->len > old.size()) return std::nullopt;
      for (std::uint64_t k = 0; k < r->len; ++k) {
        Token<A> t = old[i++];
        DeltaAttrTraits<A>::compose(t.attr, r->attr);
        out.push_back(std::move(t));
      }
    } else {
      const auto* p = item.as_replace();
      std::vector<std::string> names = tokens_of(p->value);
      EXPECT_EQ(names.size(), DeltaValueTraits<V>::len(p->value)) << "a value's length disagrees with its items";
      for (std::string& n : names) out.push_back(Token<A>{std::move(n), p->attr});
      if (i + p->del > old.size()) return std::nullopt;
      i += p->del;
    }
  }
  out.insert(out.end(), old.begin() + static_cast<std::ptrdiff_t>(i), old.end());
  return out;
}

// How many old items the rope reads (its retains and deletes).
template <class V, class A>
std::uint64_t old_len_read(const DeltaRope<V, A>& rope) {
  std::uint64_t n = 0;
  for (const auto& item : rope.iter()) {
    if (const auto* r = item.as_retain()) {
      n += r->len;
    } else {
      n += item.as_replace()->del;
    }
  }
  return n;
}

// The rope's tree is sound and holds no empty item.
template <class V, class A>
::testing::AssertionResult well_formed(const DeltaRope<V, A>& rope) {
  BTreeCheckOptions options;
  options.min_children = 1;
  if (auto broken = check_btree(rope.tree(), options)) return ::testing::AssertionFailure() << *broken;
  for (const auto& item : rope.iter()) {
    if (item.empty()) return ::testing::AssertionFailure() << "an empty item: " << debug_string(item);
  }
  return ::testing::AssertionSuccess();
}

// `n` old tokens o0, o1, ... with the default attribute.
template <class A>
Seq<A> old_seq(std::size_t n) {
  Seq<A> s;
  for (std::size_t i = 0; i < n; ++i) s.push_back(Token<A>{fmt::format("o{}", i), A()});
  return s;
}

}  // namespace quib::delta_model
