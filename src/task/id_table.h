// Positions of task ids, found by hashing.
//
// Each slot of the open-addressed table holds an id's hash, where its
// bytes lie and its position, so a lookup reads about one slot and then
// compares the bytes of the one id it names; a search through sorted ids
// reads a dozen ids at scattered places for each lookup instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace kiv {

class IdTable {
 public:
  // Room for `count` ids, added with add().
  explicit IdTable(std::size_t count);

  IdTable(const IdTable&) = delete;
  IdTable& operator=(const IdTable&) = delete;

  // Gives `id` the next position (0 for the first call, then 1, ...).
  // Returns the position of an equal id added before, whose position then
  // stays the one found, or none when the id is new. The bytes `id` views
  // must outlive the table. Requires: fewer than `count` ids added so far.
  std::optional<std::uint32_t> add(std::string_view id);

  // The position of the first id added equal to `id` byte for byte, or none.
  std::optional<std::uint32_t> find(std::string_view id) const;

 private:
  struct Slot {
    std::uint64_t hash = 0;
    const char* data = nullptr;
    std::uint32_t size = 0;
    std::uint32_t position = kEmpty;
  };
  static constexpr std::uint32_t kEmpty = UINT32_MAX;

  // The slot holding `id`, or the empty one where it would go.
  std::size_t probe(std::string_view id, std::uint64_t hash) const;

  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  std::size_t count_ = 0;
  std::uint32_t added_ = 0;
};

}  // namespace kiv
