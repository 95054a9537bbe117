/*
 * Pins the compact encoding of values and checks that its readers agree. A value is a variant
 * index followed by its payload, and the first tests compare exact bytes, error codes, nesting
 * limits and the records built from the same parts. The later tests treat decode_value_map as the
 * reference for visit_value_map, which hands out entries in place, and then the full visit as the
 * reference for visit_value_map_where, over inputs that are cut short or changed one byte at a
 * time. The map functions start at the entry count, without the variant index.
 */
#include "engine/encoding/compact.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tests/engine/common/hex_bytes.h"

namespace quib {
namespace {

using testing::hex;
using testing::to_hex;

std::string written(const QuibValue& v) {
  std::vector<std::uint8_t> out;
  serialize_value(out, v);
  return to_hex(out);
}

// Bytes left over after the value go unnoticed here, since the cursor is dropped; a test that
// cares where reading ends needs a cursor of its own.
CompactResult<QuibValue> read(const std::vector<std::uint8_t>& bytes) {
  ColumnCursor c(bytes);
  return deserialize_value(c);
}

QuibValue list_of(std::vector<QuibValue> items) { return QuibValue::from_list(std::move(items)); }

TEST(CompactValue, ExampleVectors) {
  struct Case {
    QuibValue value;
    const char* bytes;
  };
  // Signed numbers are zigzag varints: 64 becomes 128, written 80 01, and the smallest 64-bit
  // value becomes 2^64-1, which fills ten bytes. Doubles are stored low byte first. A container is
  // 00, name and kind for a root, or 01, peer, counter and kind otherwise, and the kind is one
  // byte, so 128 is 80 with no second byte.
  const Case cases[] = {
      {QuibValue::null(), "00"},
      {QuibValue::from_bool(true), "01 01"},
      {QuibValue::from_double(1.0), "02 00 00 00 00 00 00 F0 3F"},
      {QuibValue::from_i64(-1), "03 01"},
      {QuibValue::from_i64(64), "03 80 01"},
      {QuibValue::from_string("abc"), "04 03 61 62 63"},
      {list_of({QuibValue::null()}), "05 01 00"},
      {QuibValue::from_map(QuibValueMap{}), "06 00"},
      {QuibValue::from_binary(std::vector<std::uint8_t>{}), "08 00"},
      {QuibValue::from_container(ContainerID::new_root("a", ContainerType::Map)), "07 00 01 61 01"},
      {QuibValue::from_container(ContainerID::new_normal(ID(1, 2), ContainerType::Text)), "07 01 01 04 00"},
      {QuibValue::from_i64(std::numeric_limits<std::int64_t>::max()), "03 FE FF FF FF FF FF FF FF FF 01"},
      {QuibValue::from_i64(std::numeric_limits<std::int64_t>::min()), "03 FF FF FF FF FF FF FF FF FF 01"},
      {QuibValue::from_container(ContainerID::new_normal(ID(0, -1), ContainerType::unknown(9))),
       "07 01 00 01 09"},
      {QuibValue::from_container(ContainerID::new_normal(ID(1, 2), ContainerType::unknown(128))), "07 01 01 04 80"},
      {QuibValue::from_container(ContainerID::new_root("a", ContainerType::unknown(255))), "07 00 01 61 FF"},
      {QuibValue::from_container(ContainerID::new_root("longer than seven", ContainerType::Tree)),
       "07 00 11 6C 6F 6E 67 65 72 20 74 68 61 6E 20 73 65 76 65 6E 04"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(written(c.value), c.bytes);
    auto back = read(hex(c.bytes));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, c.value);
  }
}

TEST(CompactValue, MalformedInput) {
  struct Case {
    const char* bytes;
    CompactError error;
  };
  // The variant index is limited to 32 bits: four FF bytes carry 28 of them, leaving four for the
  // fifth, and 10 sets bit 32. In C3 28 the first byte opens a two-byte UTF-8 sequence that 28
  // cannot continue, and this is checked in map keys as well as in strings. Huge counts must end
  // in an ordinary error, as no input of this size could hold the items.
  const Case cases[] = {
      {"", CompactError::kUnexpectedEnd},
      {"09", CompactError::kDecodeCustom},                           // variant index 9
      {"07 02", CompactError::kDecodeCustom},                        // ContainerID variant index 2
      {"07 01 01 04", CompactError::kUnexpectedEnd},                 // kind byte missing
      {"01 02", CompactError::kBadBool},
      {"02 00 00 00 00 00 00 F0", CompactError::kUnexpectedEnd},     // seven bytes of a double
      {"04 04 61 62 63", CompactError::kUnexpectedEnd},              // one byte past the input
      {"04 02 C3 28", CompactError::kBadUtf8},
      {"03 FF FF FF FF FF FF FF FF FF 02", CompactError::kBadVarint},
      {"FF FF FF FF 10", CompactError::kBadVarint},                   // 32-bit variant index
      {"05 80 80 80 80 80 80 80 80 80 01", CompactError::kUnexpectedEnd},  // 2^63 items
      {"05 80 80 80 80 80 20 00 00", CompactError::kUnexpectedEnd},  // 2^40 items, ten bytes
      {"06 01 01 61", CompactError::kUnexpectedEnd},
      {"06 01 02 C3 28 00", CompactError::kBadUtf8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    auto r = read(hex(c.bytes));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(CompactValue, NestedCollectionsRoundTrip) {
  QuibValueMap inner;
  inner.emplace("x", QuibValue::from_double(-0.5));
  inner.emplace("y", list_of({QuibValue::from_bool(false), QuibValue::from_string("é")}));
  QuibValueMap outer;
  outer.emplace("inner", QuibValue::from_map(std::move(inner)));
  outer.emplace("empty", list_of({}));
  // Empty lists sit inside lists here, and maps inside lists. The check compares values, not
  // bytes, so it does not depend on the order in which map entries are written.
  QuibValue v = list_of({QuibValue::from_map(std::move(outer)), QuibValue::from_i64(7), list_of({list_of({})})});
  std::vector<std::uint8_t> out;
  serialize_value(out, v);
  auto back = read(out);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, v);
}

TEST(CompactValue, DuplicateMapKeysKeepTheLast) {
  // {"a": 1, "a": 2}
  auto bytes = hex("06 02 01 61 03 02 01 61 03 04");
  auto v = read(bytes);
  ASSERT_TRUE(v.has_value());
  ASSERT_NE(v->as_map(), nullptr);
  ASSERT_EQ(v->as_map()->get().size(), 1u);
  EXPECT_EQ(v->as_map()->get().at("a"), QuibValue::from_i64(2));

  // decode_value_map expects the entry count first, so the leading variant index 06 is skipped.
  ColumnCursor c(std::span<const std::uint8_t>(bytes).subspan(1));
  auto m = decode_value_map(c);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->at("a"), QuibValue::from_i64(2));
}

TEST(CompactValue, DeepNesting) {
  // Nesting within the limit decodes; 100,000 levels fail cleanly.
  auto nested = [](std::size_t depth) {
    // Each level is a list of one item, 05 01, and a null closes the innermost, so depth d takes
    // 2d + 1 bytes.
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i < depth; ++i) {
      bytes.push_back(0x05);
      bytes.push_back(0x01);
    }
    bytes.push_back(0x00);
    return bytes;
  };
  // The null under kMaxValueDepth lists must still decode, so a limit that also counted the null
  // as a level would fail here.
  auto ok = read(nested(kMaxValueDepth));
  ASSERT_TRUE(ok.has_value());
  // These 200,001 bytes are well formed apart from their depth, so nothing else can cause the
  // error.
  auto deep = read(nested(100'000));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error(), CompactError::kDecodeCustom);
}

TEST(CompactValue, NaNPayloadsAreKept) {
  double nan = std::bit_cast<double>(std::uint64_t{0x7FF8000000000123});
  std::vector<std::uint8_t> out;
  serialize_value(out, QuibValue::from_double(nan));
  EXPECT_EQ(to_hex(out), "02 23 01 00 00 00 00 F8 7F");
  auto back = read(out);
  ASSERT_TRUE(back.has_value());
  // A NaN is unequal to itself, so comparing the doubles would fail even for a perfect copy; the
  // bit patterns are compared instead.
  EXPECT_EQ(std::bit_cast<std::uint64_t>(*back->as_double()), 0x7FF8000000000123u);
}

TEST(CompactRecords, InternedStringsIdsAndSequences) {
  // The two names have 7 and 8 bytes, either side of the longest string that InternalString keeps
  // inline, and both must read back alike.
  for (std::string_view name : {"seven77", "eight888"}) {
    std::vector<std::uint8_t> out;
    serialize_interned_string(out, InternalString(name));
    ColumnCursor c(out);
    auto s = read_interned_string(c);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->as_str(), name);
    EXPECT_EQ(s->is_inline(), name.size() <= 7);
  }

  std::vector<ID> ids{ID(1, 2), ID(300, -1)};
  std::vector<std::uint8_t> out;
  serialize_seq(out, std::span<const ID>(ids), [](std::vector<std::uint8_t>& o, ID id) { serialize_id(o, id); });
  // Count 2, then each ID as peer varint and zigzag counter: 300 is AC 02 and -1 is 01.
  EXPECT_EQ(to_hex(out), "02 01 04 AC 02 01");
  ColumnCursor c(out);
  // decode_seq takes the count as an argument, so the caller has to read it from the cursor first.
  auto n = c.read_varint();
  auto back = decode_seq<ID>(c, *n, [](ColumnCursor& r) { return deserialize_id(r); });
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, ids);

  // A count the input cannot hold fails without reserving it.
  auto hostile = hex("01 02");
  ColumnCursor h(hostile);
  auto r = decode_seq<ID>(h, std::uint64_t{1} << 40, [](ColumnCursor& x) { return deserialize_id(x); });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), CompactError::kUnexpectedEnd);
}

}  // namespace
}  // namespace quib

namespace quib {
namespace {

// Every entry as the in-place reader gives it, turned back into values.
CompactResult<QuibValueMap> visit_all(const std::vector<std::uint8_t>& bytes) {
  ColumnCursor c(bytes);
  QuibValueMap out;
  // Overwriting on a repeated key keeps the last entry, as the map reader does; emplace would keep
  // the first and break the comparisons. The key is a view, so it is copied before it is stored.
  auto r = visit_value_map(c, [&](std::string_view key, const ValueView& value) {
    out.insert_or_assign(std::string(key), value.to_value());
  });
  if (!r) return std::unexpected(r.error());
  return out;
}

TEST(CompactValueMapVisit, AgreesWithTheMapReader) {
  QuibValueMap map{{"null", QuibValue::null()},
                   {"bool", QuibValue::from_bool(true)},
                   {"double", QuibValue::from_double(2.5)},
                   {"i64", QuibValue::from_i64(-7)},
                   {"text", QuibValue::from_string("h\xc3\xa9")},
                   {"binary", QuibValue::from_binary({1, 2, 3})},
                   {"child", QuibValue::from_container(ContainerID::new_normal(ID(3, 4), ContainerType::Map))},
                   {"root", QuibValue::from_container(ContainerID::new_root("r", ContainerType::List))},
                   {"list", QuibValue::from_list({QuibValue::from_i64(1), QuibValue::from_string("x")})},
                   {"map", QuibValue::from_map(QuibValueMap{{"k", QuibValue::from_bool(false)}})}};
  std::vector<std::uint8_t> bytes;
  serialize_map(bytes, map);
  bytes.push_back(0xAA);  // what follows the map is left alone
  auto visited = visit_all(bytes);
  ASSERT_TRUE(visited);
  EXPECT_EQ(*visited, map);
  ColumnCursor c(bytes);
  ASSERT_TRUE(visit_value_map(c, [](std::string_view, const ValueView&) {}));
  EXPECT_EQ(c.remaining(), 1u);

  // Every cut of the input fails as the map reader fails, without a crash.
  bytes.pop_back();
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    std::vector<std::uint8_t> cut(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
    ColumnCursor reader(cut);
    auto expected = decode_value_map(reader);
    auto got = visit_all(cut);
    ASSERT_EQ(got.has_value(), expected.has_value()) << n;
    if (!got) {
      EXPECT_EQ(got.error(), expected.error()) << n;
    }
  }
}

// Keys and texts of under 128 bytes are read by a shorter path than the
// rest: around that length, and for text that is not ASCII or not UTF-8,
// both paths must read every entry, cut and damaged input as the map
// reader does, ending where it ends.
TEST(CompactValueMapVisit, ShortAndLongEntriesReadAlike) {
  // A length of 127 is the largest that fits in one varint byte, and 128 needs two, 80 01. The far
  // child has the longest ID: its peer takes ten bytes and its counter, zigzagged to 2^32-1, takes
  // five.
  QuibValueMap map{{"", QuibValue::from_string("")},
                   {"k7_____", QuibValue::from_string("seven__")},
                   {"k8______", QuibValue::from_string("eight___")},
                   {std::string(127, 'a'), QuibValue::from_string(std::string(127, 'b'))},
                   {std::string(128, 'c'), QuibValue::from_string(std::string(128, 'd'))},
                   {"\xc3\xa9t\xc3\xa9", QuibValue::from_string("caf\xc3\xa9 au lait")},
                   {"null", QuibValue::null()},
                   {"child", QuibValue::from_container(ContainerID::new_normal(ID(3, 4), ContainerType::Map))},
                   {"far", QuibValue::from_container(ContainerID::new_normal(ID(~0ull, -2147483647 - 1), ContainerType::Tree))},
                   {"root", QuibValue::from_container(ContainerID::new_root("r", ContainerType::Text))},
                   {"i64", QuibValue::from_i64(-7)}};
  std::vector<std::uint8_t> bytes;
  serialize_map(bytes, map);
  auto visited = visit_all(bytes);
  ASSERT_TRUE(visited);
  EXPECT_EQ(*visited, map);

  // For each byte position there is one input cut before it and six with that byte replaced. 7F is
  // the largest one-byte varint, 80 asks for a further byte, and C0 and FF never occur in valid
  // UTF-8.
  std::vector<std::vector<std::uint8_t>> inputs;
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    inputs.emplace_back(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
    for (std::uint8_t b : {0x00, 0x04, 0x7F, 0x80, 0xC0, 0xFF}) {
      inputs.push_back(bytes);
      inputs.back()[n] = b;
    }
  }
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    ColumnCursor reader(inputs[i]);
    auto expected = decode_value_map(reader);
    ColumnCursor c(inputs[i]);
    QuibValueMap got;
    auto r = visit_value_map(c, [&](std::string_view key, const ValueView& value) {
      got.insert_or_assign(std::string(key), value.to_value());
    });
    ASSERT_EQ(r.has_value(), expected.has_value()) << "input " << i;
    if (!r) {
      EXPECT_EQ(r.error(), expected.error()) << "input " << i;
      // Entries gathered before a failure are not compared, nor is the position, so this test
      // promises neither for damaged input.
      continue;
    }
    EXPECT_EQ(got, *expected) << "input " << i;
    EXPECT_EQ(c.position(), reader.position()) << "input " << i;
  }
}

// A visit that makes only the accepted keys' values must still check the
// skipped ones as the full visit does, or a damaged entry would pass unseen.
TEST(CompactValueMapVisit, AFilteredVisitChecksWhatItSkips) {
  QuibValueMap map{{"text", QuibValue::from_string("t")},
                   {"child", QuibValue::from_container(ContainerID::new_normal(ID(300, -5), ContainerType::Map))},
                   {"root", QuibValue::from_container(ContainerID::new_root("r\xc3\xa9", ContainerType::Text))},
                   {"list", QuibValue::from_list({QuibValue::from_container(ContainerID::new_root("x", ContainerType::Map))})},
                   {"i64", QuibValue::from_i64(9)}};
  std::vector<std::uint8_t> bytes;
  serialize_map(bytes, map);
  // The first accepts nothing, so whatever its visit reports comes from skipping alone; the others
  // mix accepted and skipped entries in one visit.
  const std::function<bool(std::string_view)> filters[] = {
      [](std::string_view) { return false; },
      [](std::string_view k) { return k == "child"; },
      [](std::string_view k) { return k.starts_with('r') || k == "list"; },
  };
  // The end position is returned beside the entries, because a skip that misjudged a value's
  // length could still give the right entries, above all when it skips the last one.
  auto filtered = [&](const std::vector<std::uint8_t>& input, const std::function<bool(std::string_view)>& wanted)
      -> CompactResult<std::pair<QuibValueMap, std::size_t>> {
    ColumnCursor c(input);
    QuibValueMap out;
    auto r = visit_value_map_where(c, wanted, [&](std::string_view key, const ValueView& value) {
      out.insert_or_assign(std::string(key), value.to_value());
    });
    if (!r) return std::unexpected(r.error());
    return std::pair{out, c.position()};
  };
  // Every cut and every changed byte: the filtered visit fails exactly
  // when the full one does, ends where it ends, and gives its entries.
  std::vector<std::vector<std::uint8_t>> inputs{bytes};
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    inputs.emplace_back(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
    for (std::uint8_t b : {0x00, 0x02, 0x7F, 0xC0, 0xFF}) {
      inputs.push_back(bytes);
      inputs.back()[n] = b;
    }
  }
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    ColumnCursor c(inputs[i]);
    QuibValueMap all;
    auto full = visit_value_map(c, [&](std::string_view key, const ValueView& value) {
      all.insert_or_assign(std::string(key), value.to_value());
    });
    for (std::size_t f = 0; f < std::size(filters); ++f) {
      auto got = filtered(inputs[i], filters[f]);
      ASSERT_EQ(got.has_value(), full.has_value()) << "input " << i << " filter " << f;
      if (!got) {
        EXPECT_EQ(got.error(), full.error()) << "input " << i << " filter " << f;
        continue;
      }
      QuibValueMap want;
      for (const auto& [key, value] : all) {
        // Filtering after repeated keys have been merged gives the same result as filtering
        // before, because a filter sees only the key.
        if (filters[f](key)) want.insert_or_assign(key, value);
      }
      EXPECT_EQ(got->first, want) << "input " << i << " filter " << f;
      EXPECT_EQ(got->second, c.position()) << "input " << i << " filter " << f;
    }
  }
  // Guards against comparisons that hold only because everything is empty: on the undamaged bytes
  // the second filter must yield its one entry.
  ASSERT_EQ(filtered(bytes, filters[1])->first.size(), 1u);
}

TEST(CompactValueMapVisit, ARepeatedKeyIsVisitedAgainAndTheLastHolds) {
  // Two entries under "a": 1, then 2.
  std::vector<std::uint8_t> bytes{0x02, 0x01, 'a', 0x03, 0x02, 0x01, 'a', 0x03, 0x04};
  ColumnCursor c(bytes);
  std::vector<std::int64_t> seen;
  // The visit does not merge repeated keys, so a callback that wants the last value has to
  // overwrite the earlier one itself.
  ASSERT_TRUE(visit_value_map(c, [&](std::string_view, const ValueView& v) { seen.push_back(v.integer); }));
  EXPECT_EQ(seen, (std::vector<std::int64_t>{1, 2}));
  ColumnCursor m(bytes);
  EXPECT_EQ(decode_value_map(m)->at("a"), QuibValue::from_i64(2));
}

}  // namespace
}  // namespace quib
