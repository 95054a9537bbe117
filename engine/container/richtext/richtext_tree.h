// RichtextTree: the materialised content of one Text container: its
// characters in document order as text chunks, a zero-width style anchor
// wherever a style range starts or ends, and the style ranges over them.
//
// Edits take entity positions: every character counts one and every style
// anchor counts one. Every mark or unmark op is present as one Start anchor
// and, after it, one End anchor sharing its StyleOp; the style ranges carry
// the op from the Start anchor to the End anchor, both included. An anchor
// never merges with text, so no text chunk spans a style boundary.
//
// Positions in other measures (UTF-8 bytes, characters, UTF-16 units, event
// positions) are converted at the edge by the conversions below, which place
// text typed at a style boundary on the side the style's expand flags ask
// for. A conversion remembers the leaf it found (the cursor cache), so a run
// of edits at one place costs one walk inside that leaf; every edit but a
// text insert empties the cache, so it is never stale.
//
// Failures: positions are validated by the callers (the text handler against
// the container's length, the rich-text state against the diff). A breach
// here is a broken invariant and stops the process. Byte and UTF-16
// positions inside a character are the callers' input and are returned as
// UTF8InUnicodeCodePoint / UTF16InUnicodeCodePoint.
//
// Thread safety: none; the tree belongs to one container state, used under
// the document state's lock. Conversions change the cache, so even they take
// the tree for writing.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/btree/btree.h"
#include "engine/common/error.h"
#include "engine/common/string_slice.h"
#include "engine/container/richtext/richtext_state_chunk.h"
#include "engine/container/richtext/style_range_map.h"

namespace quib {

struct RichtextChunkKind {
  using Elem = RichtextStateChunk;
  using Cache = PosCache;
  static std::uint64_t rle_len(const Elem& e) { return e.rle_len(); }
  static Cache element_cache(const Elem& e) { return PosCache::of(e); }
  static bool can_merge(const Elem& a, const Elem& b) { return a.can_merge(b); }
  static void merge_right(Elem& a, Elem&& b) { a.merge_right(b); }
  static void merge_left(Elem& a, Elem&& b) { a.merge_left(b); }
  static Elem split_at(Elem& e, std::uint64_t at) { return e.split(static_cast<std::uint32_t>(at)); }
};

using RichtextBTree = BTree<RichtextChunkKind>;

// What drain_by_entity_index reports.
struct DrainResult {
  // Set when an End anchor was removed: the text that lost a style, in
  // entity positions of the tree after the removal and in event positions.
  struct StyleRange {
    std::uint64_t entity_start = 0;
    std::uint64_t entity_end = 0;
    std::uint64_t event_start = 0;
    std::uint64_t event_end = 0;
    friend bool operator==(const StyleRange&, const StyleRange&) = default;
  };
  std::optional<StyleRange> style_range;
  // Event positions of the first removed entity and just after the removed
  // text.
  std::uint64_t event_start = 0;
  std::uint64_t event_end = 0;
};

// One piece of the text between two positions, for building ops: the id of
// its first character, its entity range and its length in characters.
struct TextEntityPiece {
  PeerID peer = 0;
  Counter counter = 0;
  std::uint64_t entity_start = 0;
  std::uint64_t entity_end = 0;
  std::uint64_t len = 0;
  friend bool operator==(const TextEntityPiece&, const TextEntityPiece&) = default;
};

// A piece of an entity range lying inside one element and one style run:
// the element, the piece's offset and length inside it, and the style set.
struct RichtextRangePiece {
  const RichtextStateChunk* elem = nullptr;
  std::uint64_t offset = 0;
  std::uint64_t len = 0;
  const Styles* styles = nullptr;
};

class RichtextTree {
 public:
  RichtextTree() = default;
  // A tree over elements in document order (built in one pass); no style
  // ranges yet.
  explicit RichtextTree(std::vector<RichtextStateChunk> elems);
  RichtextTree(const RichtextTree&) = delete;
  RichtextTree& operator=(const RichtextTree&) = delete;
  RichtextTree(RichtextTree&&) = default;
  RichtextTree& operator=(RichtextTree&&) = default;

  bool is_empty() const { return tree_.is_empty(); }
  const PosCache& total() const { return tree_.total_cache(); }
  std::uint64_t len_entity() const { return static_cast<std::uint32_t>(total().entity_len); }
  // The length in one measure.
  std::uint64_t len(PosType measure) const { return static_cast<std::uint32_t>(total().get(measure)); }
  const RichtextBTree& btree() const { return tree_; }
  const StyleRangeMap* style_ranges() const { return style_ranges_ ? &*style_ranges_ : nullptr; }

  // ---- Edits (entity positions). -------------------------------------------

  // Inserts the text of `bytes` so that its first character gets entity
  // position `pos`, offering it to the element on its left first (typing at
  // the end of a run extends that run's chunk). Returns where the text
  // begins. Requires: pos <= len_entity(); the bytes are UTF-8.
  Cursor insert_text_at_entity_index(std::uint64_t pos, BytesSlice bytes, IdFull id);
  // As above, for a chunk already made. Requires: a non-empty chunk.
  Cursor insert_text_at_entity_index(std::uint64_t pos, TextChunk chunk);

  // Inserts a text chunk or a style anchor at `pos`. Returns the event
  // position of `pos` before the insert and the style set the new run got
  // (valid until the next edit). Requires: pos <= len_entity().
  std::pair<std::uint64_t, const Styles*> insert_elem_at_entity_index(std::uint64_t pos, RichtextStateChunk elem);

  // Removes [pos, pos + len). Every removed element (for a range inside one
  // chunk, the removed slice) goes to `on_removed` in order when given.
  // Requires: pos + len <= len_entity().
  DrainResult drain_by_entity_index(std::uint64_t pos, std::uint64_t len,
                                    const std::function<void(RichtextStateChunk)>& on_removed = {});

  // Puts the style's anchors around [start, end) and annotates the style
  // ranges from the Start anchor to the End anchor. Requires: a non-empty
  // tree; start <= end <= len_entity().
  void mark(std::uint64_t start, std::uint64_t end, StyleOpRef style);

  // Annotates the style ranges over [start, end) (the anchors exist).
  void annotate_style_range(std::uint64_t start, std::uint64_t end, StyleOpRef style);

  // As annotate_style_range, returning each style run the annotation passed
  // over: its attributes with the new style added, and its entity range.
  // The pieces cover [start, end) exactly.
  struct AnnotatedPiece {
    StyleMeta meta;
    std::uint64_t start = 0;
    std::uint64_t end = 0;
  };
  std::vector<AnnotatedPiece> annotate_and_collect(std::uint64_t start, std::uint64_t end, StyleOpRef style);

  // ---- Reading. ----------------------------------------------------------------

  // Each text chunk in order with the attributes of the style run covering
  // it; anchors yield nothing. Borrows the tree: no edit while it lives.
  class Iter {
   public:
    struct Item {
      StringSlice text;
      StyleMeta attributes;
    };
    std::optional<Item> next();

   private:
    friend class RichtextTree;
    Iter(const RichtextTree& tree);
    void fetch_range();

    RichtextBTree::Iter elems_;
    std::optional<StyleRangeMap::StyledRangeIter> ranges_;
    std::optional<StyleRangeMap::StyledRangeIter::Item> range_;
    StyleMeta range_meta_;
    std::uint64_t pos_ = 0;
  };
  Iter iter() const { return Iter(*this); }

  // Every element in order.
  RichtextBTree::Iter elements() const { return tree_.iter(); }

  // Calls `visit` with the pieces of [start, end), in order.
  // Requires: start < end <= len_entity().
  void iter_range(std::uint64_t start, std::uint64_t end,
                  const std::function<void(const RichtextRangePiece&)>& visit) const;

  // ---- Positions. ----------------------------------------------------------

  // Where text inserted at `pos` of `measure` goes among the entities, and
  // the cursor there (none only for an empty tree, where the position is 0).
  // At a style boundary the text goes after every End anchor whose style
  // does not expand after, and before the first Start anchor or End anchor
  // of a style that does. Positions past the end give the end.
  QuibResult<std::pair<std::uint64_t, std::optional<Cursor>>> index_to_entity_index(std::uint64_t pos,
                                                                                   PosType measure);
  // The event position (characters before it) of `pos` of `measure`.
  QuibResult<std::uint64_t> index_to_event_index(std::uint64_t pos, PosType measure) const;
  // The pieces of text in [pos, pos + len) of `measure`, merged where ids
  // and entity positions continue; empty when the range passes the end.
  QuibResult<std::vector<TextEntityPiece>> get_text_entity_ranges(std::uint64_t pos, std::uint64_t len,
                                                                  PosType measure);
  // The entity range of [start, end) of `measure` and, when the text has
  // any style, the style set of the one run holding it (none when it spans
  // runs). The set is valid until the next edit.
  struct EntityRangeAndStyles {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    const Styles* styles = nullptr;
  };
  QuibResult<EntityRangeAndStyles> get_entity_range_and_styles(std::uint64_t start, std::uint64_t end,
                                                               PosType measure);

  // The cursor cache's answer for `pos` of `measure`, or none (which leaves
  // the cache empty).
  std::optional<Cursor> cached_cursor(std::uint64_t pos, PosType measure);

  // The event position of entity position `pos` (0 on an empty tree).
  std::uint64_t event_index_of_entity(std::uint64_t pos) const;
  // The cursor at entity position `pos` (offset 0 of the element holding it,
  // or the end of the last element) and its event position.
  // Requires: a non-empty tree, pos <= len_entity().
  std::pair<Cursor, std::uint64_t> entity_cursor(std::uint64_t pos) const;
  // Where `leaf` starts, in every measure.
  PosCache leaf_start(LeafIndex leaf) const;

 private:
  // The leaf last found and its start in each measure asked for so far.
  struct CursorCache {
    std::optional<LeafIndex> leaf;
    std::array<std::uint64_t, 5> starts{};
    std::uint8_t known = 0;  // bit m: starts[m] is recorded
    // Where the leaf was among its parent's children when typing last
    // merged into it; a guess the tree checks.
    std::uint8_t slot = 0;

    const std::uint64_t* start(PosType m) const {
      return known & (1u << static_cast<unsigned>(m)) ? &starts[static_cast<unsigned>(m)] : nullptr;
    }
    void set_start(PosType m, std::uint64_t v) {
      starts[static_cast<unsigned>(m)] = v;
      known |= static_cast<std::uint8_t>(1u << static_cast<unsigned>(m));
    }
  };

  void clear_cache() { cache_ = CursorCache(); }
  // The cached leaf's start in `m`, computed and recorded when absent.
  std::uint64_t cached_start(PosType m);
  // Points the cache at `leaf` (its starts kept when it already was there)
  // and records the leaf's entity start.
  void fill_cache(LeafIndex leaf, std::uint64_t entity_start);
  // Where text inserted just after `e` (at `leaf`) goes before the anchor
  // walk: the next leaf when it is an anchor (the walk then runs from it),
  // else the end of `e`.
  std::pair<Cursor, bool> after_element(LeafIndex leaf, const RichtextStateChunk& e) const;
  StyleRangeMap& ensure_style_ranges();

  RichtextBTree tree_;
  std::optional<StyleRangeMap> style_ranges_;
  CursorCache cache_;
};

}  // namespace quib
