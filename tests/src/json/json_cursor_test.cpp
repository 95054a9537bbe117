/*
 * Checks how a JSON cursor reports values, words its errors and limits nesting. Most checks go
 * through walk, which reads one value into a sink and returns either the sink's trace or the error
 * text, so both outcomes compare as plain strings. Two dialects that differ in all four settings
 * show which results depend on the dialect. Number kinds and skipping are tested on the cursor
 * directly.
 */
#include "src/json/json_cursor.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kiv {
namespace {

// With wide integers unchecked, a 1 followed by 400 zeros is read without error; the dialect below
// rejects the same digits as out of range.
constexpr JsonDialect kEndOfEscape = {.lone_trailing_surrogate = "lone trailing surrogate in hex escape",
                                      .unpaired_leading = JsonDialect::UnpairedLeading::kEndOfEscape,
                                      .eof_after_open_bracket = "EOF while parsing a list",
                                      .check_wide_integers = false};
constexpr JsonDialect kLoneUnlessAtEnd = {.lone_trailing_surrogate = "invalid unicode code point",
                                          .unpaired_leading = JsonDialect::UnpairedLeading::kLoneUnlessAtEnd,
                                          .eof_after_open_bracket = "EOF while parsing a value",
                                          .check_wide_integers = true};

// Writes what the walk receives as one compact line.
class TraceSink final : public JsonValueSink {
 public:
  std::string trace;
  void on_null() override { trace += "n "; }
  void on_bool(bool v) override { trace += v ? "t " : "f "; }
  void on_number(const JsonNumber& n) override { trace += std::string(n.text) + " "; }
  void on_string(std::string s) override { trace += "'" + s + "' "; }
  void on_array() override { trace += "[ "; }
  void on_object() override { trace += "{ "; }
  void on_key(std::string k) override { trace += k + ": "; }
  // Arrays and objects close with the same mark, so [[]] traces as "[ [ } } ".
  void on_close() override { trace += "} "; }
};

std::string walk(std::string_view text, const JsonDialect& dialect) {
  JsonCursor cursor(text, dialect);
  TraceSink sink;
  // Depth 0 means no container is open yet. On failure the partial trace is dropped and just the
  // error text is returned.
  auto read = cursor.read_value(0, sink);
  if (!read) return read.error();
  return sink.trace;
}

TEST(JsonCursor, WalksEveryKindInOrder) {
  EXPECT_EQ(walk(R"( {"a":[1,-2.5e1,{}],"b":{"c":null},"d":[[]],"e":"x\u00e9","f":true})", kEndOfEscape),
            "{ a: [ 1 -2.5e1 { } } b: { c: n } d: [ [ } } e: 'x\xC3\xA9' f: t } ");
}

TEST(JsonCursor, DialectsWordTheirConditions) {
  struct Case {
    std::string text;
    std::string end_of_escape;
    std::string lone_unless_at_end;
  };
  const Case cases[] = {
      {R"("\udc00")", "lone trailing surrogate in hex escape at line 1 column 7",
       "invalid unicode code point at line 1 column 7"},
      {R"("\ud800x")", "unexpected end of hex escape at line 1 column 7",
       "lone leading surrogate in hex escape at line 1 column 7"},
      {R"("\ud800\)", "unexpected end of hex escape at line 1 column 7",
       "unexpected end of hex escape at line 1 column 8"},
      {R"("\ud800)", "unexpected end of hex escape at line 1 column 7",
       "unexpected end of hex escape at line 1 column 7"},
      {"[", "EOF while parsing a list at line 1 column 1", "EOF while parsing a value at line 1 column 1"},
      {"1" + std::string(400, '0'), "[not an error]", "number out of range at line 1 column 401"},
      {"1e400", "number out of range at line 1 column 5", "number out of range at line 1 column 5"},
  };
  for (const Case& c : cases) {
    auto trace_or_error = [&](const JsonDialect& dialect) {
      std::string got = walk(c.text, dialect);
      // Errors are told from traces by their position text, so a successful walk becomes a fixed
      // marker and the table need not repeat 401 digits.
      return got.find(" at line ") == std::string::npos ? std::string("[not an error]") : got;
    };
    EXPECT_EQ(trace_or_error(kEndOfEscape), c.end_of_escape) << c.text;
    EXPECT_EQ(trace_or_error(kLoneUnlessAtEnd), c.lone_unless_at_end) << c.text;
  }
}

TEST(JsonCursor, NumbersKeepTheirKind) {
  struct Case {
    std::string text;
    JsonNumber::Kind kind;
    bool integer_syntax;
  };
  // The rows sit on both sides of the 64-bit limits: 2^64-1 is unsigned and one more becomes a
  // float, while -2^63 is signed and one less becomes a float. The integer_syntax flag follows the
  // spelling instead, so an integer too wide for 64 bits keeps it and 1.0 does not.
  const Case cases[] = {
      {"18446744073709551615", JsonNumber::Kind::kUnsigned, true},
      {"18446744073709551616", JsonNumber::Kind::kFloat, true},
      {"-9223372036854775808", JsonNumber::Kind::kSigned, true},
      {"-9223372036854775809", JsonNumber::Kind::kFloat, true},
      {"-0", JsonNumber::Kind::kSigned, true},
      {"1.0", JsonNumber::Kind::kFloat, false},
  };
  for (const Case& c : cases) {
    JsonCursor cursor(c.text, kLoneUnlessAtEnd);
    auto number = cursor.read_number();
    ASSERT_TRUE(number) << c.text;
    EXPECT_EQ(number->kind, c.kind) << c.text;
    EXPECT_EQ(number->integer_syntax, c.integer_syntax) << c.text;
    EXPECT_EQ(number->text, c.text);
  }
  // The magnitude 2^63 is one more than INT64_MAX, so this value catches a conversion that negates
  // a signed result too late.
  JsonCursor cursor("-9223372036854775808", kLoneUnlessAtEnd);
  EXPECT_EQ(cursor.read_number()->signed_value, INT64_MIN);
}

TEST(JsonCursor, NestingStopsAtTheLimitWithoutRecursing) {
  // 127 levels are read; the 128th fails on its bracket, and a far deeper
  // text fails the same way without using the call stack.
  std::string deepest = std::string(127, '[') + std::string(127, ']');
  EXPECT_EQ(walk(deepest, kEndOfEscape).substr(0, 4), "[ [ ");
  for (std::size_t opened : {128u, 1000000u}) {
    EXPECT_EQ(walk(std::string(opened, '['), kEndOfEscape), "recursion limit exceeded at line 1 column 128");
  }
  // The argument is the number of levels already open. With 127 open, the first bracket would be
  // the 128th level, so skipping fails at column 1 just as reading does.
  JsonCursor inside(std::string_view("[]"), kEndOfEscape);
  EXPECT_EQ(inside.skip_value(127).error(), "recursion limit exceeded at line 1 column 1");
}

}  // namespace
}  // namespace kiv
