/*
 * Keeps the style ops of one run grouped by key, with the keys sorted by text and each key's ops
 * sorted by style_op_order. Lookups are therefore binary searches, and the last op of a set is the
 * one in force. insert and remove preserve both orders and leave no key with an empty set, which
 * winner and to_text_meta need to read the last op. StyleRangeMap builds on equality to join runs
 * and on intersect to style text inserted at a boundary.
 */
#include "engine/container/richtext/styles.h"

#include <algorithm>

namespace quib {

namespace {

auto key_less = [](const std::pair<InternalString, Styles::OpSet>& e, std::string_view key) {
  return e.first.as_str() < key;
};

bool op_less(const StyleOp& a, const StyleOp& b) { return style_op_order(a, b) < 0; }

// Equal pointers settle it cheaply; otherwise all fields are compared, which is stricter than the
// Lamport and peer match used by holds, insert and remove.
bool same_op(const StyleOpRef& a, const StyleOpRef& b) { return a == b || *a == *b; }

bool same_set(const Styles::OpSet& a, const Styles::OpSet& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), same_op);
}

// Whether `set` holds an op equal in order to `op`.
bool holds(const Styles::OpSet& set, const StyleOp& op) {
  auto it = std::lower_bound(set.begin(), set.end(), op,
                             [](const StyleOpRef& e, const StyleOp& o) { return op_less(*e, o); });
  // The search yields the first op not below the wanted one, which may be a later op: among
  // Lamport times 2 and 5, looking for 4 lands on 5 and is rejected.
  return it != set.end() && !op_less(op, **it);
}

}  // namespace

const Styles::OpSet* Styles::get(std::string_view key) const {
  auto it = std::lower_bound(keys_.begin(), keys_.end(), key, key_less);
  if (it == keys_.end() || it->first.as_str() != key) return nullptr;
  return &it->second;
}

// At equal Lamport time the higher peer wins. The winner may be an unmark, whose value is null.
const StyleOp* Styles::winner(std::string_view key) const {
  const OpSet* set = get(key);
  return set ? set->back().get() : nullptr;
}

void Styles::insert(StyleOpRef op) {
  auto it = std::lower_bound(keys_.begin(), keys_.end(), op->key.as_str(), key_less);
  if (it == keys_.end() || it->first != op->key) {
    // The key is copied out before op is moved into the new set.
    InternalString key = op->key;
    keys_.insert(it, {std::move(key), OpSet{std::move(op)}});
    return;
  }
  OpSet& set = it->second;
  auto pos = std::lower_bound(set.begin(), set.end(), *op,
                              [](const StyleOpRef& e, const StyleOp& o) { return op_less(*e, o); });
  // An op already present by Lamport time and peer is kept, so annotating twice with it changes
  // nothing.
  if (pos != set.end() && !op_less(*op, **pos)) return;
  set.insert(pos, std::move(op));
}

bool Styles::remove(const StyleOp& op) {
  auto it = std::lower_bound(keys_.begin(), keys_.end(), op.key.as_str(), key_less);
  if (it == keys_.end() || it->first != op.key) return false;
  OpSet& set = it->second;
  auto pos = std::lower_bound(set.begin(), set.end(), op,
                              [](const StyleOpRef& e, const StyleOp& o) { return op_less(*e, o); });
  if (pos == set.end() || op_less(op, **pos)) return false;
  set.erase(pos);
  // A key left with no ops would make has-key checks and equality wrong, and reading its last op
  // undefined.
  if (set.empty()) keys_.erase(it);
  return true;
}

Styles Styles::intersect(const Styles& other) const {
  Styles out;
  if (other.empty()) return out;
  // Walking the sorted keys and ops in order leaves the result sorted. Ops must match, not just
  // keys: {1, 4} and {4} under one key share {4}, while {1} and {4} share nothing and the key is
  // dropped.
  for (const auto& [key, set] : keys_) {
    const OpSet* theirs = other.get(key.as_str());
    if (!theirs) continue;
    OpSet both;
    for (const StyleOpRef& op : set) {
      if (holds(*theirs, *op)) both.push_back(op);
    }
    if (!both.empty()) out.keys_.emplace_back(key, std::move(both));
  }
  return out;
}

StyleMeta Styles::to_text_meta() const {
  StyleMeta meta;
  meta.reserve(keys_.size());
  for (const auto& [key, set] : keys_) {
    const StyleOp& w = *set.back();
    meta.emplace(key, StyleMetaItem{w.value, w.peer, w.lamport});
  }
  return meta;
}

bool operator==(const Styles& a, const Styles& b) {
  if (a.keys_.size() != b.keys_.size()) return false;
  // Comparing index by index suffices because both sides are sorted by key.
  for (std::size_t i = 0; i < a.keys_.size(); ++i) {
    if (a.keys_[i].first != b.keys_[i].first || !same_set(a.keys_[i].second, b.keys_[i].second)) return false;
  }
  return true;
}

const Styles& Styles::shared_empty() {
  // Never freed, so references to it stay valid until the process ends.
  static const Styles* empty = new Styles();
  return *empty;
}

bool style_set_contains(const Styles& styles, std::string_view key, const QuibValue& value) {
  // An overridden op with this value does not count, and an absent key gives false even for a null
  // value.
  const StyleOp* w = styles.winner(key);
  return w && w->value == value;
}

void debug_fmt(DebugOut& out, const Styles& styles) {
  DebugStruct s(out, "Styles");
  std::vector<std::pair<InternalString, std::vector<StyleOp>>> shown;
  for (const auto& [key, set] : styles.entries()) {
    std::vector<StyleOp> ops;
    for (const StyleOpRef& op : set) ops.push_back(*op);
    shown.emplace_back(key, std::move(ops));
  }
  s.field("styles", shown);
  s.finish();
}

}  // namespace quib
