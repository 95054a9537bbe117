// Op records: one edit of one container.
//
// An op covers the counters counter .. counter + atom_len() - 1 of its
// change's peer; one atom is one counter. Ops that continue each other (a
// typed word, a run of backspaces) are merged into one, and any merged op can
// be cut back at any atom (slice). Merge and slice preconditions are the
// callers' duty: a breach stops the process with the message named at each
// call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "engine/common/append_only_bytes.h"
#include "engine/common/container_idx.h"
#include "engine/common/debug.h"
#include "engine/common/fractional_index.h"
#include "engine/common/id.h"
#include "engine/common/internal_string.h"
#include "engine/common/value.h"

namespace quib {

// The owned stored form of an op value, kept by ops of containers of a kind
// this engine does not know (defined with the value encoding).
struct StoredOpValue;

// The positions start..end of inserted values in the document's shared value
// list. A start of kPlaceholderStart marks a placeholder run: end - start
// values the op does not carry, of which only the length counts.
struct SliceRange {
  static constexpr std::uint32_t kPlaceholderStart = 2147483647u;
  std::uint32_t start = 0;
  std::uint32_t end = 0;

  friend bool operator==(const SliceRange&, const SliceRange&) = default;
  bool is_placeholder() const { return start == kPlaceholderStart; }
  // end - start, or 0 when end < start.
  std::uint32_t len() const { return end > start ? end - start : 0; }
};

// A rich-text style's flag byte: bit 1 expand-before, bit 2 expand-after.
struct TextStyleInfo {
  std::uint8_t data = 0;
  friend bool operator==(const TextStyleInfo&, const TextStyleInfo&) = default;
  bool expand_before() const { return (data & 2) != 0; }
  bool expand_after() const { return (data & 4) != 0; }
};

// Positions deleted by one op. Forward when signed_len > 0 (every atom
// deletes at pos), backward otherwise (atom k deletes at pos - k); 0 counts
// as backward.
struct DeleteSpan {
  std::int64_t pos = 0;
  std::int64_t signed_len = 0;

  friend bool operator==(const DeleteSpan&, const DeleteSpan&) = default;
  bool is_forward() const { return signed_len > 0; }
  // +1 forward, -1 backward.
  int direction() const { return signed_len > 0 ? 1 : -1; }
  std::uint64_t len() const {
    return signed_len < 0 ? 0ull - static_cast<std::uint64_t>(signed_len) : static_cast<std::uint64_t>(signed_len);
  }
  // Where a continuing delete would act.
  std::int64_t next_pos() const { return is_forward() ? pos : pos + signed_len; }
  // Where a delete just before this one would have acted.
  std::int64_t prev_pos() const { return is_forward() ? pos : pos + 1; }
  // Folds the span that continues this one into it (see op.cpp for the
  // cases); a breach stops the process.
  void merge(const DeleteSpan& next);
};

// A delete with the id of the leftmost deleted element; the deleted elements
// carry consecutive counters of that peer, increasing left to right.
struct DeleteSpanWithId {
  ID id_start;
  DeleteSpan span;

  friend bool operator==(const DeleteSpanWithId&, const DeleteSpanWithId&) = default;
  // Whether `next` continues this delete in one direction with continuing
  // element ids.
  bool can_merge(const DeleteSpanWithId& next) const;
};

// List, movable-list and text edits.
class ListOpContent {
 public:
  struct Insert {
    SliceRange slice;
    std::uint64_t pos = 0;
    friend bool operator==(const Insert&, const Insert&) = default;
  };
  struct InsertText {
    BytesSlice slice;  // the UTF-8 bytes in the document's text store
    std::uint32_t unicode_start = 0;
    std::uint32_t unicode_len = 0;
    std::uint32_t pos = 0;
    friend bool operator==(const InsertText&, const InsertText&) = default;
  };
  struct Delete {
    DeleteSpanWithId span;
    friend bool operator==(const Delete&, const Delete&) = default;
  };
  struct Move {
    std::uint32_t from = 0;
    IdLp elem_id;
    std::uint32_t to = 0;
    friend bool operator==(const Move&, const Move&) = default;
  };
  struct Set {
    IdLp elem_id;
    QuibValue value;
    friend bool operator==(const Set&, const Set&) = default;
  };
  struct StyleStart {
    std::uint32_t start = 0;
    std::uint32_t end = 0;
    InternalString key;
    QuibValue value;
    TextStyleInfo info;
    friend bool operator==(const StyleStart&, const StyleStart&) = default;
  };
  struct StyleEnd {
    friend bool operator==(const StyleEnd&, const StyleEnd&) = default;
  };
  using Variant = std::variant<Insert, InsertText, Delete, Move, Set, StyleStart, StyleEnd>;

  template <class V>
    requires std::is_constructible_v<Variant, V>
  ListOpContent(V v) : v_(std::move(v)) {}

  template <class V>
  bool is() const { return std::holds_alternative<V>(v_); }
  template <class V>
  const V* get_if() const { return std::get_if<V>(&v_); }
  template <class V>
  V* get_if_mut() { return std::get_if<V>(&v_); }
  const Variant& variant() const { return v_; }

  std::uint64_t atom_len() const;
  // Whether `next` continues this content so that the two form one op.
  bool can_merge(const ListOpContent& next) const;
  // Folds `next` into this content. Requires: can_merge(next).
  void merge(const ListOpContent& next);
  // The content narrowed to atoms from..to.
  // Requires: from < to <= atom_len().
  ListOpContent slice(std::uint64_t from, std::uint64_t to) const;

  friend bool operator==(const ListOpContent&, const ListOpContent&) = default;

 private:
  Variant v_;
};

// A map edit: set `key` to `value`, or delete it (no value).
struct MapSet {
  InternalString key;
  std::optional<QuibValue> value;
  friend bool operator==(const MapSet&, const MapSet&) = default;
};

// A tree edit. parent: none = under the root; TreeID::delete_root() =
// deleted.
class TreeOp {
 public:
  struct Create {
    TreeID target;
    std::optional<TreeID> parent;
    FractionalIndex position;
  };
  struct Move {
    TreeID target;
    std::optional<TreeID> parent;
    FractionalIndex position;
  };
  struct Delete {
    TreeID target;
  };
  using Variant = std::variant<Create, Move, Delete>;

  template <class V>
    requires std::is_constructible_v<Variant, V>
  TreeOp(V v) : v_(std::move(v)) {}
  const Variant& variant() const { return v_; }
  template <class V>
  const V* get_if() const { return std::get_if<V>(&v_); }
  TreeID target() const;
  // The parent the op moves the target under (none: the root); a delete
  // moves it under the deleted root.
  std::optional<TreeID> parent() const;
  const FractionalIndex* position() const;

 private:
  Variant v_;
};

// The content of an op of a container kind this engine does not know; kept
// and re-encoded unchanged.
struct UnknownOpContent {
  std::int32_t prop = 0;
  std::shared_ptr<const StoredOpValue> value;
};

// The edit, by container kind: List, Map, Tree, Unknown.
class OpContent {
 public:
  using Variant = std::variant<ListOpContent, MapSet, std::shared_ptr<const TreeOp>, UnknownOpContent>;

  OpContent(ListOpContent c) : v_(std::move(c)) {}
  OpContent(MapSet m) : v_(std::move(m)) {}
  OpContent(std::shared_ptr<const TreeOp> t) : v_(std::move(t)) {}
  OpContent(TreeOp t) : v_(std::make_shared<const TreeOp>(std::move(t))) {}
  OpContent(UnknownOpContent u) : v_(std::move(u)) {}
  // From a list variant (ListOpContent::Insert{...}) or a tree variant.
  template <class V>
    requires std::is_constructible_v<ListOpContent::Variant, V>
  OpContent(V v) : v_(ListOpContent(std::move(v))) {}
  template <class V>
    requires std::is_constructible_v<TreeOp::Variant, V>
  OpContent(V v) : v_(std::make_shared<const TreeOp>(std::move(v))) {}

  const Variant& variant() const { return v_; }
  const ListOpContent* as_list() const { return std::get_if<ListOpContent>(&v_); }
  ListOpContent* as_list_mut() { return std::get_if<ListOpContent>(&v_); }
  const MapSet* as_map() const { return std::get_if<MapSet>(&v_); }
  const TreeOp* as_tree() const {
    const auto* p = std::get_if<std::shared_ptr<const TreeOp>>(&v_);
    return p ? p->get() : nullptr;
  }
  const std::shared_ptr<const TreeOp>* as_tree_shared() const {
    return std::get_if<std::shared_ptr<const TreeOp>>(&v_);
  }
  const UnknownOpContent* as_unknown() const { return std::get_if<UnknownOpContent>(&v_); }

  std::uint64_t atom_len() const;
  // List contents: ListOpContent::slice; the other kinds only (0, 1), a copy.
  OpContent slice(std::uint64_t from, std::uint64_t to) const;

 private:
  Variant v_;
};

struct Op {
  OpContent content;
  Counter counter = 0;
  ContainerIdx container;

  Op(OpContent c, Counter ctr, ContainerIdx idx) : content(std::move(c)), counter(ctr), container(idx) {}

  // The atom length, which must fit a Counter (stops the process otherwise).
  Counter atom_len() const;
  // The first counter past the op.
  Counter ctr_end() const { return wrapping_add(counter, atom_len()); }
  // Same container, `next` starting at ctr_end(), list contents that
  // continue each other.
  bool can_merge(const Op& next) const;
  // The op for atoms from..to. Requires: from < to <= atom_len().
  Op slice(std::uint64_t from, std::uint64_t to) const;
};

void debug_fmt(DebugOut& out, const SliceRange& r);
void debug_fmt(DebugOut& out, const TextStyleInfo& info);
void debug_fmt(DebugOut& out, const DeleteSpan& s);
void debug_fmt(DebugOut& out, const DeleteSpanWithId& s);
void debug_fmt(DebugOut& out, const ListOpContent& c);
void debug_fmt(DebugOut& out, const MapSet& m);
void debug_fmt(DebugOut& out, const TreeOp& t);
void debug_fmt(DebugOut& out, const OpContent& c);
void debug_fmt(DebugOut& out, const Op& op);

}  // namespace quib

QUIB_FMT_DEBUG(quib::ListOpContent);
QUIB_FMT_DEBUG(quib::OpContent);
QUIB_FMT_DEBUG(quib::Op);
QUIB_FMT_DEBUG(quib::DeleteSpan);
QUIB_FMT_DEBUG(quib::DeleteSpanWithId);
