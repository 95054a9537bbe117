// The diff cases that container states apply or record, and the insert runs
// of the text tracker's id-to-cursor map with their ranged iteration.
//
// The payload of each diff case is defined by the subsystem that computes it
// (diff calculation, the sequence CRDT, the states); here every case exists
// from the start, so that those subsystems add behaviour, not cases. A
// payload is held shared and immutable: copying a diff shares its payload.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <variant>

#include "engine/common/debug.h"
#include "engine/common/id.h"

namespace quib {

// Payloads, defined with the code that builds them.
struct ListRawDiff;            // list delta in internal form (ranges of the value list)
struct RichtextRawDiff;        // raw rich-text delta rope
struct MapDelta;               // map updates with their Lamport stamps
struct TreeDelta;              // tree node changes in internal form
struct TreeDiff;               // tree node creations, moves and deletions, by index
struct MovableListInnerDelta;  // movable-list delta plus element updates
struct ListEventDiff;          // list delta of values and handlers, for subscribers
struct TextEventDiff;          // text delta with attributes, for subscribers
struct ResolvedMapDelta;       // map updates resolved to values and handlers

namespace diff_detail {

template <class P>
void print_payload(DebugOut& out, const void* p) {
  debug_fmt(out, *static_cast<const P*>(p));
}

// A case of a per-container diff: its payload, shared. The payload's
// diagnostic form is bound where the case is built (where the payload type is
// complete), so diffs print wherever they travel.
template <class Payload>
struct Case {
  Case() = default;
  explicit Case(std::shared_ptr<const Payload> p) : payload(std::move(p)), print(&print_payload<Payload>) {}

  std::shared_ptr<const Payload> payload;
  void (*print)(DebugOut&, const void*) = nullptr;
};
struct NoPayload {};

struct BoundPayload {
  void (*print)(DebugOut&, const void*);
  const void* payload;
};
inline void debug_fmt(DebugOut& out, const BoundPayload& b) { b.print(out, b.payload); }

// The variant name, then the payload's form in parentheses.
template <class Payload>
void write_case(DebugOut& out, std::string_view name, const Case<Payload>& c) {
  DebugTuple t(out, name);
  if (c.payload && c.print) t.field(BoundPayload{c.print, c.payload.get()});
  t.finish();
}

}  // namespace diff_detail

// The per-container diff in internal form.
class RawDiff {
 public:
  struct ListRaw : diff_detail::Case<ListRawDiff> {
    using Case::Case;
  };
  struct RichtextRaw : diff_detail::Case<RichtextRawDiff> {
    using Case::Case;
  };
  struct Map : diff_detail::Case<MapDelta> {
    using Case::Case;
  };
  struct Tree : diff_detail::Case<TreeDelta> {
    using Case::Case;
  };
  struct MovableList : diff_detail::Case<MovableListInnerDelta> {
    using Case::Case;
  };
  struct Unknown : diff_detail::NoPayload {};
  using Variant = std::variant<ListRaw, RichtextRaw, Map, Tree, MovableList, Unknown>;

  template <class V>
    requires std::is_constructible_v<Variant, V>
  RawDiff(V v) : v_(std::move(v)) {}
  const Variant& variant() const { return v_; }
  template <class V>
  const V* get_if() const { return std::get_if<V>(&v_); }
  std::string_view name() const {
    constexpr std::string_view kNames[] = {"ListRaw", "RichtextRaw", "Map", "Tree", "MovableList", "Unknown"};
    return kNames[v_.index()];
  }

 private:
  Variant v_;
};

// The per-container diff given to subscribers.
class EventDiff {
 public:
  struct List : diff_detail::Case<ListEventDiff> {
    using Case::Case;
  };
  struct Text : diff_detail::Case<TextEventDiff> {
    using Case::Case;
  };
  struct Map : diff_detail::Case<ResolvedMapDelta> {
    using Case::Case;
  };
  struct Tree : diff_detail::Case<TreeDiff> {
    using Case::Case;
  };
  struct Unknown : diff_detail::NoPayload {};
  using Variant = std::variant<List, Text, Map, Tree, Unknown>;

  template <class V>
    requires std::is_constructible_v<Variant, V>
  EventDiff(V v) : v_(std::move(v)) {}
  const Variant& variant() const { return v_; }
  template <class V>
  const V* get_if() const { return std::get_if<V>(&v_); }
  std::string_view name() const {
    constexpr std::string_view kNames[] = {"List", "Text", "Map", "Tree", "Unknown"};
    return kNames[v_.index()];
  }

 private:
  Variant v_;
};

// What a container state is given to apply or to record.
class StateDiff {
 public:
  struct None {};
  using Variant = std::variant<None, RawDiff, EventDiff>;

  StateDiff() : v_(None{}) {}
  StateDiff(RawDiff d) : v_(std::move(d)) {}
  StateDiff(EventDiff d) : v_(std::move(d)) {}

  bool is_none() const { return std::holds_alternative<None>(v_); }
  const RawDiff* as_internal() const { return std::get_if<RawDiff>(&v_); }
  const EventDiff* as_external() const { return std::get_if<EventDiff>(&v_); }
  const Variant& variant() const { return v_; }

 private:
  Variant v_;
};

// Diagnostic forms: ListRaw(..), Unknown; Internal(..), External(..), None.
// Templates so that a payload's form is looked up where the payload type is
// complete.
template <class D>
  requires std::same_as<D, RawDiff> || std::same_as<D, EventDiff>
void debug_fmt(DebugOut& out, const D& d) {
  std::visit(
      [&](const auto& c) {
        if constexpr (std::is_base_of_v<diff_detail::NoPayload, std::decay_t<decltype(c)>>) {
          out.write(d.name());
        } else {
          diff_detail::write_case(out, d.name(), c);
        }
      },
      d.variant());
}

template <class D>
  requires std::same_as<D, StateDiff>
void debug_fmt(DebugOut& out, const D& d) {
  if (const auto* raw = d.as_internal()) {
    DebugTuple(out, "Internal").field(*raw).finish();
  } else if (const auto* ev = d.as_external()) {
    DebugTuple(out, "External").field(*ev).finish();
  } else {
    out.write("None");
  }
}

// ---- Insert runs of the id-to-cursor map ------------------------------------------

namespace id_to_cursor {

// `len` consecutive counters (atoms) whose elements sit in one leaf of the
// tracker's rope. `Leaf` is the rope's leaf handle.
template <class Leaf>
struct Insert {
  Leaf leaf;
  std::uint32_t len = 0;
};

template <class Leaf>
void debug_fmt(DebugOut& out, const Insert<Leaf>& run) {
  DebugStruct(out, "Insert").field("leaf", run.leaf).field("len", run.len).finish();
}

// An item of the ranged iteration: the ids start..end of `peer` and the leaf
// that holds them.
template <class Leaf>
struct InsertCursor {
  IdSpan id_span;
  Leaf leaf;
};

// Walks the runs of one fragment (its first atom at counter `base`), yielding
// each run clipped to low..high and skipping runs whose clipped range is
// empty. The runs are borrowed and must outlive the iteration.
template <class Leaf>
class InsertRunIter {
 public:
  InsertRunIter(std::span<const Insert<Leaf>> runs, PeerID peer, Counter base, Counter low, Counter high)
      : runs_(runs), peer_(peer), base_(base), low_(low), high_(high) {}

  std::optional<InsertCursor<Leaf>> next() {
    while (next_run_ < runs_.size()) {
      const Insert<Leaf>& run = runs_[next_run_++];
      Counter start = wrapping_add(base_, offset_);
      Counter end = wrapping_add(start, run.len);
      offset_ = wrapping_add(offset_, run.len);
      Counter s = clip(start), e = clip(end);
      if (s == e) continue;
      return InsertCursor<Leaf>{IdSpan(peer_, s, e), run.leaf};
    }
    return std::nullopt;
  }

  // Skips n non-empty items, then returns what next() would.
  std::optional<InsertCursor<Leaf>> nth(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      if (!next()) return std::nullopt;
    }
    return next();
  }

  // At most the number of runs not yet visited.
  std::size_t size_hint() const { return runs_.size() - next_run_; }

 private:
  Counter clip(Counter c) const { return std::min(std::max(c, low_), high_); }

  std::span<const Insert<Leaf>> runs_;
  std::size_t next_run_ = 0;
  PeerID peer_;
  Counter base_;
  Counter offset_ = 0;
  Counter low_, high_;
};

}  // namespace id_to_cursor

}  // namespace quib
