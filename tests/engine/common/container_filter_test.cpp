/*
 * Builds a filter from three raw container indexes and probes it: the listed 3 and 0x08000001
 * pass, the unlisted 4 and 0 do not, and 0xB8000005 is refused although the list contains it.
 */
#include "engine/common/container_filter.h"

#include <vector>

#include <gtest/gtest.h>

namespace quib {
namespace {

TEST(ContainerListFilter, Membership) {
  auto idx = [](std::uint32_t raw) { return ContainerIdx::from_u32(raw); };
  std::vector<ContainerIdx> list = {idx(3), idx(0x08000001), idx(0xB8000005)};
  ContainerListFilter filter(list);
  struct Case {
    std::uint32_t raw;
    bool want;
  };
  const Case cases[] = {
      {3, true}, {0x08000001, true}, {4, false}, {0, false},
      // Unknown kinds never pass, even when listed.
      {0xB8000005, false},
  };
  for (const auto& c : cases) EXPECT_EQ(filter(idx(c.raw)), c.want) << std::hex << c.raw;
}

}  // namespace
}  // namespace quib
