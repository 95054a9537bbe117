/*
 * Records one outcome per read, either a bool or an error, and checks that writing one index
 * leaves the others alone and that the latest write to an index wins, whether it replaces a value
 * or an error.
 */
#include "engine/common/batch_results.h"

#include <gtest/gtest.h>

#include <string>

namespace quib {
namespace {

TEST(BatchResults, EachReadKeepsItsOwnOutcome) {
  BatchResults<std::string> results(5);
  results.set(0, true);
  results.fail(3, "third");
  results.assign(1, std::unexpected(std::string("first")));
  results.assign(4, true);
  results.assign(1, std::unexpected(std::string("first again")));  // the latest holds

  // Index 2 is never written and reads as false, the default, which failed() must not confuse with
  // an error.
  const std::expected<bool, std::string> want[] = {true, std::unexpected("first again"), false,
                                                   std::unexpected("third"), true};
  ASSERT_EQ(results.size(), 5u);
  for (std::size_t i = 0; i < results.size(); ++i) {
    EXPECT_EQ(results[i], want[i]) << i;
    EXPECT_EQ(results.failed(i), !want[i].has_value()) << i;
  }
  results.set(3, false);  // a later outcome replaces a failure
  EXPECT_EQ(results[3], false);
  EXPECT_TRUE(BatchResults<std::string>(0).empty());
  EXPECT_EQ(BatchResults<std::string>(2, true)[1], true);
}

}  // namespace
}  // namespace quib
