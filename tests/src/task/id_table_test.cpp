#include "src/task/id_table.h"

#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kiv {
namespace {

// The table against a std::map of first positions, over ids drawn from a
// small alphabet so that repeats, prefixes of one another and the empty id
// all occur, each table given exactly the ids it was made for.
TEST(IdTable, FindsTheFirstPositionOfEveryIdAsAMapDoes) {
  std::mt19937 rng(11);
  for (std::size_t count : {0u, 1u, 2u, 3u, 7u, 64u, 1000u, 5461u}) {
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < count; ++i) {
      std::string id(rng() % 9, 'a');
      for (char& c : id) c = static_cast<char>('a' + rng() % 3);
      ids.push_back(id);
    }
    IdTable table(count);
    std::map<std::string, std::uint32_t> first;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      auto [it, inserted] = first.emplace(ids[i], static_cast<std::uint32_t>(i));
      auto earlier = table.add(ids[i]);
      if (inserted) {
        EXPECT_FALSE(earlier) << count << " " << i;
      } else {
        EXPECT_EQ(earlier, it->second) << count << " " << i;
      }
    }
    for (const std::string& probe : {std::string(), std::string("a"), std::string("abc"), std::string("cccc"),
                                     std::string("ccccc"), std::string("d")}) {
      auto it = first.find(probe);
      EXPECT_EQ(table.find(probe), it == first.end() ? std::nullopt : std::optional(it->second))
          << count << " '" << probe << "'";
    }
    for (const auto& [id, position] : first) EXPECT_EQ(table.find(id), position) << count << " '" << id << "'";
  }
}

TEST(IdTableDeathTest, MoreIdsThanItWasMadeForStopTheProcess) {
  IdTable table(2);
  table.add("a");
  table.add("b");
  EXPECT_DEATH(table.add("c"), "no more ids than it was made for");
}

}  // namespace
}  // namespace kiv
