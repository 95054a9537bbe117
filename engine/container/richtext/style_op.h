// StyleOp: one mark or unmark of rich text, as the rich-text tree's style
// anchors and the style ranges share it. Made once per op and never changed.
#pragma once

#include <compare>

#include "engine/common/debug.h"
#include "engine/common/id.h"
#include "engine/common/internal_string.h"
#include "engine/common/value.h"
#include "engine/container/richtext/config.h"

namespace quib {

struct StyleOp {
  Lamport lamport = 0;
  PeerID peer = 0;
  Counter cnt = 0;
  InternalString key;
  // Null: the style is removed (an unmark).
  QuibValue value;
  // Frozen from the style configuration when the op was made.
  TextStyleInfo info;

  ID id() const { return ID(peer, cnt); }
  IdLp idlp() const { return IdLp(peer, lamport); }

  // All six fields equal.
  friend bool operator==(const StyleOp&, const StyleOp&) = default;
};

// The order of style ops within a key: by Lamport time, then peer. Two ops
// with equal Lamport time and peer are the same element of a set.
inline std::strong_ordering style_op_order(const StyleOp& a, const StyleOp& b) {
  if (auto c = a.lamport <=> b.lamport; c != 0) return c;
  return a.peer <=> b.peer;
}

// StyleOp { lamport: 1, peer: 2, cnt: 3, key: InternalString("bold"), value: .., info: .. }
void debug_fmt(DebugOut& out, const StyleOp& op);

}  // namespace quib
