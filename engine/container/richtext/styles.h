// The sets of style ops that cover a position of rich text.
//
// A mark or unmark of a text range is one StyleOp (style_op.h), shared by the
// two anchors it puts into the rich-text tree and by every style-range run it
// covers. Several ops may cover one position with the same
// key (two concurrent links, a mark and a later unmark): the op with the
// greatest (Lamport time, peer) wins, and a winning null value means the
// style is removed there.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/common/debug.h"
#include "engine/common/id.h"
#include "engine/common/internal_string.h"
#include "engine/common/value.h"
#include "engine/container/richtext/style_op.h"

namespace quib {

using StyleOpRef = std::shared_ptr<const StyleOp>;

// One key's winning op as text events carry it.
struct StyleMetaItem {
  QuibValue value;
  PeerID peer = 0;
  Lamport lamport = 0;
  friend bool operator==(const StyleMetaItem&, const StyleMetaItem&) = default;
};

// The attribute map of a style set: key to the winning op's value. A null
// value stays (it marks a removed style).
using StyleMeta = std::unordered_map<InternalString, StyleMetaItem>;

// The style ops covering one run, per key, each key's ops in set order. A key
// is present only with at least one op.
class Styles {
 public:
  using OpSet = std::vector<StyleOpRef>;

  bool empty() const { return keys_.empty(); }
  const std::vector<std::pair<InternalString, OpSet>>& entries() const { return keys_; }

  // The ops of `key`, or null.
  const OpSet* get(std::string_view key) const;
  bool has_key(std::string_view key) const { return get(key) != nullptr; }
  // The greatest op of `key`, or null.
  const StyleOp* winner(std::string_view key) const;

  // Adds `op` to its key's set; an op equal in order to one already there is
  // not added again.
  void insert(StyleOpRef op);
  // Removes `op` (matched by order) from its key's set, dropping the key when
  // its set empties. Returns whether the op was there.
  bool remove(const StyleOp& op);

  // The ops that this set and `other` both hold, per key; keys left with no
  // op are dropped.
  Styles intersect(const Styles& other) const;

  StyleMeta to_text_meta() const;

  // Same keys and, per key, equal sets (ops compared by all fields).
  friend bool operator==(const Styles& a, const Styles& b);

  // The one empty set shared by the process.
  static const Styles& shared_empty();

 private:
  // Sorted by key text, so that equality and copies do not depend on history.
  std::vector<std::pair<InternalString, OpSet>> keys_;
};

// Whether `styles` holds `key` with a winning value equal to `value`.
bool style_set_contains(const Styles& styles, std::string_view key, const QuibValue& value);

void debug_fmt(DebugOut& out, const Styles& styles);

}  // namespace quib

QUIB_FMT_DEBUG(quib::Styles);
