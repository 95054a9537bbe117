/*
 * Checks QuibValue, the variant that holds null, booleans, numbers, strings, binary data, lists,
 * maps and container ids. It covers equality, the defaults of container types, and the JSON and
 * diagnostic text forms. Copies of a list share one payload until make_mut separates them, and
 * that sharing also affects equality. The last test rebuilds container ids from decoded indexes
 * and expects a corruption error for an index outside its table.
 */
#include "engine/common/value.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace quib {
namespace {

using V = QuibValue;

QuibValue map_of(std::initializer_list<std::pair<const std::string, QuibValue>> entries) {
  return V::from_map(QuibValueMap(entries));
}

TEST(QuibValueTest, Equality) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  auto tasks = ContainerID::new_root("tasks", ContainerType::Map);
  struct Case {
    QuibValue a, b;
    bool equal;
    const char* what;
  };
  // Values of different kinds are never equal in these cases, even when they look alike: the
  // double 1.0 differs from the integer 1, and "abc" from its own three bytes. Doubles follow the
  // usual floating point rules, so NaN differs from itself and the two zeros are equal.
  const Case cases[] = {
      {V(), V(), true, "null"},
      {V::from_double(nan), V::from_double(nan), false, "NaN is not equal to itself"},
      {V::from_double(0.0), V::from_double(-0.0), true, "0.0 equals -0.0"},
      {V::from_double(1.0), V::from_i64(1), false, "Double vs I64"},
      {V::from_bool(true), V::from_i64(1), false, "Bool vs I64"},
      {V::from_string("abc"), V::from_string("abc"), true, "separately built strings"},
      {V::from_string("abc"), V::from_binary({0x61, 0x62, 0x63}), false, "string vs binary"},
      {V::from_list({V::from_i64(1), V::from_i64(2)}), V::from_list({V::from_i64(1), V::from_i64(2), V::from_i64(3)}),
       false, "list lengths"},
      {V::from_list({V::from_i64(1), V::from_i64(2)}), V::from_list({V::from_i64(1), V::from_i64(2)}), true, "lists"},
      {map_of({{"a", V::from_i64(1)}}), map_of({{"a", V::from_i64(1)}, {"b", V()}}), false, "map sizes"},
      {map_of({{"a", V::from_i64(1)}}), map_of({{"b", V::from_i64(1)}}), false, "map keys"},
      {map_of({{"a", V::from_i64(1)}}), map_of({{"a", V::from_i64(1)}}), true, "maps"},
      {V::from_container(tasks), V::from_container(ContainerID::new_normal(ID(0, 0), ContainerType::Map)), false,
       "root vs normal"},
      {V::from_container(tasks), V::from_container(ContainerID::new_root("tasks", ContainerType::Map)), true,
       "equal roots"},
      {V::from_list({V::from_double(nan)}), V::from_list({V::from_double(nan)}), false, "separate lists with NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.a == c.b, c.equal) << c.what;

  // One shared payload equals itself even when it holds NaN.
  QuibValue shared = V::from_list({V::from_double(nan)});
  QuibValue copy = shared;
  // This differs from the last row of the table, where two separately built lists with NaN are
  // unequal. Code that compares values can therefore get a different answer for a copy than for a
  // rebuilt value.
  EXPECT_TRUE(shared == copy);
  // Copying the value only added a second owner of the payload.
  EXPECT_EQ(shared.as_list()->use_count(), 2);
}

TEST(QuibValueTest, DefaultValues) {
  EXPECT_EQ(ContainerType::Text.default_value(), V::from_string(""));
  EXPECT_EQ(ContainerType::Map.default_value(), V::from_map(QuibValueMap()));
  for (auto t : {ContainerType::List, ContainerType::MovableList, ContainerType::Tree}) {
    EXPECT_EQ(t.default_value(), V::from_list(QuibValueList())) << fmt::format("{}", t);
  }
  // A container type with an unknown code has no natural empty value, so its default is null.
  EXPECT_TRUE(ContainerType::unknown(9).default_value().is_null());
  EXPECT_TRUE(V::from_map(QuibValueMap()).as_map()->get().empty());
}

TEST(QuibValueTest, JsonForm) {
  // The keys are given out of order to show that the output sorts them. JSON has no NaN or
  // infinity, so those become null, and binary data becomes an array of byte numbers. A container
  // id becomes a string: a root carries its name, while ID(42, 5), peer 42 and counter 5, is
  // written counter first as 5@42.
  QuibValue v = map_of({
      {"b", V::from_binary({0x00, 0xFF})},
      {"a", V::from_double(std::numeric_limits<double>::quiet_NaN())},
      {"c", V::from_double(2.5)},
      {"d", V::from_i64(-7)},
      {"e", V::from_double(std::numeric_limits<double>::infinity())},
      {"f", V::from_container(ContainerID::new_root("tasks", ContainerType::Map))},
      {"g", V::from_list({V::from_bool(true), V(), V::from_string("x"),
                          V::from_container(ContainerID::new_normal(ID(42, 5), ContainerType::List))})},
      {"h", V::from_double(-std::numeric_limits<double>::infinity())},
  });
  EXPECT_EQ(quib_value_to_json(v).dump(),
            R"({"a":null,"b":[0,255],"c":2.5,"d":-7,"e":null,"f":"zarn:cid:root-tasks:Map",)"
            R"("g":[true,null,"x","zarn:cid:5@42:List"],"h":null})");
  // Keys sort by bytes, so a non-ASCII key follows every ASCII one.
  EXPECT_EQ(quib_value_to_json(map_of({{"\xC3\xA9", V()}, {"z", V()}})).dump(), "{\"z\":null,\"\xC3\xA9\":null}");
}

TEST(QuibValueTest, DiagnosticForms) {
  struct Case {
    QuibValue v;
    const char* text;
  };
  const Case cases[] = {
      {V(), "Null"},
      {V::from_bool(true), "Bool(true)"},
      {V::from_double(1.5), "Double(1.5)"},
      {V::from_i64(-3), "I64(-3)"},
      {V::from_binary({1, 2, 255}), "Binary(QuibBinaryValue([1, 2, 255]))"},
      {V::from_string("done"), "String(QuibStringValue(\"done\"))"},
      {V::from_list({V::from_i64(1), V()}), "List(QuibListValue([I64(1), Null]))"},
      {map_of({{"title", V::from_string("x")}}), "Map(QuibMapValue({\"title\": String(QuibStringValue(\"x\"))}))"},
      {V::from_container(ContainerID::new_root("tasks", ContainerType::Map)), "Container(Root(\"tasks\" Map))"},
  };
  // The debug format names the kind around each payload, so an integer and a double, or null and
  // the string "Null", cannot be confused in a message.
  for (const auto& c : cases) EXPECT_EQ(fmt::format("{:?}", c.v), c.text);
}

TEST(QuibValueTest, CopiesSharePayloadsAndMakeMutDetaches) {
  QuibValue a = V::from_list({V::from_i64(1)});
  QuibValue b = a;
  EXPECT_TRUE(a.as_list()->same_payload(*b.as_list()));
  // The payload has two owners at this point, so make_mut gives b its own copy before the append.
  // Writing to the shared list instead would change a as well.
  b.as_list_mut()->make_mut().push_back(V::from_i64(2));
  EXPECT_EQ(a.as_list()->get().size(), 1u);
  EXPECT_EQ(b.as_list()->get().size(), 2u);
}

TEST(ContainerIdFromPartsTest, RebuildsAndRejects) {
  std::vector<InternalString> keys = {InternalString("tasks")};
  std::vector<PeerID> peers = {77};
  ValueDecodeContext ctx{keys, peers};
  // The arguments after the context are a peer index, a number, a kind code and the root flag. For
  // a root id the number is a position in keys, so 0 gives "tasks".
  EXPECT_EQ(container_id_from_parts(ctx, 0, 0, 0, true), ContainerID::new_root("tasks", ContainerType::Map));
  // For a normal id the number is the counter itself and the peer index selects from peers: index
  // 0 gives peer 77, with counter 4. Kind code 7 has no known type and is kept as unknown.
  EXPECT_EQ(container_id_from_parts(ctx, 0, 4, 7, false), ContainerID::new_normal(ID(77, 4), ContainerType::unknown(7)));
  const QuibError corrupt = QuibError::DecodeDataCorruptionError{};
  // The list of keys has one entry, so 0 is the only valid position. Both 1 and -1 must give an
  // error rather than read outside the list.
  EXPECT_EQ(container_id_from_parts(ctx, 0, 1, 0, true).error(), corrupt);   // key position = list length
  EXPECT_EQ(container_id_from_parts(ctx, 0, -1, 0, true).error(), corrupt);  // negative
  EXPECT_EQ(container_id_from_parts(ctx, 1, 0, 0, false).error(), corrupt);  // peer index past the list
  // A kind code of 128 and more is a kind this build does not know, kept.
  EXPECT_EQ(container_id_from_parts(ctx, 0, 0, 0x85, false),
            ContainerID::new_normal(ID(77, 0), ContainerType::unknown(0x85)));
  // With no peers at all, even index 0 is out of range.
  ValueDecodeContext empty{};
  EXPECT_EQ(container_id_from_parts(empty, 0, 0, 0, false).error(), corrupt);
}

}  // namespace
}  // namespace quib
