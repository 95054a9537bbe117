// Converting runs given in entity positions of a rich-text tree (characters
// plus one per style anchor) into the event lengths of text events (anchors
// count nothing), when the runs come in increasing order.
//
// EntityIndexQueryCache remembers the element it found last, so runs that
// fall in one element cost no descent from the root. EntityRangeIter turns a
// list of runs into (run, event length) pairs, leaving out runs that cover
// only anchors. Both borrow the tree, which must not change while they live.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "engine/container/richtext/richtext_tree.h"

namespace quib {

class EntityIndexQueryCache {
 public:
  explicit EntityIndexQueryCache(const RichtextTree& tree) : tree_(tree) {}

  // The event position of entity position `entity`. Requires: entity is not
  // below the one asked last (the process stops), and lies within the tree.
  std::uint64_t query(std::uint64_t entity);

 private:
  struct Last {
    LeafIndex leaf;
    std::uint64_t offset = 0;       // inside the element
    std::uint64_t entity = 0;       // asked
    std::uint64_t event = 0;        // returned
    std::uint64_t leaf_event = 0;   // where the element starts, in events
    std::uint64_t elem_len = 0;     // the element's entity length
    bool is_text = false;
  };
  const RichtextTree& tree_;
  std::optional<Last> last_;
};

// A run to convert: a payload and its entity range [start, end).
template <class Payload>
struct EntityRun {
  Payload payload;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};

template <class Payload>
class EntityRangeIter {
 public:
  EntityRangeIter(std::span<const EntityRun<Payload>> runs, EntityIndexQueryCache& cache)
      : runs_(runs), cache_(cache) {}

  // The next run whose event length is not 0, with that length.
  std::optional<std::pair<const Payload*, std::uint64_t>> next() {
    while (next_ < runs_.size()) {
      const EntityRun<Payload>& run = runs_[next_++];
      std::uint64_t a = cache_.query(run.start);
      std::uint64_t b = cache_.query(run.end);
      if (a == b) continue;
      return std::pair<const Payload*, std::uint64_t>{&run.payload, b - a};
    }
    return std::nullopt;
  }

 private:
  std::span<const EntityRun<Payload>> runs_;
  std::size_t next_ = 0;
  EntityIndexQueryCache& cache_;
};

}  // namespace quib
