/*
 * Tests ordering keys that are byte strings compared from the first byte on. FractionalIndex::make
 * builds a key strictly between two optional bounds, where a null pointer leaves that side open,
 * and returns no key if the bounds are equal, reversed or leave its rules nothing to work with.
 * generate_n_evenly yields a whole ascending run, and the jittered calls append random bytes drawn
 * from the caller's generator. Expected keys are written as hex, and the order checks confirm them
 * independently.
 */
#include "engine/common/fractional_index.h"

#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace quib {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Keeps "no key" as nullopt, so one EXPECT_EQ can compare both a missing key and a key's text with
// the table.
std::optional<std::string> hex_of(const std::optional<FractionalIndex>& key) {
  if (!key) return std::nullopt;
  return key->to_hex();
}

TEST(FractionalIndex, NewFromBounds) {
  // A nullopt bound means that side is open; a nullopt want means make must return no key.
  struct Case {
    std::optional<Bytes> lower, upper;
    std::optional<std::string> want;
  };
  // With room between the first differing bytes the midpoint is used: 10 and 20 give 18, then a
  // closing 80. Neighbours such as 10 80 and 11 80 leave no byte between, so 10 is kept and the
  // lower key's tail 80 is stepped up to 81 80, giving 108180. An open upper side steps up the
  // same way: FF 80 becomes FF8180, while 05 80 is already passed by the shorter key 80.
  const Case cases[] = {
      {std::nullopt, std::nullopt, "80"},
      {std::nullopt, Bytes{0x80}, "7F80"},
      {Bytes{0x80}, std::nullopt, "8180"},
      {Bytes{0x7F, 0x80}, Bytes{0x80}, "7F8180"},
      {Bytes{0x80}, Bytes{0x81, 0x80}, "817F80"},
      {Bytes{0x10, 0x80}, Bytes{0x20, 0x80}, "1880"},
      {Bytes{0x10, 0x80}, Bytes{0x11, 0x80}, "108180"},
      {Bytes{0x10, 0x80}, Bytes{0x10, 0x80}, std::nullopt},
      {Bytes{0x20, 0x80}, Bytes{0x10, 0x80}, std::nullopt},
      {std::nullopt, Bytes{0xFF, 0x80}, "80"},
      {std::nullopt, Bytes{0x00, 0x80}, "007F80"},
      {Bytes{0xFF, 0x80}, std::nullopt, "FF8180"},
      {Bytes{0x05, 0x80}, std::nullopt, "80"},
      {Bytes{0x00, 0x7F, 0x80}, Bytes{0x00, 0x80}, "007F8180"},
      // Keys from outside data with no byte that ends a scan: no answer,
      // and no stop.
      {std::nullopt, Bytes{}, std::nullopt},
      {std::nullopt, Bytes{0x00, 0x00}, std::nullopt},
      {Bytes{0xFF, 0xFF}, std::nullopt, std::nullopt},
      {Bytes{}, Bytes{0x80}, std::nullopt},
      {Bytes{0x10, 0x7F}, Bytes{0x11}, "1080"},
      // In order, but the after rule finds nothing in the tail FF FF.
      {Bytes{0x10, 0xFF, 0xFF}, Bytes{0x11}, std::nullopt},
  };
  for (const auto& c : cases) {
    // make takes pointers, so these optionals own the bounds and must outlive the call.
    std::optional<FractionalIndex> lo, hi;
    if (c.lower) lo = FractionalIndex::from_vec(*c.lower);
    if (c.upper) hi = FractionalIndex::from_vec(*c.upper);
    auto got = FractionalIndex::make(lo ? &*lo : nullptr, hi ? &*hi : nullptr);
    EXPECT_EQ(hex_of(got), c.want) << (lo ? lo->to_hex() : "-") << " .. " << (hi ? hi->to_hex() : "-");
    // The order is checked apart from the hex text, so a wrong expected value in the table cannot
    // hide a key outside its bounds.
    if (got && lo) {
      EXPECT_LT(*lo, *got);
    }
    if (got && hi) {
      EXPECT_LT(*got, *hi);
    }
  }
}

TEST(FractionalIndex, DefaultKeyIsShared) {
  auto a = FractionalIndex::make(nullptr, nullptr);
  ASSERT_TRUE(a);
  // With both sides open, make hands out the storage of the default key, not just equal bytes.
  EXPECT_TRUE(a->same_storage(FractionalIndex()));
  EXPECT_EQ(a->to_hex(), "80");
}

// Plain formatting gives upper-case hex and honours a width, while the debug form lists the bytes
// in decimal. from_unterminated appends the closing byte 128 itself; from_vec takes the bytes as
// they are.
TEST(FractionalIndex, TextForms) {
  auto key = FractionalIndex::from_vec({0x7F, 0x81, 0x80});
  EXPECT_EQ(fmt::format("{}", key), "7F8180");
  EXPECT_EQ(fmt::format("[{:>8}]", key), "[  7F8180]");
  EXPECT_EQ(key.debug_string(), "FractionalIndex([127, 129, 128])");
  EXPECT_EQ(FractionalIndex::from_unterminated({0x7F}).debug_string(), "FractionalIndex([127, 128])");
}

// The first differing byte decides, whatever the lengths, so 10 FF sorts before 11, and a prefix
// sorts before its extension.
TEST(FractionalIndex, Order) {
  auto k = [](Bytes b) { return FractionalIndex::from_vec(std::move(b)); };
  EXPECT_LT(k({0x10}), k({0x10, 0x00}));
  EXPECT_LT(k({0x10, 0xFF}), k({0x11}));
  EXPECT_LT(k({0x7F}), k({0x80}));
  EXPECT_EQ(k({0x80}), FractionalIndex());
}

TEST(FractionalIndex, GenerateNEvenly) {
  // The outer optional separates "no keys possible" from an empty list, which the n = 0 check
  // relies on.
  auto hexes = [](const std::optional<std::vector<FractionalIndex>>& keys) -> std::optional<std::vector<std::string>> {
    if (!keys) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& k : *keys) out.push_back(k.to_hex());
    return out;
  };
  auto a = FractionalIndex::from_vec({0x81, 0x80});
  auto b = FractionalIndex::from_vec({0x80});
  using Hexes = std::optional<std::vector<std::string>>;
  EXPECT_EQ(hexes(FractionalIndex::generate_n_evenly(nullptr, nullptr, 3)), (Hexes{{"7F80", "80", "8180"}}));
  EXPECT_EQ(hexes(FractionalIndex::generate_n_evenly(&a, &b, 2)), Hexes{});
  EXPECT_EQ(hexes(FractionalIndex::generate_n_evenly(&a, &a, 1)), Hexes{});
  // The bounds are reversed here, yet asking for zero keys gives an empty list and not a failure.
  EXPECT_EQ(hexes(FractionalIndex::generate_n_evenly(&a, &b, 0)), Hexes{std::vector<std::string>{}});
  // In order but with no room between them: none, not a stop.
  auto lo = FractionalIndex::from_vec({0x10, 0x81});
  auto hi = FractionalIndex::from_vec({0x10, 0x82});
  EXPECT_EQ(hexes(FractionalIndex::generate_n_evenly(&lo, &hi, 3)), Hexes{});

  // Many keys between two bounds come out strictly ascending and inside.
  auto from = FractionalIndex::from_vec({0x20, 0x80});
  auto to = FractionalIndex::from_vec({0x21, 0x80});
  // Each n is at least 1, because front() and back() below need a non-empty vector.
  for (std::size_t n : {1u, 2u, 7u, 100u}) {
    auto keys = FractionalIndex::generate_n_evenly(&from, &to, n);
    ASSERT_TRUE(keys);
    ASSERT_EQ(keys->size(), n);
    EXPECT_LT(from, keys->front());
    EXPECT_LT(keys->back(), to);
    for (std::size_t i = 1; i < n; ++i) EXPECT_LT((*keys)[i - 1], (*keys)[i]) << n << " at " << i;
  }
}

TEST(FractionalIndex, Jitter) {
  // The fixed seed makes the draws repeatable, and the calls below share this generator, so their
  // order matters.
  std::mt19937 rng(7);
  auto plain = FractionalIndex::new_jittered(nullptr, nullptr, rng, 0);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->to_hex(), "80");
  // The bytes equal the default key's, but the jittered path builds its own storage even for zero
  // extra bytes.
  EXPECT_FALSE(plain->same_storage(FractionalIndex()));

  // Nothing was drawn for j = 0, so the next two outputs are the jitter.
  auto jittered = FractionalIndex::new_jittered(nullptr, nullptr, rng, 2);
  ASSERT_TRUE(jittered);
  std::mt19937 check(7);
  // Elements of a braced list are evaluated left to right, so the two draws land in generator
  // order. Each jitter byte is the low eight bits of one output.
  Bytes want = {0x80, static_cast<std::uint8_t>(check()), static_cast<std::uint8_t>(check())};
  EXPECT_EQ(Bytes(jittered->bytes().begin(), jittered->bytes().end()), want);

  auto lo = FractionalIndex::from_vec({0x10, 0x80});
  auto hi = FractionalIndex::from_vec({0x20, 0x80});
  auto between = FractionalIndex::new_jittered(&lo, &hi, rng, 3);
  ASSERT_TRUE(between);
  // Two bytes of the plain key, 18 80, plus three of jitter.
  EXPECT_EQ(between->bytes().size(), 5u);
  EXPECT_EQ(between->bytes()[0], 0x18);
  EXPECT_EQ(between->bytes()[1], 0x80);
  EXPECT_FALSE(FractionalIndex::new_jittered(&hi, &lo, rng, 3));

  // The random tails must not upset the order of the run, so only the count and the ascending
  // order are checked.
  auto keys = FractionalIndex::generate_n_evenly_jittered(&lo, &hi, 20, rng, 2);
  ASSERT_TRUE(keys);
  ASSERT_EQ(keys->size(), 20u);
  for (std::size_t i = 1; i < keys->size(); ++i) EXPECT_LT((*keys)[i - 1], (*keys)[i]);
}

}  // namespace
}  // namespace quib
