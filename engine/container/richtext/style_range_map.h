// StyleRangeMap: which style ops cover each entity position of a rich-text
// tree (characters plus one per style anchor), as runs of equal style sets.
//
// A mark's run goes from its Start anchor to its End anchor, both included.
// The map starts as one style-less run of 2^62 - 1 positions, so it is
// always longer than the text and positions past the text lie in a
// style-less run. Until the first annotation (has_any_style) inserts,
// deletes and queries change and report nothing.
//
// Positions given to the map lie within its rich-text tree, far below the
// map's length; a lookup that finds no run is a broken invariant and stops
// the process. No call returns an error.
//
// References to Styles returned here stay valid until the next edit of the
// map.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "engine/btree/btree.h"
#include "engine/container/richtext/styles.h"

namespace quib {

// One run of the map.
struct StyleRangeElem {
  Styles styles;
  std::uint64_t len = 0;
};

// Elem { styles: .., len: 3 }: the run's type prints under the name the
// map gives it.
inline void debug_fmt(DebugOut& out, const StyleRangeElem& e) {
  DebugStruct(out, "Elem").field("styles", e.styles).field("len", e.len).finish();
}

struct StyleRangeKind {
  using Elem = StyleRangeElem;
  using Cache = std::uint64_t;
  static std::uint64_t rle_len(const Elem& e) { return e.len; }
  static Cache element_cache(const Elem& e) { return e.len; }
  // An empty range covers no position, so its styles matter to none and any
  // range can take it in.
  static bool can_merge(const Elem& a, const Elem& b) { return b.len == 0 || a.styles == b.styles; }
  static void merge_right(Elem& a, Elem&& b) { a.len += b.len; }
  static void merge_left(Elem& a, Elem&& b) { a.len += b.len; }
  static bool try_insert(Elem& e, std::uint64_t, Elem& n) {
    if (!(e.styles == n.styles)) return false;
    e.len += n.len;
    return true;
  }
  static Elem split_at(Elem& e, std::uint64_t at) {
    Elem right{e.styles, e.len - at};
    e.len = at;
    return right;
  }
};

class StyleRangeMap {
 public:
  static constexpr std::uint64_t kInitialLen = (std::uint64_t{1} << 62) - 1;

  // One style-less run; has_any_style false.
  StyleRangeMap();
  StyleRangeMap(const StyleRangeMap&) = delete;
  StyleRangeMap& operator=(const StyleRangeMap&) = delete;
  StyleRangeMap(StyleRangeMap&&) = default;
  StyleRangeMap& operator=(StyleRangeMap&&) = default;

  bool has_any_style() const { return has_any_style_; }

  // Adds `style` to every position of [start, end). The callback, when
  // given, sees each run touched (after the op was added) and its length,
  // in order. Requires: start <= end.
  void annotate(std::uint64_t start, std::uint64_t end, StyleOpRef style,
                const std::function<void(const Styles&, std::uint64_t)>& callback = {});

  // Makes room for `len` positions at `pos` and returns the style set they
  // got: inside a run its set, at a boundary the ops both neighbours hold,
  // at 0 and at the end none.
  const Styles& insert(std::uint64_t pos, std::uint64_t len);

  // Removes positions [start, end).
  void delete_range(std::uint64_t start, std::uint64_t end);

  // Takes `style` off the runs that end at `pos` (its End anchor), walking
  // back while runs hold it; returns the start of the earliest run that
  // lost it (pos + 1 when none did).
  std::uint64_t remove_style(const StyleOp& style, std::uint64_t pos);

  // The attributes text inserted at `pos` would get.
  StyleMeta get_styles_for_insert(std::uint64_t pos) const;

  // The style set when [start, end) lies inside one run, else none.
  // Requires: start < end.
  const Styles* get_styles_of_range(std::uint64_t start, std::uint64_t end) const;

  // Whether any run meeting [start, end) holds `key` (null values count).
  bool range_has_style_key(std::uint64_t start, std::uint64_t end, std::string_view key) const;

  // One run clipped to a range: its style set and the clipped length.
  struct RangePiece {
    const Styles* styles;
    std::uint64_t len;
  };
  // Calls `visit` with every run covering [start, end), clipped, in order.
  void iter_range(std::uint64_t start, std::uint64_t end, const std::function<void(const RangePiece&)>& visit) const;

  // Every run whose style set is not empty, with its range [start, end), in
  // order. Borrows the map: no edit while it lives.
  class StyledRangeIter {
   public:
    struct Item {
      std::uint64_t start;
      std::uint64_t end;
      const Styles* styles;
    };
    std::optional<Item> next();

   private:
    friend class StyleRangeMap;
    explicit StyledRangeIter(BTree<StyleRangeKind>::Iter it) : it_(std::move(it)) {}
    BTree<StyleRangeKind>::Iter it_;
    std::uint64_t pos_ = 0;
  };
  StyledRangeIter styled_ranges() const { return StyledRangeIter(tree_.iter()); }

  // The runs in order (for tests and diagnostics).
  BTree<StyleRangeKind>::Iter runs() const { return tree_.iter(); }

 private:
  // The run holding `pos`.
  Cursor find(std::uint64_t pos) const;
  const Styles& styles_at(const Cursor& c) const { return tree_.get_elem(c.leaf)->styles; }

  BTree<StyleRangeKind> tree_;
  bool has_any_style_ = false;
};

}  // namespace quib
