#include "engine/common/container_idx.h"

#include <string>

#include <gtest/gtest.h>

namespace quib {
namespace {

TEST(ContainerIdx, PackAndReadBack) {
  struct Case {
    ContainerType type;
    std::uint32_t position;
    std::uint32_t raw;
    std::string text;
  };
  const Case cases[] = {
      {ContainerType::Map, 0, 0x00000000, "ContainerIdx(Map 0)"},
      {ContainerType::List, 3, 0x08000003, "ContainerIdx(List 3)"},
      {ContainerType::Text, 1, 0x10000001, "ContainerIdx(Text 1)"},
      {ContainerType::Tree, 2, 0x18000002, "ContainerIdx(Tree 2)"},
      {ContainerType::MovableList, 0x7FFFFFF, 0x27FFFFFF, "ContainerIdx(MovableList 134217727)"},
      {ContainerType::unknown(7), 5, 0xB8000005, "ContainerIdx(Unknown(7) 5)"},
  };
  for (const auto& c : cases) {
    ContainerIdx idx = ContainerIdx::pack(c.type, c.position);
    EXPECT_EQ(idx.to_u32(), c.raw) << c.text;
    EXPECT_EQ(idx.position(), c.position);
    EXPECT_EQ(idx.kind(), c.type);
    EXPECT_EQ(debug_string(idx), c.text);
  }
}

TEST(ContainerIdx, UnknownKinds) {
  // Only the low four bits of an unknown kind survive.
  EXPECT_EQ(ContainerIdx::pack(ContainerType::unknown(23), 5), ContainerIdx::pack(ContainerType::unknown(7), 5));
  EXPECT_EQ(ContainerIdx::pack(ContainerType::unknown(23), 5).kind(), ContainerType::unknown(7));
  EXPECT_TRUE(ContainerIdx::pack(ContainerType::unknown(7), 0).is_unknown());
  EXPECT_GE(ContainerIdx::pack(ContainerType::unknown(5), 0).to_u32(), 0x80000000u);
  // Codes 5..15 without the top bit read back as that unknown kind.
  EXPECT_EQ(ContainerIdx::from_u32(0x28000000).kind(), ContainerType::unknown(5));
  EXPECT_EQ(ContainerIdx::from_u32(0x7FFFFFFF).kind(), ContainerType::unknown(15));
  // An unknown kind whose low bits are a known code stays unknown.
  ContainerIdx k16 = ContainerIdx::pack(ContainerType::unknown(16), 1);
  EXPECT_EQ(k16.to_u32(), 0x80000001u);
  EXPECT_TRUE(k16.kind().is_unknown());
  EXPECT_EQ(k16.kind(), ContainerType::unknown(16));
}

}  // namespace
}  // namespace quib
